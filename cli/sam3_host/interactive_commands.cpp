// segment_frame_interactive: one frame segmented from the operator's pins, a
// search rectangle, a phrase, an earlier mask and, for a correction, the
// layer's own mask; written as one mask picture of the plate and, when asked,
// one picture per object.

#include <ATen/ATen.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <cmath>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/image/frame_margin.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace frame_margin = app::frame_margin;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pins as pairs of reals; every pin must be exactly a pair.
std::vector<Pin> pins_of(const Json& points) {
  std::vector<Pin> pins;
  if (!points.is_array()) return pins;
  for (const Json& pin : points) {
    if (!pin.is_array() || pin.size() != 2) throw ValueError("a pin is a pair [x, y], not " + values::repr(pin));
    pins.push_back({values::to_float(pin[0]), values::to_float(pin[1])});
  }
  return pins;
}

// Pins are in the picture's pixels: one outside the picture is refused,
// naming it, and so is one inside its first pixel whose place is not whole
// numbers, which is a pin given as fractions of the frame (as a video
// session's prompt takes them) and would ask for the picture's corner.
void check_pins_on(const Json& points, std::pair<int, int> plate) {
  const std::vector<Pin> pins = pins_of(points);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const auto [x, y] = pins[i];
    const std::string named = fmt::format("pin {} ({}, {})", i + 1, values::str(points[i][0]), values::str(points[i][1]));
    if (x < 0 || y < 0 || x >= plate.first || y >= plate.second) {
      throw ValueError(fmt::format("{} lies outside the {}x{} picture: pins are in the picture's pixels", named,
                                   plate.first, plate.second));
    }
    if (x <= 1 && y <= 1 && (x != std::floor(x) || y != std::floor(y))) {
      throw ValueError(named + " looks like fractions of the frame: pins are in the picture's pixels");
    }
  }
}

Json pins_json(const std::vector<Pin>& pins) {
  Json out = Json::array();
  for (const Pin& pin : pins) out.push_back({pin[0], pin[1]});
  return out;
}

std::optional<Box> box_of(const Json& box) {
  if (!box.is_array() || box.size() < 4) return std::nullopt;
  return Box{values::to_float(box[0]), values::to_float(box[1]), values::to_float(box[2]), values::to_float(box[3])};
}

// The picture's (width, height); its pixels are not kept.
std::pair<int, int> plate_size(const std::string& path) {
  const cv::Mat picture = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (picture.empty()) {
    if (!stdfs::exists(path)) throw FileNotFoundError("No such file or directory: " + text::repr(path));
    throw ValueError("cannot identify image file " + text::repr(path));
  }
  return {picture.cols, picture.rows};
}

// A mask picture as 32-bit floats from 0 to 1.
at::Tensor mask_picture(const std::string& path) {
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) throw ValueError("cannot identify image file " + text::repr(path));
  return at::from_blob(grey.data, {grey.rows, grey.cols}, at::kByte).to(at::kFloat).div_(255.0);
}

cv::Mat float_mat_of(const at::Tensor& mask) {
  const at::Tensor host = mask.to(at::kFloat).contiguous();
  return cv::Mat(static_cast<int>(host.size(0)), static_cast<int>(host.size(1)), CV_32FC1, host.data_ptr()).clone();
}

// The notice for plus pins (1-based, in order) whose piece of the mask is
// no bigger than a few of their discs: the segmenter could not tell what
// lies round them from their surroundings, and kept the spot alone.
std::optional<std::string> speck_notice(const at::Tensor& mask, const Json& points, const std::vector<long long>& labels) {
  const cv::Mat plane = float_mat_of(mask) > 0.5;
  const double disc = CV_PI * std::pow(std::max(3, std::max(plane.cols, plane.rows) / 100), 2);
  cv::Mat pieces;
  cv::connectedComponents(plane, pieces, 8, CV_32S);
  const std::vector<Pin> pins = pins_of(points);
  std::vector<std::string> specks;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (i >= labels.size() || labels[i] != 1) continue;
    const cv::Point at(std::clamp(static_cast<int>(pins[i][0]), 0, plane.cols - 1),
                       std::clamp(static_cast<int>(pins[i][1]), 0, plane.rows - 1));
    const int piece = pieces.at<int>(at);
    if (piece == 0 || cv::countNonZero(pieces == piece) <= SPECK_DISCS * disc) specks.push_back(std::to_string(i + 1));
  }
  if (specks.empty()) return std::nullopt;
  const bool one = specks.size() == 1;
  return fmt::format("{} {} kept only the spot under {}: the picture round {} looks like its surroundings. Add pins "
                     "across the part, or draw a rectangle round the object.",
                     one ? "Pin" : "Pins", fmt::join(specks, ", "), one ? "it" : "them", one ? "it" : "them");
}

at::Tensor float_tensor_of(const cv::Mat& mask) {
  return at::from_blob(mask.data, {mask.rows, mask.cols}, at::kFloat).clone();
}

bool names_a_path(const std::optional<stdfs::path>& path) { return path && stdfs::exists(*path); }
bool names_a_file(const std::optional<stdfs::path>& path) { return path && stdfs::is_regular_file(*path); }

// The instance picture of `output_path`: <stem>_instNN.png in its folder.
std::string instance_path(const std::string& output_path, long long index) {
  const stdfs::path out(output_path);
  return (out.parent_path() / fmt::format("{}_inst{:02d}.png", out.stem().string(), index)).string();
}

// The timing keys in the order the reply gives them.
constexpr std::array<std::string_view, 11> TIMING_KEYS = {"model_ms",  "decode_ms", "encoder_ms", "encoder_hit",
                                                          "ctx_ms",    "text_ms",   "box_ms",     "points_ms",
                                                          "prompt_ms", "save_ms",   "server_ms"};

std::string timing_line(const Json& timings) {
  std::string line = "segment_frame_interactive TIMING";
  for (const std::string_view key : TIMING_KEYS) {
    const double value = timings.at(std::string(key)).get<double>();
    if (key == "encoder_hit") {
      line += fmt::format(" enc_hit={}", static_cast<long long>(value));
    } else {
      line += fmt::format(" {}={:.1f}", key, value);
    }
  }
  return line;
}

// A rectangle of four values or more: its first four as numbers, each axis in
// ascending order (either corner may come first). One whose corners meet on
// an axis holds no pixel to search or to cut from, and is refused.
Json ordered_box(const Json& box) {
  if (!box.is_array() || box.size() < 4) return box;
  std::array<double, 4> v{};
  for (std::size_t k = 0; k < 4; ++k) v[k] = options::number_in(box[k], "box", options::Range{});
  if (v[0] == v[2] || v[1] == v[3]) {
    throw ValueError("box " + values::str(box) + " holds no area: its corners must differ on both axes");
  }
  // The values as given, each in its ascending place.
  const std::size_t left = v[0] < v[2] ? 0 : 2, top = v[1] < v[3] ? 1 : 3;
  return Json::array({box[left], box[top], box[2 - left], box[4 - top]});
}

// The request with its output, threshold and rectangle checked, the rectangle in order.
InteractiveRequest checked(InteractiveRequest req) {
  check_mask_output_path(req.output_path, "output_path");
  check_threshold(req.threshold);
  req.box_in = ordered_box(req.box_in);
  return req;
}

// The mask context, the objects found and the notice, as each step leaves them.
struct Outcome {
  std::optional<at::Tensor> context;
  Instances instances;
  std::optional<std::string> notice;
};

// Each pin's label, after checking that the pins and the rectangle are lists:
// 1 unless the request gives exactly one label per pin.
std::vector<long long> pin_labels(const InteractiveRequest& req) {
  if (values::truthy(req.points_in) && !req.points_in.is_array()) {
    throw TypeError("points is a list of pins, not " + values::repr(req.points_in));
  }
  if (!req.box_in.is_null() && !req.box_in.is_array()) {
    throw TypeError("box is a list of four numbers, not " + values::repr(req.box_in));
  }
  const std::size_t pin_count = values::truthy(req.points_in) ? req.points_in.size() : 0;
  std::vector<long long> labels(pin_count, 1);
  if (values::truthy(req.point_labels) && req.point_labels.is_array() && req.point_labels.size() == pin_count) {
    for (std::size_t i = 0; i < pin_count; ++i) labels[i] = values::to_int(req.point_labels[i]);
  }
  return labels;
}

// Whole numbers as a JSON list, in order.
Json int_list(const std::vector<long long>& values) {
  Json out = Json::array();
  for (const long long value : values) out.push_back(value);
  return out;
}

// The head's detail level of the request, of its rectangle and of each pin;
// the rectangle and the pins take the request's unless they name their own.
struct DetailLevels {
  int request = 1;
  int box = 1;
  std::vector<int> pins;
};

DetailLevels detail_levels(const InteractiveHeadModule& ihead, const InteractiveRequest& req, std::size_t pin_count) {
  DetailLevels levels;
  levels.request = ihead.normalize_detail_level(req.detail_level);
  levels.box = values::truthy(req.box_level) ? ihead.normalize_detail_level(req.box_level) : levels.request;
  const Json& point_levels = req.point_levels;
  for (std::size_t i = 0; i < pin_count; ++i) {
    const bool given = point_levels.is_array() && point_levels.size() > i && values::truthy(point_levels[i]);
    levels.pins.push_back(given ? ihead.normalize_detail_level(point_levels[i]) : levels.request);
  }
  return levels;
}

// What the request asks for, judged from its phrase, pins and rectangle.
struct RequestKind {
  bool has_phrase = false;
  std::string phrase;
  bool has_box = false;
  bool has_plus = false;
  bool minus_alone = false;       // minus pins with no phrase, plus pin or rectangle
  bool pin_request = false;       // pins or a rectangle without a phrase
  bool phrase_with_pins = false;
  bool rect_grounding = false;    // a phrase searched in the rectangle alone, without a context
};

RequestKind request_kind(const InteractiveRequest& req, const std::vector<long long>& labels) {
  RequestKind kind;
  kind.has_phrase = values::truthy(req.text);
  kind.phrase = kind.has_phrase ? values::str(req.text) : std::string();
  kind.has_box = req.box_in.is_array() && req.box_in.size() >= 4;
  kind.has_plus = std::find(labels.begin(), labels.end(), 1) != labels.end();
  const bool has_pins = !labels.empty();
  kind.minus_alone = !kind.has_phrase && has_pins && !kind.has_plus && !kind.has_box;
  kind.pin_request = !kind.has_phrase && (has_pins || kind.has_box);
  kind.phrase_with_pins = kind.has_phrase && has_pins;
  return kind;
}

// The layer's own mask (above 127) as a context; none when nothing of it is on.
std::optional<at::Tensor> reference_context(const MaskRefineModule& refine, const std::string& path,
                                            std::pair<int, int> plate) {
  const at::Tensor reference = refine.load_mask_plate(path, {plate.first, plate.second});
  const at::Tensor inside = on_pixels(reference, 127.0);
  if (count_on(inside) > 0) return inside.to(at::kFloat);
  return std::nullopt;
}

// The plus pins as received; null without one.
Json plus_pins(const Json& points_in, const std::vector<long long>& labels) {
  Json plus = Json::array();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == 1) plus.push_back(points_in[i]);
  }
  if (plus.empty()) return nullptr;
  return plus;
}

// The crop window of the plate the model sees: for pins and the rectangle the
// head's grown box widened to its native size; for a phrase alone the planned
// window round the context and the rectangle; none for a phrase with pins.
std::optional<std::array<int, 4>> interactive_window(const InteractiveHeadModule& ihead,
                                                     const InteractiveRequest& req, const RequestKind& kind,
                                                     const std::vector<long long>& labels,
                                                     const std::optional<at::Tensor>& context,
                                                     std::pair<int, int> plate) {
  const auto [plate_w, plate_h] = plate;
  if (kind.pin_request) {
    std::vector<int> head_labels;
    for (const long long label : labels) head_labels.push_back(label == 1 ? 1 : 0);
    const std::optional<Box> grown = ihead.grown_box(box_of(req.box_in), pins_of(req.points_in), head_labels);
    const std::optional<std::array<int, 4>> planned =
        _plan_crop_window(plate_w, plate_h,
                          {.mask = context,
                           .box = json::or_null(grown),
                           .points = plus_pins(req.points_in, labels),
                           .overscan = ihead.CROP_PADDING});
    std::optional<Box> planned_box;
    if (planned) planned_box = Box{double((*planned)[0]), double((*planned)[1]), double((*planned)[2]), double((*planned)[3])};
    const std::optional<Box> wide = ihead.widen_to_native(planned_box, plate_w, plate_h);
    if (!wide) return std::nullopt;
    std::array<int, 4> window{};
    for (std::size_t k = 0; k < 4; ++k) window[k] = static_cast<int>(values::round_to_int((*wide)[k]));
    return window;
  }
  if (kind.phrase_with_pins) return std::nullopt;
  return _plan_crop_window(plate_w, plate_h,
                           {.mask = context,
                            .box = kind.rect_grounding ? Json(nullptr) : req.box_in,
                            .points = nullptr,
                            .overscan = req.crop_overscan});
}

// Where the model picture lies on the plate: the frame margin round the
// window, and the pins and rectangle moved onto the picture.
struct Placement {
  frame_margin::Margin margin;
  int x0 = 0;  // the window's corner on the plate
  int y0 = 0;
  int dx = 0;  // a plate position plus (dx, dy) is its model-picture position
  int dy = 0;
  Json points;
  Json box;
};

Placement place(const std::optional<std::array<int, 4>>& window, std::pair<int, int> plate,
                const InteractiveRequest& req, bool has_box) {
  const auto [plate_w, plate_h] = plate;
  std::optional<std::array<long long, 4>> margin_window;
  if (window) margin_window = std::array<long long, 4>{(*window)[0], (*window)[1], (*window)[2], (*window)[3]};
  Placement placement;
  placement.margin =
      frame_margin::for_window(margin_window, {plate_w, plate_h}, frame_margin::normalize(req.frame_margin));
  if (window) {
    placement.x0 = (*window)[0];
    placement.y0 = (*window)[1];
    debug(fmt::format("[CROP] window=({}, {}, {}, {}) plate=({}, {})", (*window)[0], (*window)[1], (*window)[2],
                      (*window)[3], plate_w, plate_h));
  }
  placement.dx = placement.margin.left - placement.x0;
  placement.dy = placement.margin.top - placement.y0;
  placement.points = req.points_in;
  placement.box = req.box_in;
  const int dx = placement.dx, dy = placement.dy;
  if (dx != 0 || dy != 0) {
    if (values::truthy(req.points_in)) {
      std::vector<Pin> moved = pins_of(req.points_in);
      for (Pin& pin : moved) pin = {pin[0] + dx, pin[1] + dy};
      placement.points = pins_json(moved);
    }
    if (has_box) {
      placement.box = Json::array({values::to_float(req.box_in[0]) + dx, values::to_float(req.box_in[1]) + dy,
                                   values::to_float(req.box_in[2]) + dx, values::to_float(req.box_in[3]) + dy});
    }
  }
  return placement;
}

// The context cut to the window and padded by the margin, as the model sees it.
std::optional<at::Tensor> context_on_model_picture(std::optional<at::Tensor> context,
                                                   const std::optional<std::array<int, 4>>& window,
                                                   const Placement& placement) {
  if (!context) return context;
  if (window) context = context->slice(0, placement.y0, (*window)[3]).slice(1, placement.x0, (*window)[2]).contiguous();
  if (placement.margin) context = float_tensor_of(frame_margin::pad(float_mat_of(*context), placement.margin));
  return context;
}

// Lays a mask of the model picture on the plate: the margin cut away, then a
// window's pixels put at the window's place on an empty plate.
struct PlateMapping {
  frame_margin::Margin margin;
  bool windowed = false;
  int w = 0;  // the model picture
  int h = 0;
  int out_w = 0;  // the model picture without the margin
  int out_h = 0;
  int plate_w = 0;
  int plate_h = 0;
  int x0 = 0;
  int y0 = 0;

  at::Tensor operator()(const at::Tensor& mask_in) const {
    at::Tensor mask = mask_in;
    if (margin && mask.dim() == 2 && mask.size(0) == h && mask.size(1) == w) {
      mask = mask.slice(0, margin.top, h - margin.bottom).slice(1, margin.left, w - margin.right).contiguous();
    }
    if (windowed && mask.dim() == 2 && mask.size(0) == out_h && mask.size(1) == out_w &&
        (out_h != plate_h || out_w != plate_w)) {
      at::Tensor plate = at::zeros({plate_h, plate_w}, mask.options());
      plate.slice(0, y0, y0 + out_h).slice(1, x0, x0 + out_w).copy_(mask);
      return plate;
    }
    return mask;
  }
  // The empty mask of the model picture.
  at::Tensor nothing_matched() const { return at::zeros({h, w}, at::kFloat); }
};

// The model picture's size is the encoder's, else the window's (or the
// plate's) padded by the margin.
PlateMapping plate_mapping(const models::sam3::EncoderState& state, const std::optional<std::array<int, 4>>& window,
                           const Placement& placement, std::pair<int, int> plate) {
  const auto [plate_w, plate_h] = plate;
  const auto [window_w, window_h] =
      window ? std::pair<int, int>{(*window)[2] - (*window)[0], (*window)[3] - (*window)[1]}
             : std::pair<int, int>{plate_w, plate_h};
  const auto [padded_w, padded_h] = placement.margin.padded_size(window_w, window_h);
  const frame_margin::Margin& margin = placement.margin;
  PlateMapping mapping{.margin = margin, .windowed = window.has_value(), .plate_w = plate_w, .plate_h = plate_h,
                       .x0 = placement.x0, .y0 = placement.y0};
  mapping.w = state.original_width != 0 ? static_cast<int>(state.original_width) : padded_w;
  mapping.h = state.original_height != 0 ? static_cast<int>(state.original_height) : padded_h;
  mapping.out_w = mapping.w - margin.left - margin.right;
  mapping.out_h = mapping.h - margin.top - margin.bottom;
  return mapping;
}

void log_context(const std::optional<at::Tensor>& context, const InteractiveRequest& req) {
  if (!context) return;
  const double coverage =
      static_cast<double>(count_on(on_pixels(*context, 0.5))) / std::max<double>(context->numel(), 1.0);
  debug(fmt::format("segment_frame_interactive: loaded mask context {}, shape=({}, {}), coverage={:.4f}",
                    req.mask_path             ? req.mask_path->string()
                    : req.reference_mask_path ? req.reference_mask_path->string()
                                              : "None",
                    context->size(0),
                    context->size(1), coverage));
}

std::string request_line(const InteractiveRequest& req, const RequestKind& kind, std::size_t pin_count,
                         bool has_context) {
  return "segment_frame_interactive: text=" + (kind.has_phrase ? kind.phrase : values::str(req.text)) +
         ", points=" + std::to_string(pin_count) + ", box=" + (kind.has_box ? "yes" : "no") +
         ", mask=" + (has_context ? "yes" : "no");
}

// A phrase over an existing mask: its text features join the cached state.
void join_text_features(SAM3Server& server, models::sam3::EncoderState& state, const std::string& phrase) {
  const auto& model = server.residency().processor()->model;
  if (!model || !model->backbone) {
    debug("segment_frame_interactive: no backbone.forward_text, falling back to set_text_prompt (slow path)");
    server.residency().processor()->set_text_prompt(state, phrase);
    return;
  }
  const std::shared_ptr<models::sam3::Sam3Backbone> backbone = model->backbone;
  const std::optional<TextFeatures> features =
      server._text_features(phrase, [backbone](const std::vector<std::string>& phrases, const std::string& device) {
        return std::optional<TextFeatures>(TextFeatures{backbone->forward_text(phrases, device)});
      });
  if (!features) throw TypeError("the text features of " + text::repr(phrase) + " are no map");
  for (const auto& [name, value] : features->features) state.backbone_out[name] = value;
}

// The detections whose score reaches the threshold, thinned by the head's
// suppression of overlapping masks when there are several.
std::vector<long long> scored_detections(const InteractiveHeadModule& ihead, const std::vector<at::Tensor>& planes,
                                         const at::Tensor& scores, const Json& threshold) {
  std::vector<long long> kept;
  for (std::int64_t i = 0; i < scores.size(0); ++i) {
    if (reaches(scores[i].item<double>(), threshold)) kept.push_back(i);
  }
  if (kept.size() <= 1) return kept;
  std::vector<at::Tensor> kept_planes;
  std::vector<double> kept_scores;
  for (const long long i : kept) {
    kept_planes.push_back(planes.at(static_cast<std::size_t>(i)));
    kept_scores.push_back(scores[i].item<double>());
  }
  std::vector<long long> suppressed;
  for (const std::size_t k : ihead.mask_nms(kept_planes, kept_scores, ihead.TEXT_NMS_IOU)) {
    suppressed.push_back(kept.at(k));
  }
  return suppressed;
}

// What the phrase's detection works with.
struct PhraseSearch {
  const InteractiveHeadModule& ihead;
  const RequestKind& kind;
  const Json& threshold;
  const Json& box;  // on the model picture
  const PlateMapping& to_plate;
};

// The phrase's detections become the context and the instances; with pins
// they replace any context, in a rectangle only those mostly inside it count.
void detect_phrase(SAM3Server& server, models::sam3::EncoderState& state, const PhraseSearch& search,
                   Outcome& outcome) {
  const RequestKind& kind = search.kind;
  const models::nn::TensorMap out = server.residency().processor()->set_text_prompt(state, kind.phrase);
  if (kind.phrase_with_pins) outcome.context.reset();
  if (outcome.context) return;
  const at::Tensor masks = output(out, "masks").to(at::kFloat).cpu();
  const at::Tensor scores = output(out, "scores").to(at::kDouble).cpu().reshape({-1});
  const std::int64_t found = masks.dim() > 0 ? masks.size(0) : 0;
  if (found == 0) {
    if (kind.phrase_with_pins) {
      outcome.context = search.to_plate.nothing_matched();
    } else if (kind.rect_grounding) {
      outcome.context = search.to_plate.nothing_matched();
      outcome.notice = nothing_on_frame_notice(kind.phrase);
    }
    return;
  }
  std::vector<at::Tensor> planes;
  for (std::int64_t i = 0; i < found; ++i) planes.push_back(_mask_2d(masks[i]));
  std::vector<long long> kept = scored_detections(search.ihead, planes, scores, search.threshold);
  const std::size_t above = kept.size();
  if ((kind.rect_grounding || (kind.phrase_with_pins && kind.has_box)) && !kept.empty()) {
    const std::size_t before = kept.size();
    kept = _detections_inside_roi(planes, kept, search.box);
    if (!kept.empty() && kept.size() < before) {
      outcome.notice = _rejected_notice(static_cast<long long>(before - kept.size()), static_cast<long long>(before));
    }
    debug("segment_frame_interactive: text detections=" + std::to_string(found) +
          " above_threshold=" + std::to_string(above) + " inside_roi=" + values::str(int_list(kept)));
  }
  if (!kept.empty()) {
    at::Tensor joined;
    for (const long long i : kept) {
      const at::Tensor& plane = planes.at(static_cast<std::size_t>(i));
      joined = joined.defined() ? at::maximum(joined, plane) : plane;
      outcome.instances.push_back({i, scores[i].item<double>(), plane});
    }
    outcome.context = joined;
  } else if (kind.rect_grounding) {
    outcome.context = search.to_plate.nothing_matched();
    outcome.notice = std::string(NO_MATCH_NOTICE);
  } else if (kind.phrase_with_pins) {
    outcome.context = search.to_plate.nothing_matched();
  }
}

// The phrase's part of the request; pins and the rectangle alone go to the head.
void apply_phrase(SAM3Server& server, models::sam3::EncoderState& state, const PhraseSearch& search,
                  Outcome& outcome) {
  const RequestKind& kind = search.kind;
  if (kind.pin_request || !kind.has_phrase) return;
  if (kind.has_box && !kind.phrase_with_pins && outcome.context) {
    join_text_features(server, state, kind.phrase);
  } else {
    detect_phrase(server, state, search, outcome);
  }
}

// What the head decodes from the pins and the rectangle.
struct HeadInputs {
  const HeadModules& modules;
  const RequestKind& kind;
  const std::vector<long long>& labels;
  const DetailLevels& levels;
  const Placement& placement;
  const PlateMapping& to_plate;
  const Json& search_box;  // on the plate
};

// The head's answer to pins and the rectangle, or the pins' edit of the
// phrase's mask, as the context and instances; its notice unless one is set.
void head_answer(SAM3Server& server, const models::sam3::EncoderState& state, const HeadInputs& in,
                 Outcome& outcome) {
  const std::shared_ptr<InteractiveHead> head = server._interactive_head();
  const auto found = state.more.find(std::string(INTERACTIVE_FEATURES));
  const models::nn::TensorMap* features = found == state.more.end() ? nullptr : &found->second;
  const std::vector<Pin> model_pins = pins_of(in.placement.points);
  const std::pair<int, int> size{in.to_plate.w, in.to_plate.h};
  Answer answer;
  if (in.kind.pin_request) {
    std::vector<Pin> plate_pins;
    for (const Pin& pin : model_pins) plate_pins.push_back({pin[0] - in.placement.dx, pin[1] - in.placement.dy});
    answer = _interactive_answer(in.modules, {.head = head,
                                              .features = features,
                                              .size = size,
                                              .points = model_pins,
                                              .labels = in.labels,
                                              .box = box_of(in.placement.box),
                                              .context = outcome.context,
                                              .detail_level = in.levels.request,
                                              .to_plate = in.to_plate,
                                              .shift = {in.placement.dx, in.placement.dy},
                                              .plate_points = plate_pins,
                                              .search_box_plate = box_of(in.search_box),
                                              .point_levels = in.levels.pins,
                                              .box_level = in.levels.box});
  } else {
    answer = _edit_with_pins(in.modules, {.head = head,
                                          .features = features,
                                          .size = size,
                                          .base = outcome.context,
                                          .instance_masks = outcome.instances,
                                          .points = model_pins,
                                          .labels = in.labels,
                                          .detail_level = in.levels.request,
                                          .point_levels = in.levels.pins});
  }
  outcome.context = answer.mask;
  outcome.instances = answer.instances;
  if (answer.notice && !answer.notice->empty() && !outcome.notice) outcome.notice = answer.notice;
}

// A correction keeps the layer's own object only: the instance its reference
// mask overlaps most, or nothing with the notice saying why.
void keep_layers_object(const MaskRefineModule& refine, const InteractiveRequest& req, std::pair<int, int> plate,
                        const PlateMapping& to_plate, Outcome& outcome) {
  std::optional<at::Tensor> reference;
  if (names_a_file(req.reference_mask_path)) {
    reference = refine.load_mask_plate(req.reference_mask_path->string(), {plate.first, plate.second});
  }
  std::vector<at::Tensor> plate_masks;
  Json indexes = Json::array();
  for (const Instance& instance : outcome.instances) {
    plate_masks.push_back(to_plate(instance.mask));
    indexes.push_back(instance.index);
  }
  const auto [chosen, answered] = _pick_the_layers_object(plate_masks, reference);
  debug("segment_frame_interactive: correction kept " +
        (chosen ? std::to_string(outcome.instances[*chosen].index) : std::string("None")) + " of " +
        values::str(indexes) + " (reference=" + (reference ? "yes" : "no") + ")");
  if (!chosen) {
    outcome.context = to_plate.nothing_matched();
    outcome.instances.clear();
    outcome.notice = answered;
  } else {
    const Instance kept = outcome.instances[*chosen];
    outcome.context = kept.mask;
    outcome.instances = {kept};
  }
}

// Writes the answer on the plate and, when asked, one picture per instance;
// the instances written.
Json write_masks(const at::Tensor& final_mask, const InteractiveRequest& req, const Instances& instances,
                 const PlateMapping& to_plate) {
  make_parent(req.output_path.parent_path());
  save_binary_mask(final_mask, req.output_path.string());
  Json written = Json::array();
  if (!req.want_instances) return written;
  for (const Instance& instance : instances) {
    const std::string path = instance_path(req.output_path.string(), instance.index);
    save_binary_mask(to_plate(instance.mask), path);
    written.push_back({{"index", instance.index}, {"score", instance.score}, {"mask_path", path}});
  }
  return written;
}

}  // namespace

void SAM3Server::handle_segment_frame_interactive(const Json& req_id, const InteractiveRequest& request) {
  const InteractiveRequest req = checked(request);
  Json timings = Json::object();

  const Clock::time_point request_clock = Clock::now();
  residency_.ensure_model("image_text");
  timings["model_ms"] = ms_since(request_clock);
  _respond(protocol::progress(req_id, 0, 1, app::twk_text::tr("Interactive segmentation...")));

  Clock::time_point phase = Clock::now();
  const std::string image_path = req.image_path.string();
  const std::pair<int, int> plate = plate_size(image_path);
  Outcome outcome;
  if (names_a_path(req.mask_path)) outcome.context = mask_picture(req.mask_path->string());
  timings["decode_ms"] = ms_since(phase);

  const std::vector<long long> labels = pin_labels(req);
  check_pins_on(req.points_in, plate);
  const models::sam3::Package& package = sam3_package(outside_.component_lookup);
  const HeadModules modules{package.sam3_interactive_head, package.sam3_mask_refine};
  const DetailLevels levels = detail_levels(*modules.ihead, req, labels.size());
  RequestKind kind = request_kind(req, labels);
  if (kind.minus_alone && !outcome.context && req.correction && names_a_file(req.reference_mask_path)) {
    outcome.context = reference_context(*modules.refine, req.reference_mask_path->string(), plate);
  }
  Json search_box = kind.has_box ? json::or_null(box_of(req.box_in)) : Json(nullptr);
  if (kind.has_box && !kind.pin_request && _positives_outside_roi(req.box_in, req.points_in, int_list(labels))) {
    outcome.notice = std::string(PIN_OUTSIDE_NOTICE);
    debug("segment_frame_interactive: positive pin outside the rectangle " + values::str(req.box_in) +
          "; the rectangle stands as drawn");
  }
  kind.rect_grounding = kind.has_box && kind.has_phrase && labels.empty() && !outcome.context;

  const std::optional<std::array<int, 4>> window =
      interactive_window(*modules.ihead, req, kind, labels, outcome.context, plate);
  const Placement placement = place(window, plate, req, kind.has_box);
  outcome.context = context_on_model_picture(outcome.context, window, placement);

  // The encoding comes from the cache when it holds it.
  _apply_confidence_threshold(req.threshold);
  phase = Clock::now();
  const std::optional<CropBox> crop = window ? std::optional<CropBox>(*window) : std::nullopt;
  const std::shared_ptr<models::sam3::EncoderState> state =
      _get_encoder_state(image_path, {.cache_key = "iv:" + image_path,
                                      .margin = placement.margin,
                                      .crop = crop,
                                      .want_interactive = kind.pin_request || kind.phrase_with_pins});
  residency_.processor()->reset_all_prompts(*state);
  phase_sync();
  timings["encoder_ms"] = ms_since(phase);
  timings["encoder_hit"] = caches_.last_encoder_hit() ? 1.0 : 0.0;
  const PlateMapping to_plate = plate_mapping(*state, window, placement, plate);

  phase = Clock::now();
  log_context(outcome.context, req);
  timings["ctx_ms"] = ms_since(phase);
  debug(request_line(req, kind, labels.size(), outcome.context.has_value()));

  const Clock::time_point prompt_clock = Clock::now();
  {
    const models::runtime::tensors::Autocast autocast(device_type(), at::kBFloat16);
    phase = Clock::now();
    apply_phrase(*this, *state, {*modules.ihead, kind, req.threshold, placement.box, to_plate}, outcome);
    phase_sync();
    timings["text_ms"] = ms_since(phase);
    phase = Clock::now();
    phase_sync();
    timings["box_ms"] = ms_since(phase);
    phase = Clock::now();
  }
  phase_sync();
  timings["points_ms"] = ms_since(phase);

  if (kind.pin_request || kind.phrase_with_pins) {
    head_answer(*this, *state, {modules, kind, labels, levels, placement, to_plate, search_box}, outcome);
  }
  if (req.correction && !kind.has_box && !outcome.instances.empty() && !kind.has_plus) {
    keep_layers_object(*modules.refine, req, plate, to_plate, outcome);
  }

  const at::Tensor final_mask =
      outcome.context ? to_plate(*outcome.context) : at::zeros({plate.second, plate.first}, at::kFloat);
  if (!outcome.notice && kind.pin_request) outcome.notice = speck_notice(final_mask, req.points_in, labels);
  timings["prompt_ms"] = ms_since(prompt_clock);
  phase = Clock::now();
  Json written = write_masks(final_mask, req, outcome.instances, to_plate);
  timings["save_ms"] = ms_since(phase);
  timings["server_ms"] = ms_since(request_clock);

  debug(timing_line(timings));
  _respond(protocol::response(req_id, true,
                              {{"mask_path", req.output_path.string()},
                               {"instances", std::move(written)},
                               {"search_box", std::move(search_box)},
                               {"notice", outcome.notice ? Json(*outcome.notice) : Json(nullptr)},
                               {"objects", static_cast<long long>(outcome.instances.size())},
                               {"timings_ms", std::move(timings)}}));
}

}  // namespace twk::sam3_host
