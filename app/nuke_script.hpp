#pragma once
// Stands for the application's backend.nuke_script module, as far as the
// clean-up job reads which files count as plate frames.

#include <array>
#include <string_view>

namespace twk::app::nuke_script {

// The extensions (lower case) of plate frame files.
inline constexpr std::array<std::string_view, 7> PLATE_EXTS = {".exr", ".dpx", ".tif", ".tiff",
                                                               ".png", ".jpg", ".jpeg"};

}  // namespace twk::app::nuke_script
