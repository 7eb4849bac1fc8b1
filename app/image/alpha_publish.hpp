#pragma once
// Stands for the application's alpha publishing module: an alpha frame made
// visible under its name whole, at its final size and depth.

#include <filesystem>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace twk::app::alpha_publish {

// Writes `alpha` (one channel) as a PNG at `path` through a staging name moved
// into place: a float alpha (0..1, clipped) as 16-bit, an 8-bit or 16-bit one
// as it is. With `plate_size` (height, width) the alpha must be of that size:
// ValueError naming both sizes otherwise, before anything is written. False
// when the file could not be written.
bool publish_alpha_frame(const std::filesystem::path& path, const cv::Mat& alpha,
                         const std::optional<std::pair<long long, long long>>& plate_size = std::nullopt);

}  // namespace twk::app::alpha_publish
