// segment_frame_interactive: one frame segmented from the operator's pins, a
// search rectangle, a phrase, an earlier mask and, for a correction, the
// layer's own mask; written as one mask picture of the plate and, when asked,
// one picture per object.

#include <ATen/ATen.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/protocol.hpp"
#include "app/image/frame_margin.hpp"
#include "app/sam3_prompt_plan.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/py_text.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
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

at::Tensor float_tensor_of(const cv::Mat& mask) {
  return at::from_blob(mask.data, {mask.rows, mask.cols}, at::kFloat).clone();
}

bool names_a_path(const std::optional<std::string>& path) { return path && stdfs::exists(*path); }
bool names_a_file(const std::optional<std::string>& path) { return path && stdfs::is_regular_file(*path); }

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

}  // namespace

void SAM3Server::handle_segment_frame_interactive(const Json& req_id, const Json& params) {
  // Parameters: a missing required one fails before any model work.
  const std::string& image_path = required_path(params, "image_path");
  const Json points_in = params.value("points", Json(nullptr));
  const Json point_labels = params.value("point_labels", Json(nullptr));
  const Json box_in = params.value("box", Json(nullptr));
  const Json text = params.value("text", Json(nullptr));
  const Json threshold = params.value("threshold", Json(app::sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD));
  const bool want_instances = values::truthy(params.value("want_instances", Json(false)));
  const bool correction = values::truthy(params.value("correction", Json(false)));
  const std::optional<std::string> reference_mask_path = optional_path(params, "reference_mask_path");
  const std::string& output_path = mask_output_path(params, "output_path");
  const std::optional<std::string> mask_path = optional_path(params, "mask_path");
  const std::string cache_key = "iv:" + image_path;
  Json timings = Json::object();

  // The image model, then the one progress message.
  const Clock::time_point request_clock = Clock::now();
  _ensure_model("image_text");
  timings["model_ms"] = ms_since(request_clock);
  _respond(req_id, {{protocol::TYPE, protocol::PROGRESS},
                    {protocol::CURRENT, 0},
                    {protocol::TOTAL, 1},
                    {protocol::MESSAGE, app::twk_text::tr("Interactive segmentation...")}});

  // The plate's size and the mask context.
  Clock::time_point phase = Clock::now();
  const auto [plate_w, plate_h] = plate_size(image_path);
  std::optional<at::Tensor> context;
  Instances instances;
  std::optional<std::string> notice;
  if (names_a_path(mask_path)) context = mask_picture(*mask_path);
  timings["decode_ms"] = ms_since(phase);

  // Labels, the head module and the detail levels.
  if (values::truthy(points_in) && !points_in.is_array()) {
    throw TypeError("points is a list of pins, not " + values::repr(points_in));
  }
  if (!box_in.is_null() && !box_in.is_array()) {
    throw TypeError("box is a list of four numbers, not " + values::repr(box_in));
  }
  const std::size_t pin_count = values::truthy(points_in) ? points_in.size() : 0;
  std::vector<long long> labels(pin_count, 1);
  if (values::truthy(point_labels) && point_labels.is_array() && point_labels.size() == pin_count) {
    for (std::size_t i = 0; i < pin_count; ++i) labels[i] = values::to_int(point_labels[i]);
  }
  Json labels_json = Json::array();
  for (const long long label : labels) labels_json.push_back(label);
  const models::sam3::Package& package = sam3_package(outside_.component_lookup);
  const HeadModules modules{package.sam3_interactive_head, package.sam3_mask_refine};
  const InteractiveHeadModule& ihead = *modules.ihead;
  const int detail_level = ihead.normalize_detail_level(params.value("detail_level", Json(nullptr)));
  const Json box_level_in = params.value("box_level", Json(nullptr));
  const int box_level = values::truthy(box_level_in) ? ihead.normalize_detail_level(box_level_in) : detail_level;
  const Json point_levels_in = params.value("point_levels", Json(nullptr));
  std::vector<int> point_levels;
  for (std::size_t i = 0; i < pin_count; ++i) {
    const bool given = point_levels_in.is_array() && point_levels_in.size() > i && values::truthy(point_levels_in[i]);
    point_levels.push_back(given ? ihead.normalize_detail_level(point_levels_in[i]) : detail_level);
  }

  const bool has_phrase = values::truthy(text);
  const std::string phrase = has_phrase ? text_of(text) : std::string();
  const bool has_box = box_in.is_array() && box_in.size() >= 4;
  const bool has_plus = std::find(labels.begin(), labels.end(), 1) != labels.end();
  const bool minus_alone = !has_phrase && pin_count > 0 && !has_plus && !has_box;

  // The layer's own mask as the context of minus pins alone.
  if (minus_alone && !context && correction && names_a_file(reference_mask_path)) {
    const at::Tensor reference =
        package.sam3_mask_refine->load_mask_plate(*reference_mask_path, {plate_w, plate_h});
    const at::Tensor inside = on_pixels(reference, 127.0);
    if (count_on(inside) > 0) context = inside.to(at::kFloat);
  }

  // The kind of request.
  const bool pin_request = !has_phrase && (pin_count > 0 || has_box);
  const bool phrase_with_pins = has_phrase && pin_count > 0;
  Json search_box = nullptr;
  if (has_box) search_box = box_json(box_of(box_in));
  if (has_box && !pin_request && _positives_outside_roi(box_in, points_in, labels_json)) {
    notice = std::string(PIN_OUTSIDE_NOTICE);
    debug("segment_frame_interactive: positive pin outside the rectangle " + py_str(box_in) +
          "; the rectangle stands as drawn");
  }
  const bool rect_grounding = has_box && has_phrase && pin_count == 0 && !context;

  // The plus pins as received.
  Json plus = Json::array();
  for (std::size_t i = 0; i < pin_count; ++i) {
    if (labels[i] == 1) plus.push_back(points_in[i]);
  }
  if (plus.empty()) plus = nullptr;

  // The crop window.
  std::optional<std::array<int, 4>> window;
  if (pin_request) {
    std::vector<int> head_labels;
    for (const long long label : labels) head_labels.push_back(label == 1 ? 1 : 0);
    const std::optional<Box> grown = ihead.grown_box(box_of(box_in), pins_of(points_in), head_labels);
    const std::optional<std::array<int, 4>> planned = _plan_crop_window(
        plate_w, plate_h, {.mask = context, .box = box_json(grown), .points = plus, .overscan = ihead.CROP_PADDING});
    std::optional<Box> planned_box;
    if (planned) planned_box = Box{double((*planned)[0]), double((*planned)[1]), double((*planned)[2]), double((*planned)[3])};
    if (const std::optional<Box> wide = ihead.widen_to_native(planned_box, plate_w, plate_h)) {
      window = std::array<int, 4>{};
      for (std::size_t k = 0; k < 4; ++k) (*window)[k] = static_cast<int>(values::round_to_int((*wide)[k]));
    }
  } else if (!phrase_with_pins) {
    window = _plan_crop_window(plate_w, plate_h,
                               {.mask = context,
                                .box = rect_grounding ? Json(nullptr) : box_in,
                                .points = nullptr,
                                .overscan = params.value("crop_overscan", Json(nullptr))});
  }

  // Margin, shift, and the marks on the model picture.
  std::optional<std::array<long long, 4>> margin_window;
  if (window) margin_window = std::array<long long, 4>{(*window)[0], (*window)[1], (*window)[2], (*window)[3]};
  const frame_margin::Margin margin = frame_margin::for_window(
      margin_window, {plate_w, plate_h}, frame_margin::normalize(params.value("frame_margin", Json(nullptr))));
  const int x0 = window ? (*window)[0] : 0, y0 = window ? (*window)[1] : 0;
  if (window) {
    debug(fmt::format("[CROP] window=({}, {}, {}, {}) plate=({}, {})", (*window)[0], (*window)[1], (*window)[2],
                      (*window)[3], plate_w, plate_h));
    if (context) context = context->slice(0, y0, (*window)[3]).slice(1, x0, (*window)[2]).contiguous();
  }
  const int dx = margin.left - x0, dy = margin.top - y0;
  Json points = points_in;
  Json box = box_in;
  if (dx != 0 || dy != 0) {
    if (values::truthy(points_in)) {
      std::vector<Pin> moved = pins_of(points_in);
      for (Pin& pin : moved) pin = {pin[0] + dx, pin[1] + dy};
      points = pins_json(moved);
    }
    if (has_box) {
      box = Json::array({values::to_float(box_in[0]) + dx, values::to_float(box_in[1]) + dy,
                         values::to_float(box_in[2]) + dx, values::to_float(box_in[3]) + dy});
    }
  }
  if (margin && context) context = float_tensor_of(frame_margin::pad(float_mat_of(*context), margin));

  // The threshold, then the encoding (from the cache when it holds it).
  _apply_confidence_threshold(threshold);
  phase = Clock::now();
  const std::optional<CropBox> crop = window ? std::optional<CropBox>(*window) : std::nullopt;
  const std::shared_ptr<models::sam3::EncoderState> state = _get_encoder_state(
      image_path,
      {.cache_key = cache_key, .margin = margin, .crop = crop, .want_interactive = pin_request || phrase_with_pins});
  processor->reset_all_prompts(*state);
  phase_sync();
  timings["encoder_ms"] = ms_since(phase);
  timings["encoder_hit"] = _last_encoder_cache_hit ? 1.0 : 0.0;

  // The model picture's size.
  const auto [window_w, window_h] =
      window ? std::pair<int, int>{(*window)[2] - (*window)[0], (*window)[3] - (*window)[1]}
             : std::pair<int, int>{plate_w, plate_h};
  const auto [padded_w, padded_h] = margin.padded_size(window_w, window_h);
  const int w = state->original_width != 0 ? static_cast<int>(state->original_width) : padded_w;
  const int h = state->original_height != 0 ? static_cast<int>(state->original_height) : padded_h;
  const int out_w = w - margin.left - margin.right, out_h = h - margin.top - margin.bottom;
  const auto nothing_matched = [&] { return at::zeros({h, w}, at::kFloat); };
  const ToPlate to_plate = [&](const at::Tensor& mask_in) {
    at::Tensor mask = mask_in;
    if (margin && mask.dim() == 2 && mask.size(0) == h && mask.size(1) == w) {
      mask = mask.slice(0, margin.top, h - margin.bottom).slice(1, margin.left, w - margin.right).contiguous();
    }
    if (window && mask.dim() == 2 && mask.size(0) == out_h && mask.size(1) == out_w &&
        (out_h != plate_h || out_w != plate_w)) {
      at::Tensor plate = at::zeros({plate_h, plate_w}, mask.options());
      plate.slice(0, y0, y0 + out_h).slice(1, x0, x0 + out_w).copy_(mask);
      return plate;
    }
    return mask;
  };

  // What the request brings, logged.
  phase = Clock::now();
  if (context) {
    const double coverage =
        static_cast<double>(count_on(on_pixels(*context, 0.5))) / std::max<double>(context->numel(), 1.0);
    debug(fmt::format("segment_frame_interactive: loaded mask context {}, shape=({}, {}), coverage={:.4f}",
                      mask_path ? *mask_path : reference_mask_path.value_or("None"),
                      context->size(0), context->size(1), coverage));
  }
  timings["ctx_ms"] = ms_since(phase);
  debug("segment_frame_interactive: text=" + (has_phrase ? phrase : py_str(text)) +
        ", points=" + std::to_string(pin_count) + ", box=" + (has_box ? "yes" : "no") +
        ", mask=" + (context ? "yes" : "no"));

  // The phrase.
  const Clock::time_point prompt_clock = Clock::now();
  {
    const models::runtime::tensors::Autocast autocast(device_type(), at::kBFloat16);
    phase = Clock::now();
    if (pin_request || !has_phrase) {
      // Pins and the rectangle alone go to the head below.
    } else if (has_box && pin_count == 0 && context) {
      // A phrase over an existing mask: its text features join the cached state.
      const auto& model = processor->model;
      if (model && model->backbone) {
        const std::shared_ptr<models::sam3::Sam3Backbone> backbone = model->backbone;
        const std::optional<TextFeatures> features =
            _text_features(phrase, [backbone](const std::vector<std::string>& phrases, const std::string& device) {
              return std::optional<TextFeatures>(TextFeatures{backbone->forward_text(phrases, device)});
            });
        if (!features) throw TypeError("the text features of " + text::repr(phrase) + " are no map");
        for (const auto& [name, value] : features->features) state->backbone_out[name] = value;
      } else {
        debug("segment_frame_interactive: no backbone.forward_text, falling back to set_text_prompt (slow path)");
        processor->set_text_prompt(*state, phrase);
      }
    } else {
      const models::nn::TensorMap out = processor->set_text_prompt(*state, phrase);
      if (phrase_with_pins) context.reset();
      if (!context) {
        const at::Tensor masks = output(out, "masks").to(at::kFloat).cpu();
        const at::Tensor scores = output(out, "scores").to(at::kDouble).cpu().reshape({-1});
        const std::int64_t found = masks.dim() > 0 ? masks.size(0) : 0;
        if (found > 0) {
          std::vector<at::Tensor> planes;
          for (std::int64_t i = 0; i < found; ++i) planes.push_back(_mask_2d(masks[i]));
          std::vector<long long> kept;
          for (std::int64_t i = 0; i < scores.size(0); ++i) {
            if (reaches(scores[i].item<double>(), threshold)) kept.push_back(i);
          }
          const std::size_t above = kept.size();
          if (kept.size() > 1) {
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
            kept = std::move(suppressed);
          }
          if ((rect_grounding || (phrase_with_pins && has_box)) && !kept.empty()) {
            const std::size_t before = kept.size();
            kept = _detections_inside_roi(planes, kept, box);
            if (!kept.empty() && kept.size() < before) {
              notice = _rejected_notice(static_cast<long long>(before - kept.size()), static_cast<long long>(before));
            }
            Json inside = Json::array();
            for (const long long i : kept) inside.push_back(i);
            debug("segment_frame_interactive: text detections=" + std::to_string(found) +
                  " above_threshold=" + std::to_string(above) + " inside_roi=" + py_str(inside));
          }
          if (!kept.empty()) {
            at::Tensor joined;
            for (const long long i : kept) {
              const at::Tensor& plane = planes.at(static_cast<std::size_t>(i));
              joined = joined.defined() ? at::maximum(joined, plane) : plane;
              instances.push_back({i, scores[i].item<double>(), plane});
            }
            context = joined;
          } else if (rect_grounding) {
            context = nothing_matched();
            notice = std::string(NO_MATCH_NOTICE);
          } else if (phrase_with_pins) {
            context = nothing_matched();
          }
        } else if (phrase_with_pins) {
          context = nothing_matched();
        } else if (rect_grounding) {
          context = nothing_matched();
          notice = nothing_on_frame_notice(phrase);
        }
      }
    }
    phase_sync();
    timings["text_ms"] = ms_since(phase);
    phase = Clock::now();
    phase_sync();
    timings["box_ms"] = ms_since(phase);
    phase = Clock::now();
  }
  phase_sync();
  timings["points_ms"] = ms_since(phase);

  // The head's answer to pins and the rectangle.
  if (pin_request || phrase_with_pins) {
    const std::shared_ptr<InteractiveHead> head = _interactive_head();
    const auto found = state->more.find(std::string(INTERACTIVE_FEATURES));
    const models::nn::TensorMap* features = found == state->more.end() ? nullptr : &found->second;
    const std::vector<Pin> model_pins = pins_of(points);
    std::vector<Pin> plate_pins;
    for (const Pin& pin : model_pins) plate_pins.push_back({pin[0] - dx, pin[1] - dy});
    Answer answer;
    if (pin_request) {
      answer = _interactive_answer(modules, {.head = head,
                                             .features = features,
                                             .size = {w, h},
                                             .points = model_pins,
                                             .labels = labels,
                                             .box = box_of(box),
                                             .context = context,
                                             .detail_level = detail_level,
                                             .to_plate = to_plate,
                                             .shift = {dx, dy},
                                             .plate_points = plate_pins,
                                             .search_box_plate = box_of(search_box),
                                             .point_levels = point_levels,
                                             .box_level = box_level});
    } else {
      answer = _edit_with_pins(modules, {.head = head,
                                         .features = features,
                                         .size = {w, h},
                                         .base = context,
                                         .instance_masks = instances,
                                         .points = model_pins,
                                         .labels = labels,
                                         .detail_level = detail_level,
                                         .point_levels = point_levels});
    }
    context = answer.mask;
    instances = answer.instances;
    if (answer.notice && !answer.notice->empty() && !notice) notice = answer.notice;
  }

  // A correction keeps the layer's own object only.
  if (correction && !has_box && !instances.empty() && !has_plus) {
    std::optional<at::Tensor> reference;
    if (names_a_file(reference_mask_path)) {
      reference = package.sam3_mask_refine->load_mask_plate(*reference_mask_path, {plate_w, plate_h});
    }
    std::vector<at::Tensor> plate_masks;
    Json indexes = Json::array();
    for (const Instance& instance : instances) {
      plate_masks.push_back(to_plate(instance.mask));
      indexes.push_back(instance.index);
    }
    const auto [chosen, answered] = _pick_the_layers_object(plate_masks, reference);
    debug("segment_frame_interactive: correction kept " +
          (chosen ? std::to_string(instances[*chosen].index) : std::string("None")) + " of " + py_str(indexes) +
          " (reference=" + (reference ? "yes" : "no") + ")");
    if (!chosen) {
      context = nothing_matched();
      instances.clear();
      notice = answered;
    } else {
      const Instance kept = instances[*chosen];
      context = kept.mask;
      instances = {kept};
    }
  }

  // The answer on the plate, written with its instances.
  const at::Tensor final_mask = context ? to_plate(*context) : at::zeros({plate_h, plate_w}, at::kFloat);
  timings["prompt_ms"] = ms_since(prompt_clock);
  phase = Clock::now();
  make_parent(stdfs::path(output_path).parent_path());
  save_binary_mask(final_mask, output_path);
  Json written = Json::array();
  if (want_instances) {
    for (const Instance& instance : instances) {
      const std::string path = instance_path(output_path, instance.index);
      save_binary_mask(to_plate(instance.mask), path);
      written.push_back({{"index", instance.index}, {"score", instance.score}, {"mask_path", path}});
    }
  }
  timings["save_ms"] = ms_since(phase);
  timings["server_ms"] = ms_since(request_clock);

  // The timings, then the reply.
  debug(timing_line(timings));
  _respond(req_id, {{protocol::TYPE, protocol::RESPONSE},
                    {protocol::SUCCESS, true},
                    {protocol::DATA,
                     {{"mask_path", output_path},
                      {"instances", std::move(written)},
                      {"search_box", std::move(search_box)},
                      {"notice", notice ? Json(*notice) : Json(nullptr)},
                      {"objects", static_cast<long long>(instances.size())},
                      {"timings_ms", std::move(timings)}}}});
}

}  // namespace twk::sam3_host
