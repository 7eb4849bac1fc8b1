#pragma once
// Stands for the application's cli.sam3_frame_guard module: the video-memory
// guard the tracker consults before each frame.

#include <string_view>

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_frame_guard {

// The setting under which the tracker finds the guard.
inline constexpr std::string_view EXTERNAL_FRAME_GUARD_KEY = "external_frame_guard";

// Hooks the guard into the tracker before each frame; true when hooked.
bool install_external_frame_guard(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_frame_guard
