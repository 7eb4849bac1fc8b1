#pragma once
// Stands for the application's backend.frame_sequence module: decoding the
// frames of a sequence folder.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::app::frame_sequence {

// Seconds a frame reader's owner waits for its thread to end.
inline constexpr double READER_JOIN_TIMEOUT = 5.0;

struct LoadOptions {
  bool as_float32 = false;  // frames as 32-bit float, 0..1 for integer files
};

// The frames `names` of `frames_dir`, decoded as stored (bit depth and channels
// kept), as (name, frame) pairs in the order given. OSError naming the file for
// a frame that cannot be read.
std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names,
    const LoadOptions& options = {});

}  // namespace twk::app::frame_sequence
