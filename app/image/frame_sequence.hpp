#pragma once
// Stands for the application's backend.frame_sequence module: decoding the
// frames of a sequence folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/matte_review/frame_store.hpp"
#include "core/json.hpp"

namespace twk::app::frame_sequence {

// Seconds a frame reader's owner waits for its thread to end.
inline constexpr double READER_JOIN_TIMEOUT = 5.0;

// The image library reads EXR files only when OPENCV_IO_ENABLE_OPENEXR is set,
// and it reads the setting once, at its first EXR file. A program that decodes
// EXR frames calls this before it first touches the library; a value the user
// set already is kept.
void enable_openexr();

struct LoadOptions {
  // Integer frames as 32-bit float, 0..1 (float frames stay as they are).
  bool as_float32 = false;
  // The frames are scene-linear EXR: they come back as float display values in
  // 0..1, after the two steps below.
  bool is_exr_sequence = false;
  // With is_exr_sequence: linear values encoded with the sRGB curve.
  bool gamma_correct_exr = false;
  // With is_exr_sequence: a map {"knee": k} (k in (0, 1), default 0.8) that
  // bends values above the knee smoothly toward 1 instead of cutting them off;
  // null or an empty map for none.
  Json highlight_rolloff = nullptr;
  // Where decoded frames are kept for the next read of the same unchanged file.
  std::shared_ptr<matte_review::frame_store::FrameStore> frame_store;
};

// The frames `names` of `frames_dir`, decoded as stored (bit depth and channels
// kept) unless the options say otherwise, as (name, frame) pairs in the order
// given. OSError naming the file for a frame that cannot be read; ValueError or
// TypeError for a highlight roll-off that is not as described.
std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names,
    const LoadOptions& options = {});

}  // namespace twk::app::frame_sequence
