#pragma once
// Stands for the application's frame-naming module: the first frame number a
// clip's frames are given on disk when nothing else says otherwise, the disk
// number a frame file's name carries, and the clip's 0-based array index of a
// frame, which is its disk number less the clip's start frame.

#include <optional>
#include <string_view>

namespace twk::app::frame_naming {

inline constexpr long long DEFAULT_START_FRAME = 1001;

// The number at the end of a frame file's name, before its extension, in the
// dotted or the underscore form ("plate.1001.exr", "frame_001001.png",
// "f9.png" all carry one); none when the name ends in no digits.
std::optional<long long> parse_disk_number(std::string_view name);

// The array index of the frame a name carries, for a clip starting at
// `start_frame`; none when the name carries no disk number.
std::optional<long long> parse_array_index(std::string_view name, long long start_frame);

inline constexpr long long to_array_index(long long disk, long long start_frame) {
  return disk - start_frame;
}
inline constexpr long long to_disk_number(long long index, long long start_frame) {
  return index + start_frame;
}

// A clip's start frame: its own when it names one, else DEFAULT_START_FRAME.
inline constexpr long long clip_start_frame(std::optional<long long> start_frame) {
  return start_frame.value_or(DEFAULT_START_FRAME);
}

}  // namespace twk::app::frame_naming
