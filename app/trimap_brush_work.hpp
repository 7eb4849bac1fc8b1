#pragma once
// Stands for the application's backend.trimap_brush_work module: when the
// work of a trimap brush stroke must stop. The parent stops a long engine
// request by creating its cancel file; a stroke's own work stops when the job
// is stopped or a newer stroke of the same target overtakes it.

#include <optional>
#include <string>
#include <string_view>

#include "app/progress_context.hpp"
#include "core/json.hpp"

namespace twk::app::trimap_brush_work {

// The brush parameter that marks a single-frame stroke run on the fast path.
inline constexpr std::string_view FAST_FRAME = "fast_frame";

// Returns while the request may go on; JobCancelledError once the cancel file
// exists. None: the request has no cancel file.
void check_request(const std::optional<std::string>& cancel_file);

// Returns while the stroke's work may go on: JobCancelledError once the job is
// stopped or the cancel file the brush parameters name ("cancel_file") exists;
// SupersededEdit once a newer stroke has taken the context's edit lease.
void check_current(progress_context::ProgressContext& ctx, const Json& params);

}  // namespace twk::app::trimap_brush_work
