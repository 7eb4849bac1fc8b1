#pragma once
// Stands for the application's directory-scan module: the extensions of the
// still images a frame sequence is made of, counting a folder's frames and
// finding them by disk number.

#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>

namespace twk::app::dir_scan {

// Lower case, with the leading dot, sorted.
inline constexpr std::array<std::string_view, 8> FRAME_EXTS = {".bmp", ".exr", ".jpeg", ".jpg",
                                                               ".png", ".tif", ".tiff", ".webp"};
// The formats alpha mattes are delivered in.
inline constexpr std::array<std::string_view, 4> ALPHA_FRAME_EXTS = {".exr", ".png", ".tif",
                                                                     ".tiff"};

// The regular files directly in `folder` (links followed) whose extension,
// lower-cased, is one of `exts`; 0 when the folder cannot be listed.
int count_frames(const std::filesystem::path& folder, std::span<const std::string_view> exts);

// The frame pictures directly in `folder` by the disk number their names carry
// (frame_naming::parse_disk_number), for the extensions `exts`. Hidden files and
// a writer's staging files are no frames; of two names carrying one number the
// one first in name order is kept. Empty when the folder is missing or cannot
// be listed.
std::map<long long, std::filesystem::path> frames_by_disk(const std::filesystem::path& folder,
                                                          std::span<const std::string_view> exts);

}  // namespace twk::app::dir_scan
