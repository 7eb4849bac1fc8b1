// sam3_interactive_head on the classical default: the head keeps the picture
// the encoder saw, and decodes pins and a rectangle with GrabCut initialised
// by a mask; the module's rules rank, choose, clean and clip candidates.

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace classical {

cv::Mat as_mat(const at::Tensor& mask) {
  const at::Tensor plane = mask.scalar_type() == at::kBool   ? mask.to(at::kByte)
                           : mask.scalar_type() == at::kByte ? mask.gt(0).to(at::kByte)
                                                             : mask.to(at::kFloat).gt(0.5).to(at::kByte);
  const at::Tensor cpu = plane.cpu().contiguous();
  if (cpu.dim() != 2) throw ValueError("a mask has two dimensions, not " + std::to_string(cpu.dim()));
  return cv::Mat(static_cast<int>(cpu.size(0)), static_cast<int>(cpu.size(1)), CV_8UC1, cpu.data_ptr()).clone();
}

at::Tensor as_tensor(const cv::Mat& mask) {
  const cv::Mat binary = mask != 0;
  return at::from_blob(binary.data, {binary.rows, binary.cols}, at::kByte).gt(0).clone();
}

cv::Mat rgb_of(const at::Tensor& picture) {
  const at::Tensor cpu = picture.cpu().contiguous();
  if (cpu.dim() != 3 || cpu.size(2) != 3 || cpu.scalar_type() != at::kByte) {
    throw ValueError("the head's picture is 8-bit RGB of height x width x 3");
  }
  return cv::Mat(static_cast<int>(cpu.size(0)), static_cast<int>(cpu.size(1)), CV_8UC3, cpu.data_ptr()).clone();
}

cv::Point pixel_of(const Pin& pin, const cv::Size& size) {
  return {std::clamp(static_cast<int>(std::floor(pin[0])), 0, size.width - 1),
          std::clamp(static_cast<int>(std::floor(pin[1])), 0, size.height - 1)};
}

bool holds(const cv::Mat& mask, const Pin& pin) {
  const cv::Point at = pixel_of(pin, mask.size());
  return mask.at<uchar>(at) != 0;
}

// The 8-connected pieces of `mask` that hold one of the pins.
cv::Mat pieces_at(const cv::Mat& mask, const std::vector<Pin>& pins) {
  cv::Mat labels;
  cv::connectedComponents(mask != 0, labels, 8, CV_32S);
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_8UC1);
  for (const Pin& pin : pins) {
    const int label = labels.at<int>(pixel_of(pin, mask.size()));
    if (label != 0) out |= labels == label;
  }
  return out;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
  const double either = cv::countNonZero((a != 0) | (b != 0));
  return either == 0 ? 1.0 : cv::countNonZero((a != 0) & (b != 0)) / either;
}

int pin_radius(const cv::Size& size) { return std::max(3, std::max(size.width, size.height) / 100); }

// How much of the picture around the pins the cut may call object when no
// rectangle bounds them: round two plus pins or more, this share of their
// spread (pins put along an object or across it span most of it, so what lies
// a spread further off is something else beside it), at least a few pins'
// discs, and never more than this share of the picture's longer side (all a
// lone pin has to go by).
constexpr double SPREAD_REACH = 1.0;
constexpr double LEAST_REACH_DISCS = 4;
constexpr double PIN_REACH = 0.25;

// Where minus pins lie on both sides of the plus pins across the line the
// plus pins spread along (`axis` 0 for x, 1 for y), their span across it
// grown by `margin`: pins either side of a figure fence it in from what
// stands beside it. Along the figure the plus pins' spread bounds the reach.
std::optional<std::pair<double, double>> fenced_across(const std::vector<Pin>& plus, const std::vector<Pin>& minus,
                                                       int axis, double margin) {
  const auto by_axis = [axis](const Pin& a, const Pin& b) { return a[axis] < b[axis]; };
  if (minus.empty()) return std::nullopt;
  const double plus_lo = (*std::min_element(plus.begin(), plus.end(), by_axis))[axis];
  const double plus_hi = (*std::max_element(plus.begin(), plus.end(), by_axis))[axis];
  const double minus_lo = (*std::min_element(minus.begin(), minus.end(), by_axis))[axis];
  const double minus_hi = (*std::max_element(minus.begin(), minus.end(), by_axis))[axis];
  if (minus_lo >= plus_lo || minus_hi <= plus_hi) return std::nullopt;
  return std::pair{minus_lo - margin, minus_hi + margin};
}

cv::Rect pins_reach(const std::vector<Pin>& plus, const std::vector<Pin>& minus, const cv::Size& size) {
  if (plus.empty()) return {0, 0, size.width, size.height};
  double x0 = size.width, y0 = size.height, x1 = 0, y1 = 0;
  for (const Pin& pin : plus) {
    x0 = std::min(x0, pin[0]), y0 = std::min(y0, pin[1]);
    x1 = std::max(x1, pin[0]), y1 = std::max(y1, pin[1]);
  }
  const double most = std::max(size.width, size.height) * PIN_REACH;
  if (plus.size() < 2) {
    x0 -= most, y0 -= most, x1 += most, y1 += most;
  } else {
    const double spread = std::max(x1 - x0, y1 - y0);
    const double reach = std::clamp(SPREAD_REACH * spread, LEAST_REACH_DISCS * pin_radius(size), most);
    x0 -= reach, y0 -= reach, x1 += reach, y1 += reach;
    const int across = x1 - x0 <= y1 - y0 ? 0 : 1;
    if (const auto fence = fenced_across(plus, minus, across, pin_radius(size))) {
      double& lo = across == 0 ? x0 : y0;
      double& hi = across == 0 ? x1 : y1;
      lo = std::max(lo, fence->first), hi = std::min(hi, fence->second);
    }
  }
  const cv::Rect grown(cv::Point(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                       cv::Point(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))));
  return grown & cv::Rect(0, 0, size.width, size.height);
}

constexpr std::uint64_t GRABCUT_SEED = 0x5eed;

// GrabCut's object from an initial labelling; all background when the
// labelling holds no foreground or no background to learn from.
cv::Mat grabcut_mask(const cv::Mat& bgr, cv::Mat labels, int iterations) {
  const bool has_fg = cv::countNonZero((labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD)) > 0;
  const bool has_bg = cv::countNonZero((labels == cv::GC_BGD) | (labels == cv::GC_PR_BGD)) > 0;
  if (!has_fg) return cv::Mat::zeros(bgr.size(), CV_8UC1);
  if (!has_bg) return cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255));
  cv::Mat bg, fg;
  // GrabCut seeds its colour models from the thread's random numbers: a
  // fixed seed gives the same labelling on the same picture the same mask.
  const std::uint64_t saved = cv::theRNG().state;
  cv::theRNG().state = GRABCUT_SEED;
  cv::grabCut(bgr, labels, cv::Rect(), bg, fg, iterations, cv::GC_INIT_WITH_MASK);
  cv::theRNG().state = saved;
  return (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
}

// A pin region's colours lie within this many standard deviations of the
// colour round the pin (twice its disc's radius), and the tolerance within
// these levels.
constexpr double LIKE_SPREAD = 2.5;
constexpr double LEAST_TOLERANCE = 6;
constexpr double MOST_TOLERANCE = 32;

namespace {

// The region a pin brings on the smoothed picture (the pin in its pixels):
// the pixels joined to it whose colour lies within a tolerance of the pin's
// own, the tolerance taken from the spread of colour round the pin, within
// `reach` px of it (0/255). The seed pixel is set to the mean round the pin
// for the fill and put back.
cv::Mat pin_region(cv::Mat& smooth, const Pin& pin, int reach) {
  const cv::Rect picture(0, 0, smooth.cols, smooth.rows);
  const cv::Point at = pixel_of(pin, smooth.size());
  const int radius = pin_radius(smooth.size());
  const cv::Vec3b seed = smooth.at<cv::Vec3b>(at);
  // The fill compares every pixel with the seed's colour: the mean round the
  // pin, not one grain of it.
  cv::Scalar mean, spread;
  const cv::Rect near =
      cv::Rect(at - cv::Point(2 * radius, 2 * radius), cv::Size(4 * radius + 1, 4 * radius + 1)) & picture;
  cv::meanStdDev(smooth(near), mean, spread);
  smooth.at<cv::Vec3b>(at) = cv::Vec3b(cv::saturate_cast<uchar>(mean[0]), cv::saturate_cast<uchar>(mean[1]),
                                       cv::saturate_cast<uchar>(mean[2]));
  const double tolerance =
      std::clamp(LIKE_SPREAD * std::max({spread[0], spread[1], spread[2]}), LEAST_TOLERANCE, MOST_TOLERANCE);
  cv::Mat fill(smooth.rows + 2, smooth.cols + 2, CV_8UC1, cv::Scalar(1));
  const cv::Rect window = cv::Rect(at - cv::Point(reach, reach), cv::Size(2 * reach + 1, 2 * reach + 1)) & picture;
  fill(window + cv::Point(1, 1)).setTo(0);
  cv::floodFill(smooth, fill, at, cv::Scalar(), nullptr, cv::Scalar::all(tolerance), cv::Scalar::all(tolerance),
                8 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (2 << 8));
  smooth.at<cv::Vec3b>(at) = seed;
  return fill(picture + cv::Point(1, 1)) == 2;
}

}  // namespace

std::vector<cv::Mat> mark_pins(cv::Mat& labels, const cv::Mat& bgr, const std::vector<Pin>& plus,
                               const std::vector<Pin>& minus) {
  const int reach = static_cast<int>(std::max(bgr.cols, bgr.rows) * REGION_REACH);
  cv::Mat smooth;
  cv::GaussianBlur(bgr, smooth, cv::Size(7, 7), 0);
  std::vector<cv::Mat> wanted;
  cv::Mat all_wanted = cv::Mat::zeros(bgr.size(), CV_8UC1), unwanted = all_wanted.clone();
  // A plus pin's region stays where the cut may find the object.
  const cv::Mat open = labels != cv::GC_BGD;
  for (const Pin& pin : plus) all_wanted |= wanted.emplace_back(pin_region(smooth, pin, reach) & open);
  for (const Pin& pin : minus) unwanted |= pin_region(smooth, pin, reach);
  // Where a plus and a minus pin's regions meet, their colours tell nothing.
  labels.setTo(cv::GC_PR_FGD, all_wanted & ~unwanted);
  labels.setTo(cv::GC_BGD, unwanted & ~all_wanted);
  const int radius = pin_radius(bgr.size());
  for (std::size_t i = 0; i < plus.size(); ++i) {
    wanted[i] &= ~unwanted;
    cv::circle(wanted[i], pixel_of(plus[i], bgr.size()), radius, 255, -1);
    cv::circle(labels, pixel_of(plus[i], bgr.size()), radius, cv::GC_FGD, -1);
  }
  for (const Pin& pin : minus) cv::circle(labels, pixel_of(pin, bgr.size()), radius, cv::GC_BGD, -1);
  return wanted;
}

}  // namespace classical

namespace {

using namespace classical;

constexpr std::string_view ATTR = "interactive_head";
constexpr double CROP_PADDING = 0.25;
constexpr double TEXT_NMS_IOU = 0.5;
constexpr int NATIVE_SIDE = 1008;
constexpr double BOX_GROWTH = 0.1;

struct Marks {
  std::vector<Pin> plus;
  std::vector<Pin> minus;
};

Marks split(const std::vector<Pin>& points, const std::vector<int>& labels) {
  Marks marks;
  for (std::size_t i = 0; i < points.size(); ++i) {
    (i < labels.size() && labels[i] == 1 ? marks.plus : marks.minus).push_back(points[i]);
  }
  return marks;
}

cv::Rect rect_of(const Box& box, const cv::Size& size) {
  const int x0 = std::clamp(static_cast<int>(std::floor(box[0])), 0, size.width);
  const int y0 = std::clamp(static_cast<int>(std::floor(box[1])), 0, size.height);
  const int x1 = std::clamp(static_cast<int>(std::ceil(box[2])), 0, size.width);
  const int y1 = std::clamp(static_cast<int>(std::ceil(box[3])), 0, size.height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

Box scaled_box(const Box& box, double scale) {
  return {box[0] * scale, box[1] * scale, box[2] * scale, box[3] * scale};
}

std::vector<Pin> scaled_pins(const std::vector<Pin>& pins, double scale) {
  std::vector<Pin> out;
  for (const Pin& pin : pins) out.push_back({pin[0] * scale, pin[1] * scale});
  return out;
}

// Where the cut may find the object: the rectangle grown a little over the
// plus pins, or the reach around the plus pins without one.
cv::Rect grown_rect(const std::optional<Box>& box, const std::vector<Pin>& plus, const std::vector<Pin>& minus,
                   const cv::Size& size) {
  if (!box) return pins_reach(plus, minus, size);
  const double grow_x = ((*box)[2] - (*box)[0]) * BOX_GROWTH;
  const double grow_y = ((*box)[3] - (*box)[1]) * BOX_GROWTH;
  double x0 = (*box)[0] - grow_x, y0 = (*box)[1] - grow_y, x1 = (*box)[2] + grow_x, y1 = (*box)[3] + grow_y;
  for (const Pin& pin : plus) {
    x0 = std::min(x0, pin[0]), y0 = std::min(y0, pin[1]);
    x1 = std::max(x1, pin[0]), y1 = std::max(y1, pin[1]);
  }
  if (x1 <= x0 || y1 <= y0) return {0, 0, size.width, size.height};
  return rect_of({x0, y0, x1, y1}, size);
}

struct Labelling {
  cv::Mat labels;               // GC_* values
  std::vector<cv::Mat> regions;  // each plus pin's region
};

// The cut's first labelling: outside the grown rectangle background, inside
// it probable background, the rectangle and the prior probable foreground,
// then the pins' regions and discs.
Labelling first_labels(const cv::Mat& bgr, const std::optional<Box>& box, const Marks& marks, const cv::Mat& prior) {
  Labelling out{cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(cv::GC_BGD)), {}};
  out.labels(grown_rect(box, marks.plus, marks.minus, bgr.size())).setTo(cv::GC_PR_BGD);
  if (box) out.labels(rect_of(*box, bgr.size())).setTo(cv::GC_PR_FGD);
  if (!prior.empty()) out.labels.setTo(cv::GC_PR_FGD, prior);
  out.regions = mark_pins(out.labels, bgr, marks.plus, marks.minus);
  return out;
}

// The colour flood of the whole: the picture's region of like colour around
// each plus pin (the rectangle's centre without one), with the object.
cv::Mat colour_flood(const cv::Mat& bgr, const cv::Mat& object, const std::optional<Box>& box,
                     const std::vector<Pin>& plus) {
  std::vector<Pin> seeds = plus;
  if (seeds.empty() && box) seeds.push_back({((*box)[0] + (*box)[2]) / 2, ((*box)[1] + (*box)[3]) / 2});
  cv::Mat filled = cv::Mat::zeros(bgr.rows + 2, bgr.cols + 2, CV_8UC1);
  cv::Mat smooth;
  cv::GaussianBlur(bgr, smooth, cv::Size(5, 5), 0);
  for (const Pin& seed : seeds) {
    cv::floodFill(smooth, filled, pixel_of(seed, bgr.size()), cv::Scalar(), nullptr, cv::Scalar::all(12),
                  cv::Scalar::all(12), 8 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
  }
  return filled(cv::Rect(1, 1, bgr.cols, bgr.rows)) | object;
}

class ClassicalHead : public InteractiveHead {
 public:
  void arm() override {
    armed_ = true;
    seen_ = at::Tensor();
  }
  void saw(const at::Tensor& picture) override {
    if (armed_) seen_ = picture;
  }
  nn::TensorMap take_features() override {
    armed_ = false;
    if (!seen_.defined()) return {};
    return {{"image", std::exchange(seen_, at::Tensor())}};
  }

  Decoded decode(const nn::TensorMap& features, std::pair<int, int> size, const std::vector<Pin>& points,
                 const std::vector<int>& labels, const std::optional<Box>& box,
                 const std::optional<at::Tensor>& prior) override {
    const auto image = features.find("image");
    if (image == features.end()) throw ValueError("the head's features hold no picture: arm it before encoding");
    const cv::Size full(size.first, size.second);
    cv::Mat rgb = rgb_of(image->second);
    if (rgb.size() != full) cv::resize(rgb, rgb, full, 0, 0, cv::INTER_AREA);
    const double scale = std::min(1.0, static_cast<double>(WORK_SIDE) / std::max(full.width, full.height));
    cv::Mat bgr;
    cv::resize(rgb, bgr, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(bgr, bgr, cv::COLOR_RGB2BGR);
    const Marks given = split(points, labels);
    const Marks marks{scaled_pins(given.plus, scale), scaled_pins(given.minus, scale)};
    const std::optional<Box> work_box = box ? std::optional(scaled_box(*box, scale)) : std::nullopt;
    cv::Mat work_prior;
    if (prior) cv::resize(as_mat(*prior), work_prior, bgr.size(), 0, 0, cv::INTER_NEAREST);
    const Labelling start = first_labels(bgr, work_box, marks, work_prior);
    // Two stops of one cut; how far they agree is each candidate's stability.
    const std::vector<cv::Mat> rounds = pin_cut_rounds(bgr, start.labels, start.regions, PIN_CUT_ROUNDS);
    const cv::Mat& quick = rounds[0];
    const cv::Mat& object = rounds[1];
    const auto candidates = [&](const cv::Mat& found) {
      const cv::Mat fine = marks.plus.empty() ? found : pieces_at(found, marks.plus);
      return std::vector<cv::Mat>{fine, found, colour_flood(bgr, found, work_box, marks.plus)};
    };
    const std::vector<cv::Mat> a = candidates(object);
    const std::vector<cv::Mat> b = candidates(quick);
    Decoded decoded;
    for (std::size_t i = 0; i < a.size(); ++i) {
      cv::Mat back;
      cv::resize(a[i], back, full, 0, 0, cv::INTER_LINEAR);
      decoded.masks.push_back(as_tensor(back > 127));
      decoded.scores.push_back(iou(a[i], b[i]));
    }
    return decoded;
  }

 private:
  bool armed_ = false;
  at::Tensor seen_;
};

double count_of(const cv::Mat& mask) { return cv::countNonZero(mask); }

InteractiveHeadModule make_interactive_head_module() {
  InteractiveHeadModule m;
  m.ATTR = ATTR;
  m.CROP_PADDING = CROP_PADDING;
  m.TEXT_NMS_IOU = TEXT_NMS_IOU;
  m.attach = [](Sam3ImageModel& model, const std::string& /*checkpoint*/) {
    // The classical head has no weights of its own to read.
    auto head = std::make_shared<ClassicalHead>();
    model.interactive_head = head;
    return std::shared_ptr<InteractiveHead>(head);
  };
  m.normalize_detail_level = [](const Json& level) {
    if (level.is_string()) {
      const std::string word = text::lower(text::trim(level.get<std::string>()));
      // The application's Detail Level names, and the head's own.
      if (word == "fine" || word == "part") return 0;
      if (word == "coarse" || word == "whole") return 2;
      if (word == "medium" || word == "object") return 1;
    }
    if (level.is_number()) return static_cast<int>(std::clamp<long long>(values::to_int(level), 0, 2));
    return 1;
  };
  m.grown_box = [](const std::optional<Box>& box, const std::vector<Pin>& points, const std::vector<int>& labels) {
    if (!box) return std::optional<Box>();
    Box grown = *box;
    for (const Pin& pin : split(points, labels).plus) {
      grown = {std::min(grown[0], pin[0]), std::min(grown[1], pin[1]), std::max(grown[2], pin[0] + 1),
               std::max(grown[3], pin[1] + 1)};
    }
    return std::optional(grown);
  };
  m.widen_to_native = [](const std::optional<Box>& window, int plate_width, int plate_height) {
    if (!window) return std::optional<Box>();
    const auto widen = [](double lo, double hi, double limit) {
      const double side = std::min(limit, std::max(hi - lo, static_cast<double>(NATIVE_SIDE)));
      const double start = std::clamp((lo + hi - side) / 2, 0.0, limit - side);
      return std::pair{start, start + side};
    };
    const auto [x0, x1] = widen((*window)[0], (*window)[2], plate_width);
    const auto [y0, y1] = widen((*window)[1], (*window)[3], plate_height);
    return std::optional(Box{x0, y0, x1, y1});
  };
  m.mask_nms = [](const std::vector<at::Tensor>& masks, const std::vector<double>& scores, double threshold) {
    std::vector<std::size_t> order(masks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<cv::Mat> planes;
    for (const at::Tensor& mask : masks) planes.push_back(as_mat(mask));
    std::vector<std::size_t> kept;
    for (const std::size_t i : order) {
      const bool overlaps = std::any_of(kept.begin(), kept.end(),
                                        [&](std::size_t k) { return iou(planes[i], planes[k]) > threshold; });
      if (!overlaps) kept.push_back(i);
    }
    return kept;
  };
  m.prefer_covering = [](const std::vector<at::Tensor>& candidates, const std::vector<Pin>& plus) {
    std::vector<cv::Mat> planes;
    for (const at::Tensor& c : candidates) planes.push_back(as_mat(c));
    const auto covers = [&](std::size_t i) {
      return std::all_of(plus.begin(), plus.end(), [&](const Pin& pin) { return holds(planes[i], pin); });
    };
    std::vector<at::Tensor> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      std::size_t chosen = i;
      for (std::size_t k = i; k < candidates.size(); ++k) {
        if (covers(k)) {
          chosen = k;
          break;
        }
      }
      out.push_back(candidates[chosen]);
    }
    return out;
  };
  m.pick_candidate = [](const std::vector<at::Tensor>& candidates, int level,
                        const std::function<bool(std::size_t)>& refuse) {
    const int count = static_cast<int>(candidates.size());
    for (int distance = 0; distance < count; ++distance) {
      for (const int at : {level - distance, level + distance}) {
        if (at >= 0 && at < count && !refuse(static_cast<std::size_t>(at))) return std::optional<std::size_t>(at);
      }
    }
    return std::optional<std::size_t>();
  };
  m.is_background = [](const at::Tensor& mask, const std::optional<Box>& box) {
    const cv::Mat plane = as_mat(mask);
    if (count_of(plane) > 0.9 * static_cast<double>(plane.total())) return true;
    if (!box) return false;
    const cv::Rect rect = rect_of(*box, plane.size());
    return rect.area() > 0 && count_of(plane(rect)) > 0.9 * rect.area();
  };
  m.clean_mask = [](const at::Tensor& mask, const std::vector<Pin>& plus, const std::vector<Pin>& minus) {
    cv::Mat plane = as_mat(mask);
    if (!plus.empty()) plane = pieces_at(plane, plus);
    const int radius = pin_radius(plane.size());
    for (const Pin& pin : minus) cv::circle(plane, pixel_of(pin, plane.size()), radius, 0, -1);
    return as_tensor(plane);
  };
  m.clip_to_box = [](const at::Tensor& mask, const Box& box, const std::vector<Pin>& keep_points) {
    const cv::Mat plane = as_mat(mask);
    cv::Mat clipped = cv::Mat::zeros(plane.size(), CV_8UC1);
    const cv::Rect rect = rect_of(box, plane.size());
    plane(rect).copyTo(clipped(rect));
    return as_tensor(clipped | pieces_at(plane, keep_points));
  };
  return m;
}

}  // namespace

const InteractiveHeadModule& interactive_head_module() {
  static const InteractiveHeadModule module = make_interactive_head_module();
  return module;
}

}  // namespace twk::models::sam3
