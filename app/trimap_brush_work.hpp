#pragma once
// Stands for the application's backend.trimap_brush_work module, as far as a
// long engine request's stop goes: the parent stops it by creating its cancel file.

#include <optional>
#include <string>

namespace twk::app::trimap_brush_work {

// Returns while the request may go on; JobCancelledError once the cancel file
// exists. None: the request has no cancel file.
void check_request(const std::optional<std::string>& cancel_file);

}  // namespace twk::app::trimap_brush_work
