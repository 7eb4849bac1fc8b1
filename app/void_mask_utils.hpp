#pragma once
// Stands for the application's backend.void_mask_utils module, as far as the
// clean-up job lists its mask frames, plate frames and a pass's result frames
// (app/image/void_mask_utils_movies.hpp: its input movies and preview, with
// OpenCV).

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace twk::app::void_mask_utils {

// The PNG files of `masks_dir` whose names end in a disk number, in frame
// order; with a range (first, last) of 0-based indexes, only those whose index
// (disk number less `start_frame`) lies in it. A missing folder lists nothing.
std::vector<std::filesystem::path> _list_sorted_mask_frames(
    const std::filesystem::path& masks_dir,
    std::optional<std::pair<long long, long long>> frame_range = std::nullopt,
    long long start_frame = 0);

// The disk number a mask file's name carries; none when it carries none.
std::optional<long long> _mask_frame_index(const std::filesystem::path& path);

// The picture files of a frames folder (PNG, JPEG, EXR, TIFF), numbered files
// in frame order first, then the others by name. A missing folder lists nothing.
std::vector<std::filesystem::path> _list_sorted_frames(const std::filesystem::path& folder);

// The frames a pass of the inpainting engine left in `folder`, in frame order.
std::vector<std::filesystem::path> result_frames(const std::filesystem::path& folder);

}  // namespace twk::app::void_mask_utils
