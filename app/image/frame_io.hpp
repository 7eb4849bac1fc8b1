#pragma once
// Stands for the application's backend.frame_io module, as far as masks and
// the master frame folder's markers need it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

namespace twk::app::frame_io {

// The file's picture as one channel of 8-bit values, whatever it holds (colour
// pictures by luminance, 16-bit and float scaled to 0..255); none when the file
// cannot be read.
std::optional<cv::Mat> read_mask_u8(const std::filesystem::path& path);

// Writes `frame` (one, three or four channels, any depth) as a 32-bit float
// EXR file at `path`, through a temporary name beside it, so nobody reads half
// a file; false when it cannot be written. EXR files are written only when
// OPENCV_IO_ENABLE_OPENEXR=1 was set before OpenCV's first EXR call.
bool write_exr(const std::filesystem::path& path, const cv::Mat& frame);

// A matte picture as one channel of float32 in 0..1 (8-bit over 255, 16-bit
// over 65535, float as it is, colour by luminance); none when the file cannot
// be read.
std::optional<cv::Mat> read_mask_frame(const std::filesystem::path& path);

// The picture at `path` as OpenCV reads it with `flags` (IMREAD_UNCHANGED and
// the like); none when it cannot be read.
std::optional<cv::Mat> read_cv_image(const std::string& path, int flags);

// The (height, width) a PNG file's header gives, without decoding it; none
// for a file that cannot be read or is no PNG (the caller then reads it).
std::optional<std::pair<long long, long long>> probe_image_size(const std::filesystem::path& path);

// ---- Master frame folder markers ----

// Written into a master folder once its frames are complete.
inline constexpr std::string_view DONE_MARKER = ".frames_done";
// The record that a master's frames were written as 8-bit PNG:
// {"format": "png8", "frames": <count>}.
inline constexpr std::string_view PNG8_CONTRACT_MARKER = ".png8_contract.json";

bool has_done_marker(const std::filesystem::path& folder);

// Writes the PNG8 record for `png_count` frames (atomically).
void write_png8_contract_marker(const std::filesystem::path& folder, int png_count);
// The folder's PNG8 record names exactly `png_count` frames; false when it is
// missing, unreadable or of another form.
bool png8_contract_marker_valid(const std::filesystem::path& folder, int png_count);

// The bit depth a PNG file's header gives (1, 2, 4, 8 or 16). OSError naming
// the file when it cannot be read, ValueError when it is not a PNG file.
int png_file_bit_depth(const std::filesystem::path& path);

}  // namespace twk::app::frame_io
