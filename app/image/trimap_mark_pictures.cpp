/*
 * Reads marks and trimap pictures and combines them pixel by pixel with trimaps and alphas.
 * Carried Background is first settled against a mask, then the marks are painted into the trimap;
 * after matting, the seam round the marks can be softened and fresh alpha pasted into an earlier
 * one. The combining functions work on clones, so their inputs stay unchanged.
 */
#include "app/image/trimap_mark_pictures.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "app/image/frame_io.hpp"
#include "app/trimap.hpp"

namespace twk::app::trimap_marks {

std::optional<cv::Mat> read_hand_area_file(const std::optional<std::filesystem::path>& path,
                                           cv::Size shape) {
  if (!path || path->empty()) return std::nullopt;
  std::optional<cv::Mat> hand = frame_io::read_mask_u8(*path);
  if (!hand) return std::nullopt;
  // Nearest neighbour keeps the stored values; interpolation would invent ones between them. A
  // kept trimap of another size is rejected instead of resized.
  if (hand->size() != shape) cv::resize(*hand, *hand, shape, 0, 0, cv::INTER_NEAREST);
  return hand;
}

std::optional<cv::Mat> read_kept_trimap(const std::filesystem::path& path, cv::Size shape) {
  std::optional<cv::Mat> trimap = frame_io::read_mask_u8(path);
  if (!trimap || trimap->size() != shape) return std::nullopt;
  return trimap;
}

std::optional<cv::Mat> read_marks_map(const std::filesystem::path& path) {
  return frame_io::read_mask_u8(path);
}

cv::Mat settle_carried_background(const cv::Mat& marks, const std::optional<cv::Mat>& trimap,
                                  const std::optional<cv::Mat>& carried) {
  cv::Mat settled = marks.clone();
  const cv::Mat carried_marks = marks == MARK_CARRIED_BACKGROUND;
  // Every tagged pixel becomes plain Background first, which is also the final result when the
  // trimap or the mask is absent.
  settled.setTo(MARK_BACKGROUND, carried_marks);
  if (trimap && carried) {
    // Withdraws a carried mark where the trimap says foreground and the mask agrees, so
    // apply_marks_map leaves that pixel foreground. Background drawn by hand is not in
    // carried_marks and stays.
    settled.setTo(UNPAINTED, carried_marks & (*trimap == trimap::FOREGROUND) & *carried);
  }
  return settled;
}

cv::Mat apply_marks_map(const cv::Mat& trimap, const cv::Mat& marks) {
  cv::Mat painted = trimap.clone();
  // UNPAINTED matches none of these tests, so such pixels keep the trimap's value.
  painted.setTo(trimap::BACKGROUND, (marks == MARK_BACKGROUND) | (marks == MARK_CARRIED_BACKGROUND));
  painted.setTo(trimap::UNKNOWN, marks == MARK_UNKNOWN);
  painted.setTo(trimap::FOREGROUND, marks == MARK_FOREGROUND);
  return painted;
}

std::vector<std::pair<std::string, long long>> painted_pixels(const cv::Mat& marks) {
  std::vector<std::pair<std::string, long long>> counts;
  const auto add = [&](const char* kind, const cv::Mat& where) {
    if (const int n = cv::countNonZero(where); n > 0) counts.emplace_back(kind, n);
  };
  add("background", (marks == MARK_BACKGROUND) | (marks == MARK_CARRIED_BACKGROUND));
  add("unknown", marks == MARK_UNKNOWN);
  add("foreground", marks == MARK_FOREGROUND);
  return counts;
}

cv::Mat soften_seam(const cv::Mat& alpha, const cv::Mat& trimap, const std::optional<cv::Mat>& marks) {
  cv::Mat out = alpha.clone();
  if (marks) {
    // The kinds are joined into one area, so a border between two different marks is no seam; only
    // the outer edge is.
    const cv::Mat painted = (*marks == MARK_BACKGROUND) | (*marks == MARK_CARRIED_BACKGROUND) |
                            (*marks == MARK_UNKNOWN) | (*marks == MARK_FOREGROUND);
    cv::Mat grown;
    cv::Mat shrunk;
    cv::dilate(painted, grown, cv::Mat());
    cv::erode(painted, shrunk, cv::Mat());
    cv::Mat blurred;
    cv::blur(alpha, blurred, cv::Size(3, 3));
    // With the default 3x3 element this band is one pixel on either side of the edge; the rest of
    // the alpha stays unblurred.
    blurred.copyTo(out, grown & ~shrunk);
  }
  // Must follow the blur, so that the trimap's sure areas end at exactly 1 and 0 and softening
  // survives only in the unknown.
  out.setTo(1.0, trimap == trimap::FOREGROUND);
  out.setTo(0.0, trimap == trimap::BACKGROUND);
  return out;
}

std::optional<cv::Mat> read_alpha_frame(const std::filesystem::path& path) {
  return frame_io::read_mask_frame(path);
}

int local_margin_pixels(double local_margin, const std::pair<long long, long long>& /*plate*/) {
  // Rounds up, so 2.2 gives 3, and a negative margin gives 0.
  return std::max(0, static_cast<int>(std::ceil(local_margin)));
}

cv::Mat paste_where_changed(const cv::Mat& fresh, const cv::Mat& earlier, const cv::Mat& trimap,
                            const cv::Mat& before, int margin_px) {
  cv::Mat changed = trimap != before;
  if (margin_px > 0) {
    // A margin of 3 makes a 7x7 ellipse, which spreads each changed pixel by up to 3 px.
    cv::dilate(changed, changed,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * margin_px + 1, 2 * margin_px + 1)));
  }
  cv::Mat out = earlier.clone();
  // Both alphas need the same size and type: otherwise copyTo reallocates `out` and the earlier
  // values outside the mask are lost.
  fresh.copyTo(out, changed);
  return out;
}

}  // namespace twk::app::trimap_marks
