#pragma once
// Stands for the application's backend.frame_io module, as far as masks need it.

#include <filesystem>
#include <optional>

#include <opencv2/core.hpp>

namespace twk::app::frame_io {

// The file's picture as one channel of 8-bit values, whatever it holds (colour
// pictures by luminance, 16-bit and float scaled to 0..255); none when the file
// cannot be read.
std::optional<cv::Mat> read_mask_u8(const std::filesystem::path& path);

}  // namespace twk::app::frame_io
