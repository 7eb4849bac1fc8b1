// Crop windows: the window each frame of a layer is cut to, at the object's
// own size for MEMatte and at one common letterbox size for Edge Light.

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "app/edge_light/sizes.hpp"
#include "app/image/crop_window.hpp"
#include "app/image/layer_crop.hpp"
#include "app/twk_text.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

using app::crop_window::CropWindow;
using app::crop_window::LetterboxCropWindow;

// Chooses the rectangle each frame of a layer is cropped to. Own-size windows come from the
// layer's stored boxes when these cover the whole run, and otherwise are planned from the mask
// boxes. The Edge Light path starts from those windows, or from the whole plate if there are none,
// derives one common size from them and centres a window of that size on each. Resulting maps are
// keyed by position in the run, while stored boxes are keyed by the values in the run's indices.
// Frame shapes give height before width, and window corners are inclusive.
std::pair<long long, long long> plate_of(const std::vector<long long>& frame_shape) {
  if (frame_shape.size() < 2) {
    throw ValueError("a frame shape holds a height and a width, not " + std::to_string(frame_shape.size()) +
                     " entries");
  }
  return {frame_shape[0], frame_shape[1]};
}

// Exact halves go to the even neighbour, so 54.5 becomes 54 and 55.5 becomes 56.
long long rounded(double value) { return static_cast<long long>(values::round_half_even(value)); }

void log_plan(std::string_view label, const std::string& note) {
  logger()->info("Crop plan: {}: {}", label.empty() ? std::string_view("layer") : label, note);
}

}  // namespace

// Returns a reference to one shared function object, so assigning to it changes the sizes for all
// later calls until it is set back. The tests replace it this way and restore it afterwards.
ModelInputFn& model_input_for_windows() {
  static ModelInputFn model_input = [](long long width, long long height) {
    return app::edge_light::model_input(width, height);
  };
  return model_input;
}

// Looks each index up in the stored windows and files the result under its position: indices 10,
// 11, 10 give entries 0, 1 and 2. An empty map tells the caller to plan from the masks instead.
std::map<long long, app::layer_crop::PlannedWindow> _stored_windows_for_run(
    const Layer* layer, const std::vector<long long>& indices, long long frame_w, long long frame_h) {
  if (layer == nullptr || indices.empty() || layer->crop_boxes.empty()) return {};
  const std::map<long long, app::layer_crop::PlannedWindow> stored =
      app::layer_crop::windows_for_layer(layer->crop_boxes, frame_w, frame_h);
  if (stored.empty()) return {};
  std::map<long long, app::layer_crop::PlannedWindow> windows;
  for (std::size_t position = 0; position < indices.size(); ++position) {
    const auto it = stored.find(indices[position]);
    if (it == stored.end()) return {};  // never half stored and half planned
    windows.emplace(static_cast<long long>(position), it->second);
  }
  return windows;
}

// Hands out the summary's own map without copying, so the reference must not outlive the summary.
const std::map<long long, Box>& _boxes_of(const MaskSummary& masks) { return masks.boxes(); }

// Measures the boxes from the pictures and returns a new map. A mask without a box gets no entry,
// so the keys may have gaps.
std::map<long long, Box> _boxes_of(const std::vector<cv::Mat>& masks) {
  std::map<long long, Box> boxes;
  const std::vector<std::optional<Box>> measured = app::crop_window::boxes_from_masks(masks);
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (measured[i]) boxes.emplace(static_cast<long long>(i), *measured[i]);
  }
  return boxes;
}

// No value means no cropping: the feature is off, there are no masks, or neither stored windows
// nor mask boxes exist.
std::optional<std::map<long long, CropWindow>> _crop_windows_for(const MaskSummary& masks,
                                                                 const std::vector<long long>& frame_shape,
                                                                 const CropPlanOptions& o) {
  if (!app::layer_crop::enabled() || masks.size() == 0) return std::nullopt;
  const auto [height, width] = plate_of(frame_shape);
  std::map<long long, app::layer_crop::PlannedWindow> windows =
      _stored_windows_for_run(o.layer, o.indices, width, height);
  if (windows.empty()) {
    const std::map<long long, Box> boxes = _boxes_of(masks);
    if (boxes.empty()) return std::nullopt;
    // Every position is passed on, including frames without a box, so that these can be given a
    // window too.
    std::vector<long long> positions(masks.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<long long>(i);
    windows = app::layer_crop::plan_for_layer(boxes, width, height, positions);
  }
  std::map<long long, CropWindow> planned;
  for (const auto& [position, window] : windows) planned.emplace(position, window.box);
  // Also keeps the log step below from reading the first entry of an empty map.
  if (planned.empty()) return planned;
  // The status callback only acts as a switch here; the text goes to the log and gives the size of
  // the first window only.
  if (o.status) {
    const CropWindow& first = planned.begin()->second;
    log_plan(o.label, app::twk_text::tr("crop {box_w}x{box_h} of {width}x{height} (at its own size)",
                                        {{"box_w", std::to_string(first.width())},
                                         {"box_h", std::to_string(first.height())},
                                         {"width", std::to_string(width)},
                                         {"height", std::to_string(height)}},
                                        "Sizes in pixels: the crop of the layer, then the whole frame."));
  }
  return planned;
}

std::optional<std::map<long long, LetterboxCropWindow>> _edge_light_windows_for(
    const MaskSummary& masks, const std::vector<long long>& frame_shape, const CropPlanOptions& o) {
  if (masks.size() == 0) return std::nullopt;
  const auto [height, width] = plate_of(frame_shape);
  // Status is left out on purpose of this inner call, so only the letterbox plan below is logged.
  // No value and an empty map both end up as the whole plate.
  std::map<long long, CropWindow> windows =
      _crop_windows_for(masks, frame_shape, {.layer = o.layer, .indices = o.indices}).value_or(
          std::map<long long, CropWindow>{});
  const bool whole = windows.empty();
  if (whole) {
    for (std::size_t i = 0; i < masks.size(); ++i) {
      windows.emplace(static_cast<long long>(i), CropWindow{0, 0, width - 1, height - 1});
    }
  }
  // Sizes are taken from a separate map, which switches to all of the layer's stored windows when
  // there are some. A run over part of the layer then gets the same common size as a run over all
  // of it. Its keys may be stored frame keys, so it must not be used to place windows.
  std::map<long long, CropWindow> sizing = windows;
  if (!whole && o.layer != nullptr && !o.layer->crop_boxes.empty()) {
    const auto stored = app::layer_crop::windows_for_layer(o.layer->crop_boxes, width, height);
    if (!stored.empty()) {
      sizing.clear();
      for (const auto& [key, window] : stored) sizing.emplace(key, window.box);
    }
  }
  std::map<long long, double> long_sides;
  for (const auto& [key, box] : sizing) {
    long_sides.emplace(key, static_cast<double>(std::max(box.width(), box.height())));
  }
  // Frames whose long side jumps on its own are kept out of the common size. With long sides 100,
  // 100, 301, 100, 100 the 301 is left out, and the size asked for comes from the 100x50 boxes.
  const std::set<long long> spikes = app::crop_window::isolated_growth_frames(long_sides);
  long long core_w = 0;
  long long core_h = 0;
  bool any_core = false;
  for (const auto& [key, box] : sizing) {
    if (spikes.contains(key)) continue;
    any_core = true;
    core_w = std::max(core_w, box.width());
    core_h = std::max(core_h, box.height());
  }
  // If every frame was set aside, all of them count after all; otherwise the model would be asked
  // for a size of 0x0.
  if (!any_core) {
    for (const auto& [key, box] : sizing) {
      core_w = std::max(core_w, box.width());
      core_h = std::max(core_h, box.height());
    }
  }
  const app::edge_light::ModelInput input = model_input_for_windows()(core_w, core_h);
  // Converts the model's input back to plate pixels: 640x416 at scale 2 is a window of 320x208.
  // The plate limits it, so an input height of 1088 at scale 1 gives 1080 on a 1080-line plate.
  const long long box_w = std::min(rounded(static_cast<double>(input.width) / input.scale), width);
  const long long box_h = std::min(rounded(static_cast<double>(input.height) / input.scale), height);

  std::map<long long, LetterboxCropWindow> letterboxed;
  long long larger = 0;
  for (const auto& [key, box] : windows) {
    // The common size is a minimum: a frame with a larger box keeps its own extent on that side,
    // so the object is not cut off.
    const long long bw = std::max(box.width(), box_w);
    const long long bh = std::max(box.height(), box_h);
    // The + 1 accounts for the inclusive corners. A box from 100 to 399 has its centre at 250, and
    // a 320 wide window then starts at 250 - 160 = 90.
    long long x = rounded(static_cast<double>(box.x0 + box.x1 + 1) / 2.0 - static_cast<double>(bw) / 2.0);
    long long y = rounded(static_cast<double>(box.y0 + box.y1 + 1) / 2.0 - static_cast<double>(bh) / 2.0);
    // Shifts the window back onto the plate without shrinking it. A box from 1700 to 1919 would
    // start at 1650, but 1920 - 320 = 1600 is the furthest start that fits. The lower limit of 0
    // is applied last.
    x = std::max(std::min(x, width - bw), 0LL);
    y = std::max(std::min(y, height - bh), 0LL);
    if (bw != box_w || bh != box_h) ++larger;
    // Each window carries the same input size and scale, even a larger one, which is why the log
    // speaks of it as reduced into the input.
    letterboxed.emplace(key, LetterboxCropWindow{.box = CropWindow{x, y, x + bw - 1, y + bh - 1},
                                                 .width = input.width,
                                                 .height = input.height,
                                                 .scale = input.scale});
  }
  if (o.status) {
    const std::map<std::string, std::string> sizes = {
        {"box_w", std::to_string(box_w)},       {"box_h", std::to_string(box_h)},
        {"width", std::to_string(width)},       {"height", std::to_string(height)},
        {"in_w", std::to_string(input.width)}, {"in_h", std::to_string(input.height)}};
    const std::string_view note = "Sizes in pixels: the window, the frame, the model's input.";
    std::string text =
        whole ? app::twk_text::tr("whole plate {box_w}x{box_h} of {width}x{height} -> input {in_w}x{in_h}", sizes,
                                  note)
              : app::twk_text::tr("crop {box_w}x{box_h} of {width}x{height} -> input {in_w}x{in_h}", sizes, note);
    // The scale is named only when it changes something; 2.0 appears as x2.000.
    if (input.scale != 1.0) {
      text += app::twk_text::tr(" (x{scale})", {{"scale", fmt::format("{:.3f}", input.scale)}},
                                "How much the window is scaled into the input.");
    }
    if (larger != 0) {
      text += app::twk_text::tr("; {count} frame(s) larger, reduced into it", {{"count", std::to_string(larger)}});
    }
    log_plan(o.label, text);
  }
  return letterboxed;
}

}  // namespace twk::matte_jobs::detail
