#pragma once
// Stands for the application's frame-naming module: the first frame number a
// clip's frames are given on disk when nothing else says otherwise.

namespace twk::app::frame_naming {

inline constexpr long long DEFAULT_START_FRAME = 1001;

}  // namespace twk::app::frame_naming
