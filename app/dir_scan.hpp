#pragma once
// Stands for the application's directory-scan module: the extensions of the
// still images a frame sequence is made of.

#include <array>
#include <string_view>

namespace twk::app::dir_scan {

// Lower case, with the leading dot, sorted.
inline constexpr std::array<std::string_view, 8> FRAME_EXTS = {".bmp", ".exr", ".jpeg", ".jpg",
                                                               ".png", ".tif", ".tiff", ".webp"};

}  // namespace twk::app::dir_scan
