/*
 * Makes float alphas from frames and their masks. run_object() takes the frames in turn, cuts each
 * mask into a trimap with _trimap_for() and hands all three to _infer_single(), which checks them,
 * takes card memory, turns the frame into a float guide and calls solve() at full or reduced size.
 * The picture buffers last for one call, while the block in `working_` stays until unload() and
 * doubles as the on-card flag.
 */
#include "models/mematte/processor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "app/trimap.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"
#include "models/band_matte/band_matte.hpp"
#include "models/mematte/registry.hpp"

namespace twk::models::mematte {
namespace {

namespace trimap = app::trimap;

// Frame memory on the card: a float picture of `channels` channels viewing
// the block's bytes.
struct CardPicture {
  // Owns the bytes: a cv::Mat built over outside memory neither copies nor frees it, so `mat` must
  // not be read once this block is gone.
  runtime::CardBlock block;
  cv::Mat mat;
};

CardPicture card_picture(cv::Size size, int channels) {
  CardPicture picture;
  // Four bytes a value: a 1920 x 1080 guide of three channels takes 24,883,200.
  picture.block = runtime::allocate(static_cast<std::size_t>(size.area()) * channels * sizeof(float));
  picture.mat = cv::Mat(size, CV_MAKETYPE(CV_32F, channels), picture.block.data());
  return picture;
}

cv::Rect band_box(const cv::Mat& unknown, int margin, cv::Size size) {
  const cv::Rect box = cv::boundingRect(unknown);
  return cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
         cv::Rect(0, 0, size.width, size.height);
}

long long whole(const Json& value) { return values::to_int(value); }

}  // namespace

MEMatteProcessor::MEMatteProcessor(std::string device, const std::string& model_variant,
                                   std::optional<long long> trimap_erode_px,
                                   std::optional<long long> trimap_dilate_px)
    : _trimap_erode_px(trimap_erode_px.value_or(DEFAULT_ERODE_PX)),
      _trimap_dilate_px(trimap_dilate_px.value_or(DEFAULT_DILATE_PX)),
      device_(std::move(device)),
      variant_(normalize_variant(Json(model_variant))) {}

void MEMatteProcessor::configure(const std::optional<Json>& trimap_erode_px,
                                 const std::optional<Json>& trimap_dilate_px,
                                 const std::optional<Json>& max_internal) {
  if (trimap_erode_px) _trimap_erode_px = whole(*trimap_erode_px);
  if (trimap_dilate_px) _trimap_dilate_px = whole(*trimap_dilate_px);
  if (max_internal) {
    // A JSON null lifts the limit, while an absent value leaves it as it was.
    max_internal_size = max_internal->is_null() ? std::nullopt : std::optional(whole(*max_internal));
  }
}

void MEMatteProcessor::say(const std::string& message, std::optional<double> share) const {
  if (build_status) build_status(message, share);
}

void MEMatteProcessor::prebuild() {
  if (built_) return;
  say(fmt::format("MEMatte classical backend ({}): no weights, building on the CPU", variant_), 0.0);
  built_ = true;
}

void MEMatteProcessor::_ensure_loaded() {
  if (working_) return;
  prebuild();
  // Room for a frame's matting buffers at the smallest size, held for as long
  // as the processor is on the card.
  const std::size_t bytes = static_cast<std::size_t>(MIN_SHORT_SIDE * MIN_SHORT_SIDE) * 4 * sizeof(float);
  // 64 x 64 pixels of four floats are 65,536 bytes. When the allocation throws, `working_` stays
  // empty and the next call tries again.
  working_ = runtime::allocate(bytes);
  say(fmt::format("MEMatte classical backend ({}) on {}", variant_, runtime::card_name()), 1.0);
}

void MEMatteProcessor::unload() { working_ = runtime::CardBlock(); }

cv::Mat MEMatteProcessor::_trimap_for(const cv::Mat& mask) const {
  const cv::Mat on = mask > 127;
  cv::Mat out(mask.size(), CV_8UC1, cv::Scalar(trimap::BACKGROUND));
  if (cv::countNonZero(on) == 0) return out;
  // A figure thin against the band keeps a solid core.
  const long long widest = band_matte::widest_band(mask);
  // Negative widths become 0, which makes a 1 x 1 disc that leaves the mask's shape alone. The
  // tests' strip 18 pixels wide asks for 10 and gets 3 each way, so 12 pixels stay solid.
  const int erode_px = static_cast<int>(std::max(std::min(_trimap_erode_px, widest), 0LL));
  const int dilate_px = static_cast<int>(std::max(std::min(_trimap_dilate_px, widest), 0LL));
  const auto disc = [](int px) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * px + 1, 2 * px + 1));
  };
  // Only the mask's box grown by the band can be anything but background.
  const cv::Rect box = band_box(on, std::max(erode_px, dilate_px) + 1, mask.size());
  cv::Mat core;
  cv::Mat reach;
  // OpenCV's default border does not erode from outside the picture, so a figure cut by the
  // frame's edge stays solid up to it.
  cv::erode(on(box), core, disc(erode_px));
  cv::dilate(on(box), reach, disc(dilate_px));
  cv::Mat framed = out(box);
  // `framed` is a view into `out`. The core lies inside the reach, so it must be written second or
  // UNKNOWN would cover it. With columns 10 to 49 on, an erosion of 2 and a dilation of 3, columns
  // 7 to 52 become UNKNOWN, then 12 to 47 FOREGROUND.
  framed.setTo(trimap::UNKNOWN, reach);
  framed.setTo(trimap::FOREGROUND, core);
  return out;
}

cv::Mat MEMatteProcessor::solve(const cv::Mat& guide, const cv::Mat& tri, const cv::Mat& mask) const {
  CardPicture alpha = card_picture(tri.size(), 1);
  // The constructor's normalize_variant() throws for names outside VARIANTS, so the else branch is
  // the guided variant.
  if (variant_ == INFOFLOW) {
    band_matte::solve_with_flow(guide, tri, mask, alpha.mat);
  } else {
    band_matte::solve(guide, tri, mask, alpha.mat);
  }
  // The clone outlives `alpha`, whose block goes at the return.
  return alpha.mat.clone();
}

cv::Mat MEMatteProcessor::_infer_single(const cv::Mat& image, const cv::Mat& tri,
                                        const std::optional<Plate>& /*within*/, const cv::Mat& mask) {
  // Both checks come before _ensure_loaded(), so a mismatched call takes no card memory.
  if (!mask.empty() && (mask.size() != tri.size() || mask.type() != CV_8UC1)) {
    throw ValueError(fmt::format("MEMatte needs a one-channel 8-bit mask of the trimap's size: trimap ({}, {}), "
                                 "mask ({}, {})",
                                 tri.rows, tri.cols, mask.rows, mask.cols));
  }
  if (image.size() != tri.size() || tri.type() != CV_8UC1) {
    throw ValueError(fmt::format("MEMatte needs a one-channel trimap of the frame's size: frame ({}, {}), trimap "
                                 "({}, {})",
                                 image.rows, image.cols, tri.rows, tri.cols));
  }
  _ensure_loaded();
  CardPicture guide = card_picture(image.size(), 3);
  band_matte::to_guide(image, guide.mat);
  const long long longer = std::max(image.rows, image.cols);
  // An absent, zero or negative limit means full size. A longer side of 512 under a limit of 256
  // is solved at a scale of 0.5.
  if (!max_internal_size || *max_internal_size <= 0 || longer <= *max_internal_size) {
    return solve(guide.mat, tri, mask);
  }
  const double scale = static_cast<double>(*max_internal_size) / static_cast<double>(longer);
  cv::Mat small_guide;
  cv::Mat small_tri;
  cv::resize(guide.mat, small_guide, cv::Size(), scale, scale, cv::INTER_AREA);
  // Nearest keeps the trimap to its three values, where averaging would invent others. Reusing the
  // guide's size keeps the inputs equal whatever the rounding.
  cv::resize(tri, small_tri, small_guide.size(), 0, 0, cv::INTER_NEAREST);
  cv::Mat small_mask;
  if (!mask.empty()) cv::resize(mask, small_mask, small_guide.size(), 0, 0, cv::INTER_AREA);
  cv::Mat alpha;
  cv::resize(solve(small_guide, small_tri, small_mask), alpha, image.size(), 0, 0, cv::INTER_LINEAR);
  // Linear upscaling blends across the band's edges, so the known pixels are set again from the
  // full-size trimap.
  alpha.setTo(1.0, tri == trimap::FOREGROUND);
  alpha.setTo(0.0, tri == trimap::BACKGROUND);
  return alpha;
}

std::vector<cv::Mat> MEMatteProcessor::run_object(const std::vector<cv::Mat>& input_frames,
                                                  const std::vector<cv::Mat>& mask_frames,
                                                  const std::string& /*clip_name*/,
                                                  const std::optional<Plate>& within) {
  if (input_frames.size() != mask_frames.size()) {
    throw ValueError(fmt::format("{} frames and {} masks", input_frames.size(), mask_frames.size()));
  }
  std::vector<cv::Mat> alphas;
  for (std::size_t i = 0; i < input_frames.size(); ++i) {
    alphas.push_back(_infer_single(input_frames[i], _trimap_for(mask_frames[i]), within, mask_frames[i]));
  }
  return alphas;
}

}  // namespace twk::models::mematte
