// sam3_mask_refine on the classical default: stored masks read onto the
// plate's grid, a plate's features, and masks edited pin by pin.

#include <ATen/ATen.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

using namespace classical;

// The share of the plate's longer side a plus pin's GrabCut window spans.
constexpr double EDIT_WINDOW_SHARE = 0.4;
constexpr int EDIT_WINDOW_MIN = 64;
// How far a minus pin's region reaches in colour (per channel, 0..255).
constexpr int REGION_COLOUR_STEP = 14;

cv::Mat read_grey(const std::string& path, std::pair<int, int> plate) {
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) throw FileNotFoundError("cannot read the mask picture " + text::repr(path));
  const cv::Size size(plate.first, plate.second);
  if (grey.size() == size) return grey;
  cv::Mat sized;
  cv::resize(grey, sized, size, 0, 0, cv::INTER_NEAREST);
  return sized;
}

at::Tensor grey_tensor(const cv::Mat& grey) {
  return at::from_blob(grey.data, {grey.rows, grey.cols}, at::kByte).clone();
}

// The mask in the element type of `base`: booleans, 8-bit 0/255, or float 0/1.
at::Tensor like(const cv::Mat& mask, const at::Tensor& base) {
  const at::Tensor flags = as_tensor(mask);
  if (base.scalar_type() == at::kBool) return flags;
  if (base.scalar_type() == at::kByte) return flags.to(at::kByte).mul_(255);
  return flags.to(base.scalar_type());
}

// The piece GrabCut finds at a plus pin in a window around it, initialised as
// from a rectangle: the window's border is background (but where the mask
// already is), its inside probable object, the pin's disc object.
cv::Mat grabcut_piece(const cv::Mat& rgb, const cv::Mat& current, const Pin& pin) {
  const int side = std::max(EDIT_WINDOW_MIN, static_cast<int>(std::max(rgb.cols, rgb.rows) * EDIT_WINDOW_SHARE));
  const cv::Point at = pixel_of(pin, rgb.size());
  const cv::Rect window = cv::Rect(at.x - side / 2, at.y - side / 2, side, side) & cv::Rect(0, 0, rgb.cols, rgb.rows);
  cv::Mat bgr;
  cv::cvtColor(rgb(window), bgr, cv::COLOR_RGB2BGR);
  cv::Mat labels(window.size(), CV_8UC1, cv::Scalar(cv::GC_PR_FGD));
  cv::Mat border = cv::Mat::zeros(window.size(), CV_8UC1);
  cv::rectangle(border, cv::Rect(0, 0, labels.cols, labels.rows), 255, 2);
  labels.setTo(cv::GC_BGD, border & (current(window) == 0));
  cv::circle(labels, at - window.tl(), pin_radius(rgb.size()), cv::GC_FGD, -1);
  cv::Mat piece = cv::Mat::zeros(rgb.size(), CV_8UC1);
  grabcut_mask(bgr, labels, 4).copyTo(piece(window));
  return piece;
}

// The current mask without the region of like colour under a minus pin.
cv::Mat without_region(const cv::Mat& rgb, const cv::Mat& current, const Pin& pin) {
  cv::Mat region = cv::Mat::zeros(rgb.rows + 2, rgb.cols + 2, CV_8UC1);
  // Only the mask's own pixels can be flooded.
  region(cv::Rect(1, 1, rgb.cols, rgb.rows)).setTo(1, current == 0);
  // A median keeps the object's edge sharp, so the flood reaches the mask's
  // own border pixels; a blur would leave a ring of them behind.
  cv::Mat smooth;
  cv::medianBlur(rgb, smooth, 3);
  cv::floodFill(smooth, region, pixel_of(pin, rgb.size()), cv::Scalar(), nullptr,
                cv::Scalar::all(REGION_COLOUR_STEP), cv::Scalar::all(REGION_COLOUR_STEP),
                8 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
  return current & (region(cv::Rect(1, 1, rgb.cols, rgb.rows)) != 255);
}

MaskRefineModule::Edited edit(const at::Tensor& base, const std::vector<Pin>& points, const std::vector<int>& labels,
                              const std::function<cv::Mat(std::size_t, const cv::Mat&)>& piece_for) {
  if (labels.size() != points.size()) {
    throw ValueError("edit_mask takes one label per pin, not " + std::to_string(labels.size()) + " for " +
                     std::to_string(points.size()));
  }
  cv::Mat current = as_mat(base) * 255;
  MaskRefineModule::Edited edited;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const bool plus = labels[i] == 1;
    const bool inside = holds(current, points[i]);
    if (plus && !inside) {
      current |= pieces_at(piece_for(i, current), {points[i]});
    } else if (!plus && inside) {
      const cv::Mat kept = piece_for(i, current) != 0;
      current &= ~pieces_at(current & ~kept, {points[i]});
    }
    edited.applied.push_back(holds(current, points[i]) == plus);
  }
  edited.mask = like(current, base);
  return edited;
}

MaskRefineModule make_mask_refine_module() {
  MaskRefineModule m;
  m.load_mask_plate = [](const std::string& path, std::pair<int, int> plate) {
    return grey_tensor(read_grey(path, plate));
  };
  m.load_base_mask = [](const std::string& path, std::pair<int, int> plate) {
    return grey_tensor(read_grey(path, plate)).gt(127);
  };
  m.frame_features = [](nn::Module* /*tracker_model*/, const std::string& path) {
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) throw FileNotFoundError("cannot read the plate picture " + text::repr(path));
    cv::Mat rgb, lab, grey, dx, dy, gradient;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat as_float;
    bgr.convertTo(as_float, CV_32F, 1.0 / 255);
    cv::cvtColor(as_float, lab, cv::COLOR_BGR2Lab);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Sobel(grey, dx, CV_32F, 1, 0);
    cv::Sobel(grey, dy, CV_32F, 0, 1);
    cv::magnitude(dx, dy, gradient);
    return nn::TensorMap{
        {"image", at::from_blob(rgb.data, {rgb.rows, rgb.cols, 3}, at::kByte).clone()},
        {"lab", at::from_blob(lab.data, {lab.rows, lab.cols, 3}, at::kFloat).clone()},
        {"gradient", at::from_blob(gradient.data, {gradient.rows, gradient.cols}, at::kFloat).clone()}};
  };
  m.edit_mask = [](nn::Module* /*tracker_model*/, const nn::TensorMap* features, const at::Tensor& base,
                   const std::vector<Pin>& points, const std::vector<int>& labels,
                   const MaskRefineModule::Decode& decode) {
    if (decode) {
      return edit(base, points, labels, [&](std::size_t i, const cv::Mat& current) {
        const std::vector<Pin> from(points.begin() + static_cast<std::ptrdiff_t>(i), points.end());
        const std::vector<int> with(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end());
        return as_mat(decode(as_tensor(current), from, with)) * 255;
      });
    }
    const auto image = features ? features->find("image") : nn::TensorMap::const_iterator();
    if (!features || image == features->end()) throw ValueError("edit_mask needs frame_features or a decode");
    const cv::Mat rgb = rgb_of(image->second);
    return edit(base, points, labels, [&](std::size_t i, const cv::Mat& current) {
      if (current.size() != rgb.size()) throw ValueError("the base mask is not of the frame's size");
      return labels[i] == 1 ? grabcut_piece(rgb, current, points[i]) : without_region(rgb, current, points[i]);
    });
  };
  return m;
}

}  // namespace

const MaskRefineModule& mask_refine_module() {
  static const MaskRefineModule module = make_mask_refine_module();
  return module;
}

}  // namespace twk::models::sam3
