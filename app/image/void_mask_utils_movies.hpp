#pragma once
// Stands for the application's backend.void_mask_utils module, as far as the
// clean-up job encodes its input movies and builds its preview (the OpenCV
// part of the module; app/void_mask_utils.hpp lists the frames).
//
// The engine reads two movies, both encoded losslessly by FFmpeg (H.264 RGB,
// constant rate factor 0) with the frames piped to it: the plate, and the
// quad mask, whose grey levels tell the engine what to do with each pixel.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace twk::app::void_mask_utils {

using PixelBox = std::array<long long, 4>;      // (x, y, width, height), plate pixels
using Size = std::pair<long long, long long>;   // (width, height)
using NormRect = std::array<double, 4>;         // (x1, y1, x2, y2), plate fractions

// The quad mask's levels.
inline constexpr int QUAD_OBJECT = 0;    // the object to remove
inline constexpr int QUAD_OVERLAP = 63;  // the object inside the affected region
inline constexpr int QUAD_AFFECTED = 127;  // what the removal affects (shadows, reflections)
inline constexpr int QUAD_KEEP = 255;    // everything else

struct PlateFromVideoOptions {
  long long fps = 12;
  // 0-based (first, end), end excluded; none: every frame of the movie.
  std::optional<std::pair<long long, long long>> frame_range;
};
// Writes the frames of a movie as the plate movie `target`. ValueError when
// the movie cannot be opened or gives no frame in the range.
void build_plate_mp4_from_video(const std::filesystem::path& video, const std::filesystem::path& target,
                                const PlateFromVideoOptions& options = {});

struct PlateFromFramesOptions {
  long long fps = 12;
  // The frames, in order; none: every frame of the folder.
  std::optional<std::vector<std::filesystem::path>> frame_paths;
  std::optional<PixelBox> crop_box;  // none: the whole frame
  std::optional<Size> target_size;   // none: the crop's (or frame's) size
  // Lossless RGB; false: a playable 4:2:0 movie of high quality.
  bool rgb_lossless = true;
};
// Writes the plate movie `target` from the frames of `plate_src`, each cropped
// and scaled as asked. ValueError naming a frame that cannot be read, is
// smaller than the crop, or differs in size from the first.
void build_plate_mp4_from_frames(const std::filesystem::path& plate_src, const std::filesystem::path& target,
                                 const PlateFromFramesOptions& options = {});

// Edits one mask picture before it becomes a quad-mask frame (the path of the
// mask file and its 8-bit picture in; the mask to use out).
using RemovalMask = std::function<cv::Mat(const std::filesystem::path& mask_path, const cv::Mat& arr)>;

struct QuadmaskOptions {
  // The mask files, one per run frame in order; none: those of `masks_dir`
  // in `frame_range`.
  std::optional<std::vector<std::filesystem::path>> mask_frames;
  // The affected region's halo around the object, in plate pixels, used only
  // where a frame has no effect rectangle; 0: none.
  long long dilate_px = 0;
  long long fps = 12;
  // 0-based (in, out), both included; none: every mask.
  std::optional<std::pair<long long, long long>> frame_range;
  std::optional<PixelBox> crop_box;
  std::optional<Size> target_size;
  // The affected region of every frame, unless `effect_rects_per_frame`
  // gives the frame its own; zero-area rectangles are hidden ones.
  std::optional<std::vector<NormRect>> effect_rects_norm;
  // One list per run frame, in the order of the mask frames.
  std::optional<std::vector<std::vector<NormRect>>> effect_rects_per_frame;
  // The affected region grows to whole blocks of this many movie pixels.
  long long grid_block = 16;
  long long start_frame = 0;
  RemovalMask removal_mask;  // empty: the masks as they are
};
// Writes the quad-mask movie `target` from the layer's masks: QUAD_OBJECT on
// the object, QUAD_AFFECTED on the affected region (the effect rectangles in
// force at the frame; the dilation halo when the run has no rectangle at
// all), snapped to `grid_block`, QUAD_OVERLAP where both meet, QUAD_KEEP
// elsewhere, cropped and scaled as the plate movie is.
// ValueError naming a mask that cannot be read; ValueError when there is none.
void build_quadmask_mp4_from_sam3_masks(const std::filesystem::path& masks_dir,
                                        const std::filesystem::path& target, const QuadmaskOptions& options = {});

namespace detail {
// One quad-mask frame at the movie's size from an 8-bit mask at plate size
// (above 127: the object) and the affected rectangles in force; none: the run
// has no rectangles, and the dilation halo stands for the affected region.
cv::Mat quadmask_frame(const cv::Mat& mask, const std::optional<std::vector<NormRect>>& rects,
                       const QuadmaskOptions& options);
}  // namespace detail

struct PreviewOptions {
  std::optional<PixelBox> crop_box;  // where the result goes; none: the whole plate
  long long first = 0;               // the disk frames to preview, both included
  long long last = -1;
  long long start_frame = 0;
  std::function<void(long long done, long long total)> on_progress;
  std::function<bool()> should_cancel;  // true: stop at the next frame
};
// Writes one JPEG per disk frame from `first` to `last` into `preview_dir`
// ("<folder>_<6-digit frame>.jpg"): the plate frame with the result frame
// scaled into the crop. A plate or result frame is found by the disk number
// its name carries, else by its position. ValueError naming a missing or
// unreadable frame; OSError when a preview cannot be written.
void publish_preview(const std::filesystem::path& plate_dir, const std::filesystem::path& result_dir,
                     const std::filesystem::path& preview_dir, const PreviewOptions& options = {});

}  // namespace twk::app::void_mask_utils
