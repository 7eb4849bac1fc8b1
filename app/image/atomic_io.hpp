#pragma once
// Stands for the application's backend.atomic_io module: pictures written whole.

#include <filesystem>

#include <opencv2/core.hpp>

namespace twk::app::atomic_io {

// Encodes `image` by the path's extension and writes it with fs::write_atomic,
// through a staging name by core/fs's rule: a reader sees the picture absent or
// whole, also after a crash. False when it could not be written (the staging
// file is then removed).
bool atomic_imwrite(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace twk::app::atomic_io
