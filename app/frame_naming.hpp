#pragma once
// Stands for the application's frame-naming module: the first frame number a
// clip's frames are given on disk when nothing else says otherwise, and the
// disk number a frame file's name carries.

#include <optional>
#include <string_view>

namespace twk::app::frame_naming {

inline constexpr long long DEFAULT_START_FRAME = 1001;

// The number at the end of a frame file's name, before its extension, in the
// dotted or the underscore form ("plate.1001.exr", "frame_001001.png",
// "f9.png" all carry one); none when the name ends in no digits.
std::optional<long long> parse_disk_number(std::string_view name);

}  // namespace twk::app::frame_naming
