#pragma once
// Stands for the application's backend.atomic_io module: pictures written whole.

#include <filesystem>
#include <string_view>

#include <opencv2/core.hpp>

namespace twk::app::atomic_io {

// Every staging name holds this, so a folder can be swept of what a killed
// writer left ("frame_001036.tmp.3f2a9c.png").
inline constexpr std::string_view STAGING_MARK = ".tmp.";

// Encodes `image` by the path's extension and writes it with fs::write_atomic
// through a staging file beside `path` that carries STAGING_MARK: a reader sees
// the picture absent or whole, also after a crash. False when it could not be
// written (the staging file is then removed).
bool atomic_imwrite(const std::filesystem::path& path, const cv::Mat& image);

// Moves `source` over `target` in one step (a rename on one volume): a reader
// finds the earlier file or the new one, whole. OSError naming both otherwise.
void atomic_replace(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace twk::app::atomic_io
