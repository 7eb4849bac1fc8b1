#pragma once
// Stands for the application's backend.trimap_brush_work module: when the
// work of a trimap brush stroke must stop. The parent stops a long engine
// request by creating its cancel file; a stroke's own work stops when the job
// is stopped or a newer stroke of the same target overtakes it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/progress_context.hpp"
#include "core/json.hpp"

namespace twk::app::trimap_brush_work {

// The brush parameter that marks a single-frame stroke run on the fast path.
inline constexpr std::string_view FAST_FRAME = "fast_frame";
// The job parameter set when a newer stroke overtook this one before its job ran.
inline constexpr std::string_view SUPERSEDED = "superseded";

// Returns while the request may go on; JobCancelledError once the cancel file
// exists. None: the request has no cancel file.
void check_request(const std::optional<std::string>& cancel_file);

// Returns while the stroke's work may go on: JobCancelledError once the job is
// stopped or the cancel file the brush parameters name ("cancel_file") exists;
// SupersededEdit once a newer stroke has taken the context's edit lease.
void check_current(progress_context::ProgressContext& ctx, const Json& params);

// Runs `body` as a brush request that a newer stroke may interrupt. `body` is
// given the request's cancel file, which whoever interrupts it creates: the
// brush parameters' "cancel_file" when set, else a fresh name in the temporary
// folder. The file is removed when the request ends. A JobCancelledError that
// comes while the cancel file exists, the job is not stopped and a newer edit
// has taken the context's lease is the interruption itself: it is handled
// here, and the request ends as if it had ended well (the lease, no longer
// current, then undoes its output). Any other failure passes on.
void interruptible_request(progress_context::ProgressContext* ctx, const Json& params,
                           const std::function<void(const std::string& cancel_file)>& body);

}  // namespace twk::app::trimap_brush_work
