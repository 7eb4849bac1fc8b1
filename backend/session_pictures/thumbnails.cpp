// Layer card thumbnails: the plate cut out around the object and its
// silhouette in the layer colour, zoomed alike so the two overlay exactly.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "backend/session_pictures/session_pictures.hpp"
#include "core/errors.hpp"

namespace twk::session_pictures {
namespace {

namespace record = seg_session::detail;

int channels_of(std::string_view mode) {
  if (mode == "RGBA") return 4;
  if (mode == "RGB") return 3;
  throw ValueError(fmt::format("unknown image mode '{}'", mode));
}

// `img` with the channel count of the wanted mode (channels in RGB order).
cv::Mat in_mode(const cv::Mat& img, int channels) {
  if (img.depth() != CV_8U) throw ValueError("thumbnail pictures must be 8-bit");
  if (img.channels() == channels) return img;
  // Indexed as codes[channels now][channels wanted], with -1 where there is no conversion. Equal
  // counts have returned above, so the diagonal is not reached; two-channel pictures are refused.
  static constexpr int codes[5][5] = {{-1, -1, -1, -1, -1},
                                      {-1, -1, -1, cv::COLOR_GRAY2RGB, cv::COLOR_GRAY2RGBA},
                                      {-1, -1, -1, -1, -1},
                                      {-1, -1, -1, -1, cv::COLOR_RGB2RGBA},
                                      {-1, -1, -1, cv::COLOR_RGBA2RGB, -1}};
  // The bound keeps a picture of more than four channels from indexing past the table.
  const int code = img.channels() <= 4 ? codes[img.channels()][channels] : -1;
  if (code < 0) throw ValueError(fmt::format("cannot show a {}-channel picture", img.channels()));
  cv::Mat out;
  cv::cvtColor(img, out, code);
  return out;
}

// The scalar is in RGB order to match the pictures: "#FF6B6B" gives (255, 107, 107). Text too
// short for three pairs, such as "#FFF", ends in an exception that generate_thumbnails logs.
cv::Scalar layer_rgb(std::string_view colour) {
  while (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  return {static_cast<double>(record::hex_pair(colour, 0)), static_cast<double>(record::hex_pair(colour, 2)),
          static_cast<double>(record::hex_pair(colour, 4))};
}

Thumbnails make_thumbnails(const cv::Mat& frame, const cv::Mat& mask, cv::Size size,
                           const std::string& colour) {
  if (mask.type() != CV_8UC1) throw ValueError("the mask must be an 8-bit single-channel picture");
  const int H = mask.rows;
  const int W = mask.cols;

  // The opening drops specks and strokes thinner than 3 pixels.
  cv::Mat foreground = mask > 127;
  foreground /= 255;
  cv::morphologyEx(foreground, foreground, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
  std::vector<cv::Point> points;
  cv::findNonZero(foreground, points);
  // Empty thumbnails mean that nothing survived the opening. The caller turns them into nullopt
  // without logging, since this is not a failure.
  if (points.empty()) return {};
  const cv::Rect box = cv::boundingRect(points);

  // A tenth of the longer side, cut to a whole number, but at least 4: a 200x50 box gets 20, a
  // 30x20 box gets 3 raised to 4.
  const int pad = std::max(static_cast<int>(std::max(box.height, box.width) * 0.1), 4);
  const int y0 = std::max(0, box.y - pad);
  const int y1 = std::min(H, box.y + box.height + pad);
  const int x0 = std::max(0, box.x - pad);
  const int x1 = std::min(W, box.x + box.width + pad);
  const cv::Rect window(x0, y0, x1 - x0, y1 - y0);
  // The plate only has to cover the window, not match the mask's size. This must be checked before
  // frame(window) is taken, as a cut past the edge would throw a less telling OpenCV error.
  if (frame.type() != CV_8UC3 || frame.cols < x1 || frame.rows < y1) {
    throw ValueError(fmt::format("the plate ({}x{}, {} channels) does not cover the mask window",
                                 frame.cols, frame.rows, frame.channels()));
  }

  // From here on the mask as given is used, not the opened foreground: the opening only decides
  // where the window lies. Soft edge values therefore survive as alpha in the crop.
  const cv::Mat window_mask = mask(window);
  cv::Mat crop;
  const cv::Mat planes[] = {frame(window), window_mask};
  cv::merge(planes, 2, crop);

  cv::Mat silhouette(window.size(), CV_8UC3, cv::Scalar::all(0));
  silhouette.setTo(layer_rgb(colour), window_mask > 127);

  // Both pictures have the window's size, so _fit_thumb works out the same zoom, cut and position
  // for each and they stay aligned.
  return {detail::_fit_thumb(crop, size, "RGBA"), detail::_fit_thumb(silhouette, size, "RGB")};
}

}  // namespace

std::optional<Thumbnails> generate_thumbnails(const Layer& layer, const cv::Mat& frame, const cv::Mat& mask,
                                              cv::Size size) {
  if (frame.empty() || mask.empty()) return std::nullopt;
  try {
    double peak = 0.0;
    // minMaxLoc wants a single channel; the reshape lets a mask of several channels get as far as
    // the type check in make_thumbnails.
    cv::minMaxLoc(mask.reshape(1), nullptr, &peak);
    if (peak == 0.0) return std::nullopt;
    Thumbnails thumbs = make_thumbnails(frame, mask, size, layer.color);
    if (thumbs.crop.empty()) return std::nullopt;
    return thumbs;
  } catch (const std::exception& e) {
    seg_session::logger()->debug("Thumbnail generation failed for layer {}: {}", layer.name, e.what());
    return std::nullopt;
  }
}

namespace detail {

cv::Mat _fit_thumb(const cv::Mat& img, cv::Size size, std::string_view mode) {
  const int channels = channels_of(mode);
  const int tw = size.width;
  const int th = size.height;
  cv::Mat canvas(th, tw, CV_8UC(channels), cv::Scalar::all(0));
  if (img.cols <= 0 || img.rows <= 0) return canvas;

  // At `fit` the whole picture lies inside the canvas; at `fill` it covers the canvas and the
  // excess is cut.
  const double fit =
      std::min(static_cast<double>(tw) / img.cols, static_cast<double>(th) / img.rows);
  const double fill =
      std::max(static_cast<double>(tw) / img.cols, static_cast<double>(th) / img.rows);
  // The cap limits how much of a long picture is lost. For 300x60 on 78x54, fit is 0.26, fill 0.9
  // and the cap 0.52, giving 156x31 with blank bands; for 100x100 the fill of 0.78 is below the
  // cap and wins. The tiny floor prevents a division by zero.
  const double ratio = std::min(fill, fit / std::max(record::THUMB_MIN_KEPT, 0.000001));
  // Halves go to the even neighbour, as the application rounds.
  const int w = std::max(1, static_cast<int>(std::nearbyint(img.cols * ratio)));
  // At least one pixel each way, since a very thin picture could round to zero and resize would
  // refuse it.
  const int h = std::max(1, static_cast<int>(std::nearbyint(img.rows * ratio)));
  cv::Mat scaled;
  cv::resize(in_mode(img, channels), scaled, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);

  // Zero when the zoomed picture is no wider than the canvas; 156 on 78 cuts 39 from the left.
  const int left = std::max(0, (w - tw) / 2);
  const int top = std::max(0, (h - th) / 2);
  const cv::Mat piece = scaled(cv::Rect(left, top, std::min(tw, w), std::min(th, h)));
  // An odd remainder goes to the right or bottom: 31 rows on 54 leave 11 above and 12 below.
  piece.copyTo(
      canvas(cv::Rect((tw - piece.cols) / 2, (th - piece.rows) / 2, piece.cols, piece.rows)));
  return canvas;
}

}  // namespace detail
}  // namespace twk::session_pictures
