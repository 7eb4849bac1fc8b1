// The matting entry points' options, one row each: every caller (the pipeline
// service's call, both extension modules) reads them through these tables.

#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/options.hpp"

namespace twk::matte_jobs {
namespace {

using options::Option;

// Each row ties the keyword a caller writes to the member it fills. A keyword without a row is
// refused as unexpected, so a new member stays out of callers' reach until it has a row too. There
// is none for selected_layer_ids, so run_mematte refuses it.
constexpr Option<MEMatteRunOptions> MEMATTE_OPTIONS[] = {
    {"model_variant", &MEMatteRunOptions::model_variant},
    {"trimap_erode_px", &MEMatteRunOptions::trimap_erode_px},
    {"trimap_dilate_px", &MEMatteRunOptions::trimap_dilate_px},
    {"max_internal_size", &MEMatteRunOptions::max_internal_size},
    {"mask_preprocess", &MEMatteRunOptions::mask_preprocess},
    {"highlight_rolloff", &MEMatteRunOptions::highlight_rolloff},
    {"matte_mode", &MEMatteRunOptions::matte_mode},
    {"adaptive_trimap", &MEMatteRunOptions::adaptive_trimap},
};

// The members' own types decide what a value becomes: a whole number for overlap, a flag for
// lower_to_fit, and the JSON value as given for adaptive_trimap. An option left out of the call
// keeps the default its struct declares.
constexpr Option<EdgeLightRunOptions> EDGE_LIGHT_OPTIONS[] = {
    {"overlap", &EdgeLightRunOptions::overlap},
    {"mask_preprocess", &EdgeLightRunOptions::mask_preprocess},
    {"highlight_rolloff", &EdgeLightRunOptions::highlight_rolloff},
    {"selected_layer_ids", &EdgeLightRunOptions::selected_layer_ids},
    {"r_erode", &EdgeLightRunOptions::r_erode},
    {"r_dilate", &EdgeLightRunOptions::r_dilate},
    {"matte_mode", &EdgeLightRunOptions::matte_mode},
    {"adaptive_trimap", &EdgeLightRunOptions::adaptive_trimap},
    {"lower_to_fit", &EdgeLightRunOptions::lower_to_fit},
    {"memory_preflight", &EdgeLightRunOptions::memory_preflight},
};

// Shares many names with the other two tables, but the rows point into a separate struct, so a
// change to a shared option has to be made in each table that carries it.
constexpr Option<PerObjectMEMatteOptions> PER_OBJECT_MEMATTE_OPTIONS[] = {
    {"model_variant", &PerObjectMEMatteOptions::model_variant},
    {"trimap_erode_px", &PerObjectMEMatteOptions::trimap_erode_px},
    {"trimap_dilate_px", &PerObjectMEMatteOptions::trimap_dilate_px},
    {"max_internal_size", &PerObjectMEMatteOptions::max_internal_size},
    {"mask_preprocess", &PerObjectMEMatteOptions::mask_preprocess},
    {"highlight_rolloff", &PerObjectMEMatteOptions::highlight_rolloff},
    {"selected_layer_ids", &PerObjectMEMatteOptions::selected_layer_ids},
    {"matte_mode", &PerObjectMEMatteOptions::matte_mode},
    {"adaptive_trimap", &PerObjectMEMatteOptions::adaptive_trimap},
    {"trimap_keep_base", &PerObjectMEMatteOptions::trimap_keep_base},
    {"trimap_local_margin", &PerObjectMEMatteOptions::trimap_local_margin},
    {"follow_r", &PerObjectMEMatteOptions::follow_r},
    {"temporal_smoothing", &PerObjectMEMatteOptions::temporal_smoothing},
    {"regenerate_only", &PerObjectMEMatteOptions::regenerate_only},
};

}  // namespace

MEMatteRunOptions MEMatteRunOptions::from_call(const Json& kwargs) {
  // The quoted name is the one callers see in refusals, such as "run_mematte() got an unexpected
  // keyword argument 'selected_layer_ids'", so it has to match the name of the call.
  return options::from_kwargs<MEMatteRunOptions>(kwargs, "run_mematte", MEMATTE_OPTIONS);
}

EdgeLightRunOptions EdgeLightRunOptions::from_call(const Json& kwargs) {
  // The table passed here must belong to the same struct as the template argument, since its rows
  // hold pointers to that struct's members.
  return options::from_kwargs<EdgeLightRunOptions>(kwargs, "run_per_object_edge_light", EDGE_LIGHT_OPTIONS);
}

PerObjectMEMatteOptions PerObjectMEMatteOptions::from_call(const Json& kwargs) {
  return options::from_kwargs<PerObjectMEMatteOptions>(kwargs, "run_per_object_mematte",
                                                       PER_OBJECT_MEMATTE_OPTIONS);
}

}  // namespace twk::matte_jobs
