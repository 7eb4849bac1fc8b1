#pragma once
// The picture half of the application's trimap-mark module (the session's
// half, which needs no image library, is trimap_marks.hpp): the operator's
// hand area, kept trimaps, the marks maps the session renders, and the
// publishing rules of a marked or re-run MEMatte frame.
//
// A marks map is one 8-bit channel at plate size; each pixel holds UNPAINTED
// or the value of one mark kind:
//   MARK_BACKGROUND          a Background stroke: the trimap is 0 there
//   MARK_CARRIED_BACKGROUND  Background carried from a key frame by a guarded
//                            walk: like MARK_BACKGROUND once settled
//   MARK_UNKNOWN             an Unknown stroke: the trimap is UNKNOWN there
//   MARK_FOREGROUND          a Foreground stroke: the trimap is FOREGROUND there
// Any other value counts as UNPAINTED.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::app::trimap_marks {

inline constexpr unsigned char UNPAINTED = 0;
inline constexpr unsigned char MARK_CARRIED_BACKGROUND = 32;
inline constexpr unsigned char MARK_BACKGROUND = 64;
inline constexpr unsigned char MARK_UNKNOWN = 128;
inline constexpr unsigned char MARK_FOREGROUND = 255;

// The status of a frame whose trimap is its kept one.
inline constexpr std::string_view KEPT_STATUS = "Kept trimap";

// The hand-area file as an 8-bit picture at `shape` (non-zero: the hand area);
// a picture of another size is scaled to it, nearest neighbour. None for no
// path, an empty one, or a file that cannot be read.
std::optional<cv::Mat> read_hand_area_file(const std::optional<std::filesystem::path>& path,
                                           cv::Size shape);

// A kept trimap (FOREGROUND 255, UNKNOWN 128, background 0) as one 8-bit
// channel; none when the file is not there, cannot be read, or is not of
// `shape`.
std::optional<cv::Mat> read_kept_trimap(const std::filesystem::path& path, cv::Size shape);

// A marks map as one 8-bit channel; none when it cannot be read.
std::optional<cv::Mat> read_marks_map(const std::filesystem::path& path);

// The marks map to paint: carried Background becomes Background, except on
// the mask's sure foreground (`carried`: true where the mask is on, given with
// the frame's trimap) inside the trimap's FOREGROUND, where a mark carried
// from another frame is dropped, since the frame's own mask is surer there.
cv::Mat settle_carried_background(const cv::Mat& marks, const std::optional<cv::Mat>& trimap,
                                  const std::optional<cv::Mat>& carried);

// The trimap with the marks painted in (Background 0, Unknown UNKNOWN,
// Foreground FOREGROUND).
cv::Mat apply_marks_map(const cv::Mat& trimap, const cv::Mat& marks);

// Pixels per mark kind, in the order background, unknown, foreground; kinds
// with none are left out.
std::vector<std::pair<std::string, long long>> painted_pixels(const cv::Mat& marks);

// The alpha held to the trimap it was matted with: exactly 1 in FOREGROUND,
// 0 in background; where marks are painted, the alpha over the painted area's
// edge is averaged over 3 x 3 pixels, so an edit leaves no hard step.
cv::Mat soften_seam(const cv::Mat& alpha, const cv::Mat& trimap, const std::optional<cv::Mat>& marks);

// A published alpha as float32 in 0..1; none when it cannot be read.
std::optional<cv::Mat> read_alpha_frame(const std::filesystem::path& path);

// The local margin in pixels: the request's margin (pixels at the plate's own
// size), rounded up, never negative.
int local_margin_pixels(double local_margin, const std::pair<long long, long long>& plate);

// The earlier alpha, with the new one wherever the trimap changed since the
// earlier run (`trimap` against `before`) and within `margin_px` of a change.
// All pictures at plate size.
cv::Mat paste_where_changed(const cv::Mat& fresh, const cv::Mat& earlier, const cv::Mat& trimap,
                            const cv::Mat& before, int margin_px);

}  // namespace twk::app::trimap_marks
