#pragma once
// What a matting job reads of its settings before any pipeline runs: the
// MEMatte arguments of its parameters, and the temporal smoothing a layer's
// published result was made with. They belong to the matting pipelines' module
// (its namespace, its Python module) but link apart from it, so the job
// dispatch reads them without loading the pipelines.

#include "app/engine_host/messages/matte.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"

namespace twk::matte_jobs {

// ---- MEMatte run arguments

// The MEMatte arguments of a job's flat parameters, exactly these five keys in
// this order: "model_variant" (the registry's normalised variant; null and a
// missing key alike), "trimap_erode_px" and "trimap_dilate_px" (the registry's
// defaults when missing), "max_internal_size" (0 when missing), each
// integer-converted, so a null one is a TypeError and "12.5" a ValueError, and
// "adaptive_trimap" as given (null when missing).
Json mematte_run_arguments(const Json& params);

namespace detail {

// The MEMatte engine's load parameters, as the host reads them.
using MEMatteParams = app::engine_host::messages::MEMatteLoad;
// The fields given under their names, in the host's order, unchanged.
Json _mematte_engine_params(const MEMatteParams& params);

}  // namespace detail

// ---- Stages after MEMatte

// The temporal smoothing the layer's published result was made with, the
// smoothing radius of its later work: the review target's value,
// integer-converted (its TypeError or ValueError when it does not convert); 0
// without a review folder, a report or a target.
long long published_smoothing(const clip_status::ClipEntry& clip, const seg_session::Layer& layer);

}  // namespace twk::matte_jobs
