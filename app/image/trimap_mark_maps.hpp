#pragma once
// The matting jobs' half of the application's trimap-mark module: the session's
// marks drawn into the marks maps the MEMatte engine reads (the encoding of
// trimap_mark_pictures.hpp), and what the jobs ask of a layer's kept pictures
// (kept trimaps, carried marks, hand areas in the MEMatte folder, each named by
// seq_name in its clip_layout folder).
//
// A drawn mark is a brush stroke {"kind": "fg" | "bg" | "unknown",
// "points": [[x, y], ...], "radius": r} in plate pixels.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/trimap_mark_pictures.hpp"
#include "app/trimap_marks.hpp"

namespace twk::app::trimap_marks {

namespace stdfs = std::filesystem;
using Box = std::array<long long, 4>;        // inclusive pixel bounds
using PlateSize = std::pair<long long, long long>;  // (height, width)

// Whether the engine takes marks maps (MEMatte does).
bool takes_marks(std::string_view engine);

// The frame's kept trimap in the layer's MEMatte folder; none when it has none.
std::optional<stdfs::path> kept_trimap_path(const stdfs::path& alpha_dir, long long disk);
// Where the frame's carried marks picture lies (it need not exist).
stdfs::path carried_map_path(const stdfs::path& alpha_dir, long long disk);
// A carried marks picture (one 8-bit channel of the plate's size); none when it
// is missing, unreadable or of another size.
std::optional<cv::Mat> read_carried_map(const stdfs::path& path, PlateSize size);

struct RenderOptions {
  bool tag_carried = false;  // carried Background as MARK_CARRIED_BACKGROUND
};
// The frame's marks map: the carried picture (when given) under the drawn
// strokes, in drawing order. ValueError naming a mark that is no stroke.
cv::Mat render_marks_map(const std::vector<TrimapMark>& marks, long long width, long long height,
                         const std::optional<cv::Mat>& carried, const RenderOptions& options = {});
// Writes the map as a PNG, whole, creating its folder. OSError when it cannot.
void write_marks_map(const stdfs::path& path, const cv::Mat& map);
// The box of what the map paints; none when it paints nothing.
std::optional<Box> marks_box(const cv::Mat& map);

// Keeps the frame's drawn strokes as its hand area (non-zero where painted);
// a frame without strokes loses an earlier one. 1 when one was written, else 0.
long long write_hand_area(const stdfs::path& alpha_dir, long long disk, const std::vector<TrimapMark>& marks,
                          long long width, long long height);

// Whether remaking the frame's trimap with these marks leaves its stored result
// as it is: the kept base with the marks painted in (carried Background
// settled against the mask's sure foreground) is the trimap the result was made from.
bool recompute_leaves_frame(const stdfs::path& alpha_dir, long long disk, const std::vector<TrimapMark>& marks,
                            const std::optional<cv::Mat>& carried, const cv::Mat& mask, PlateSize size);

// Whether the frame's earlier alpha can take a window recomputed round the
// marks pasted back: it and its kept base trimap are there at the plate's size.
bool can_paste_back(const stdfs::path& alpha_dir, long long disk, PlateSize size);
// The box of the marks the earlier alpha was made with (its hand area); none without.
std::optional<Box> earlier_marks_box(const stdfs::path& alpha_dir, long long disk);
// The box holding both.
Box union_box(const Box& box, const std::optional<Box>& other);
// The window a marks recompute runs in: the box grown by `margin_px`, widened
// to at least `min_short_side` on each side where the plate allows, on the plate.
Box recompute_window(const Box& box, double margin_px, long long min_short_side, PlateSize size);

}  // namespace twk::app::trimap_marks
