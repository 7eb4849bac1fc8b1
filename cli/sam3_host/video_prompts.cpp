// add_prompt: a phrase, several phrases, pins or a mask picture for one object
// on one frame of the open video session, registered with the tracker, a
// phrase's detection promoted to the object's mask, and the object's mask.

#include <ATen/ATen.h>

#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "cli/sam3_host/crop_windows.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/options.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace sam3 = models::sam3;
namespace stdfs = std::filesystem;
using app::engine_host::messages::sam3::ADD_PROMPT_REQUEST;
using app::engine_host::messages::sam3::AddPromptRequest;

// An absent path stays absent, while an empty path becomes an empty string; callers rely on the
// difference to tell "not asked for" from "given".
std::optional<std::string> as_text(const std::optional<stdfs::path>& path) {
  return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

// Compared with the sum of a mask's values, which is a pixel count only when the values are 0 and
// 1. In a soft mask, 128 pixels of grey 128 sum to about 64.25 and pass. Exactly 64 passes too,
// since the tests use a strict less-than.
constexpr double MIN_FOREGROUND = 64.0;
constexpr std::string_view TEXT_PLACEHOLDER = "<text placeholder>";
constexpr std::string_view ONE_MASK_HINT =
    "Likely SAM3 1-mask-per-obj limit. Backend should send only one mask_path per layer.";
// Starts with a closing bracket because the log lines that end with it have opened one before
// "obj_id=".
constexpr std::string_view NOT_RETRYING = "). NOT retrying \u2014 remove_object would wipe obj_id globally.";

// A bare file name has no parent and needs no folder. Failure is read from the error code alone:
// create_directories also returns false for a folder that already exists, which is fine here.
void make_parent(const std::string& path) {
  const stdfs::path folder = stdfs::path(path).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("cannot create the folder " + folder.string() + ": " + ec.message(), ec);
}

// A 2-D float tensor as a host array of its own.
cv::Mat float_mat(const at::Tensor& plane) {
  // The matrix below reads the memory as packed rows of 32-bit floats on the host, so device, type
  // and layout are all settled first.
  const at::Tensor cpu = models::runtime::tensors::to_device(plane, "cpu").to(at::kFloat).contiguous();
  // The matrix header only borrows the tensor's memory, which may be freed when this function
  // returns; the clone gives the result its own pixels.
  return cv::Mat(static_cast<int>(cpu.size(0)), static_cast<int>(cpu.size(1)), CV_32F, cpu.data_ptr()).clone();
}

// A mask of shape {1, 1, H, W} comes out as {H, W}. A leading axis of another size, such as {3, H,
// W}, throws instead of silently picking one of the masks. Tensors of two axes or fewer pass
// through unchanged.
at::Tensor leading_axes_removed(at::Tensor mask) {
  while (mask.dim() > 2) {
    if (mask.size(0) != 1) {
      throw ValueError(fmt::format("cannot remove a leading axis of size {} from a mask", mask.size(0)));
    }
    mask = mask.squeeze(0);
  }
  return mask;
}

// The mask stack's position of `obj_id`; none when it is not among the ids.
std::optional<std::int64_t> position_of(const sam3::FrameOutputs& outputs, long long obj_id) {
  // Ids and masks run in parallel: with ids {4, 7}, object 7 has its mask at position 1 of the
  // stack.
  const auto found = std::find(outputs.out_obj_ids.begin(), outputs.out_obj_ids.end(), obj_id);
  if (found == outputs.out_obj_ids.end()) return std::nullopt;
  return found - outputs.out_obj_ids.begin();
}

// Accepts null, and treats a stack of zero masks as no masks. The order of the tests matters: an
// undefined tensor has no sizes to ask for, and size(0) throws on a tensor without axes.
bool has_masks(const sam3::FrameOutputs* outputs) {
  return outputs != nullptr && outputs->out_binary_masks.defined() && outputs->out_binary_masks.dim() > 0 &&
         outputs->out_binary_masks.size(0) > 0;
}

// The session's own device wins over the model's. The fallback is evaluated even when the session
// names a device, so a video predictor must be loaded before this is called.
std::string device_for(const SAM3Server& server, const sam3::InferenceState& state) {
  return state.device.value_or(server.residency().video_predictor()->model->device());
}

// Makes a 2-D float mask the object's conditioning on the frame.
void register_mask(SAM3Server& server, sam3::InferenceState& state, const Json& frame_index, long long obj_id,
                   const cv::Mat& mask) {
  const std::string device = device_for(server, state);
  // from_blob takes the rows as packed without gaps; a matrix that is a view into a larger one is
  // copied first to make that true.
  const cv::Mat values = mask.isContinuous() ? mask : mask.clone();
  // The inner clone detaches the tensor from the matrix's memory, so what the tracker receives
  // does not depend on how long the caller keeps its mask.
  const at::Tensor tensor = models::runtime::tensors::to_device(
      at::from_blob(values.data, {values.rows, values.cols}, at::kFloat).clone(), device);
  server.residency().video_predictor()->model->add_sam2_new_mask(state, values::to_int(frame_index), obj_id,
                                                                 leading_axes_removed(tensor));
}

// Called after a mask has been registered, so that the phrase no longer stands beside the mask in
// the session. Callers catch what it throws and only log it, because the registration has already
// succeeded by then.
void clear_phrase(sam3::InferenceState& state) {
  state.text_prompt.reset();
  if (state.input_batch) {
    // Slot 0 is overwritten, not appended, so the list must already hold an entry. The session's
    // phrase has been reset by the time this throws.
    if (state.input_batch->find_text_batch.empty()) throw IndexError("list assignment index out of range");
    state.input_batch->find_text_batch[0] = std::string(TEXT_PLACEHOLDER);
  }
}

// cv::sum gives one total per channel; masks here have a single channel, so the first is the whole
// sum.
double sum_of(const cv::Mat& mask) { return cv::sum(mask)[0]; }

// No outputs are reported as an empty list, which keeps the field an array in logs and answers.
Json ids_of(const sam3::FrameOutputs* outputs) {
  return outputs == nullptr ? Json::array() : Json(outputs->out_obj_ids);
}

// A picture as 8-bit grey by the image library's usual conversion.
cv::Mat grey_picture(const std::string& path) {
  // Keeps the stored depth and channels, so the steps below decide how 16-bit and alpha pictures
  // are reduced.
  cv::Mat picture = cv::imread(path, cv::IMREAD_UNCHANGED);
  // imread reports an unreadable file by an empty matrix, not by an exception.
  if (picture.empty()) throw ValueError("cannot identify image file " + path);
  // 65535 / 257 is exactly 255, so the full 16-bit range lands on the full 8-bit range.
  if (picture.depth() == CV_16U) picture.convertTo(picture, CV_8U, 1.0 / 257.0);
  if (picture.depth() != CV_8U) picture.convertTo(picture, CV_8U);
  if (picture.channels() == 3) cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
  // The alpha channel is dropped, not blended in. A picture converted by the line above has one
  // channel by now and skips this.
  if (picture.channels() == 4) cv::cvtColor(picture, picture, cv::COLOR_BGRA2GRAY);
  return picture;
}

}  // namespace

// Chooses in a fixed order: the object's own mask, then the union of the stack if `union_all` is
// set and there are several masks, then the single largest mask. The result may therefore belong
// to another id; a caller that needs a strict match uses position_of, as _save_obj_mask does.
std::optional<cv::Mat> SAM3Server::_extract_obj_mask_np(const sam3::FrameOutputs* outputs, long long obj_id,
                                                        bool union_all) const {
  if (!has_masks(outputs)) return std::nullopt;
  const at::Tensor stack = models::runtime::tensors::to_device(outputs->out_binary_masks, "cpu").to(at::kFloat);
  at::Tensor mask;
  if (const std::optional<std::int64_t> at = position_of(*outputs, obj_id)) {
    mask = stack[*at];
  } else if (union_all && stack.size(0) > 1) {
    // The elementwise maximum along the stack axis is the union: a pixel set in one of the masks
    // is set in the result.
    mask = std::get<0>(mask_stack(stack).max(0));
  } else {
    // Each mask is flattened and summed; with sums of 120, 900 and 40 the mask at position 1 is
    // taken.
    mask = stack[stack.flatten(1).sum(1).argmax().item<std::int64_t>()];
  }
  return float_mat(leading_axes_removed(mask));
}

// Returns {saved, detected}. An id missing from the outputs gives {false, false} with a warning
// and never falls back to another object's mask. A mask found without an output path gives {false,
// true}.
std::pair<bool, bool> SAM3Server::_save_obj_mask(const sam3::FrameOutputs* outputs, long long obj_id,
                                                 const std::optional<std::string>& output_path) const {
  if (!has_masks(outputs)) return {false, false};
  const std::optional<std::int64_t> at = position_of(*outputs, obj_id);
  if (!at) {
    plain_line("WARN: obj_id " + std::to_string(obj_id) + " not in " + values::str(ids_of(outputs)) +
               " - no mask for this object on this frame");
    return {false, false};
  }
  // Taken out before the path is looked at, so a mask whose leading axis cannot be removed throws
  // even when no file was asked for.
  const cv::Mat mask = float_mat(leading_axes_removed(outputs->out_binary_masks[*at].to(at::kFloat)));
  if (!output_path || output_path->empty()) return {false, true};
  make_parent(*output_path);
  save_binary_mask(_cut_margin(mask), *output_path);
  return {true, true};
}

// Answers with a status word instead of throwing for the failures it handles. handle_add_prompt
// refuses the request only on "promote_failed"; the other words just reach the log.
std::string SAM3Server::_promote_text_to_mask(const Json& session_id, const Json& frame_index, long long obj_id,
                                              const sam3::FrameOutputs* outputs) {
  if (!residency_.video_predictor()) return "no_predictor";
  const std::shared_ptr<sam3::InferenceState> state = _get_inner_inference_state(session_id);
  if (!state) return "no_state";
  // Without the union, a detection listed under another id is still usable: the largest mask is
  // taken and registered under `obj_id`.
  const std::optional<cv::Mat> mask = _extract_obj_mask_np(outputs, obj_id, false);
  if (!mask) return "no_mask";
  if (sum_of(*mask) < MIN_FOREGROUND) return "mask_too_small";
  try {
    register_mask(*this, *state, frame_index, obj_id, *mask);
  } catch (const std::exception& e) {
    debug(std::string("_promote_text_to_mask: add_sam2_new_mask failed: ") + e.what() +
          " (obj_id=" + std::to_string(obj_id) + " frame=" + values::str(frame_index) + std::string(NOT_RETRYING));
    return "promote_failed";
  }
  // The mask is already registered, so a failure to clear the phrase does not change the
  // "promoted" status.
  try {
    clear_phrase(*state);
  } catch (const std::exception& e) {
    debug(std::string("_promote_text_to_mask: text clear failed: ") + e.what());
  }
  return "promoted";
}

// The checks run from file to picture to size to session, and all of them come before
// register_mask, so those refusals reach the caller before the tracker is given a mask.
void SAM3Server::_handle_add_prompt_mask(const VideoPromptArgs& args) {
  const auto refuse = [&](const std::string& error, Json more = Json::object()) {
    Json data = {{"error", error}, {"obj_id", args.obj_id}};
    for (auto& [key, value] : more.items()) data[key] = value;
    _respond(protocol::response(args.req_id, false, std::move(data)));
  };
  // With an error code, exists() answers false instead of throwing, so a path that cannot be
  // examined is refused like a missing one.
  std::error_code ec;
  if (!stdfs::exists(args.mask_path, ec)) return refuse("mask_path does not exist: " + args.mask_path);
  cv::Mat grey;
  try {
    grey = grey_picture(args.mask_path);
  } catch (const std::exception& e) {
    return refuse(std::string("failed to load mask: ") + e.what());
  }
  const int frame = static_cast<int>(values::to_int(args.frame_index));
  cv::Mat soft;
  // The picture is brought to the frame's crop window and padded first, then scaled from 0-255 to
  // 0-1. Grey 51 becomes 0.2: soft edges are kept, not thresholded.
  _pad_to_margin(_crop_to_window(grey, frame)).convertTo(soft, CV_32F, 1.0 / 255.0);
  // Measured after cropping, so foreground that falls outside the window does not count towards
  // the minimum.
  const double foreground = sum_of(soft);
  if (foreground < MIN_FOREGROUND) return refuse("mask is empty / too small (< 64 fg pixels)");
  const std::shared_ptr<sam3::InferenceState> state = _get_inner_inference_state(args.session_id);
  if (!state) return refuse("session state unavailable for mask registration");
  try {
    register_mask(*this, *state, args.frame_index, args.obj_id, soft);
  } catch (const std::exception& e) {
    debug(std::string("add_prompt[mask]: add_sam2_new_mask failed: ") + e.what() + " (obj_id=" +
          std::to_string(args.obj_id) + " frame=" + values::str(args.frame_index) + std::string(NOT_RETRYING));
    return refuse(std::string("mask registration failed: ") + e.what(), {{"hint", ONE_MASK_HINT}});
  }
  try {
    clear_phrase(*state);
  } catch (const std::exception& e) {
    debug(std::string("add_prompt[mask]: text clear failed: ") + e.what());
  }
  // Pins sent along with a mask do not fail the request; they are counted in the log and go no
  // further. Absent pins arrive as null, hence the array test.
  if (args.points.is_array() && !args.points.empty()) {
    debug(fmt::format("add_prompt[mask]: ignoring {} pins \u2014 mask is canonical conditioning (pins absorbed at "
                      "preview)",
                      args.points.size()));
  }
  // The file is written only after the tracker has accepted the mask, so a refused registration
  // leaves no output. The tracker keeps the padded mask; only the saved copy goes through
  // _cut_margin.
  bool saved = false;
  if (args.output_path) {
    make_parent(*args.output_path);
    save_binary_mask(_cut_margin(soft), *args.output_path);
    saved = true;
  }
  debug(fmt::format("add_prompt[mask]: obj_id={} frame={} src={} fg={}px", args.obj_id, values::str(args.frame_index),
                    args.mask_path, static_cast<long long>(foreground)));
  _respond(protocol::response(args.req_id, true,
                              {{"frame_index", args.frame_index},
                               {"obj_id", args.obj_id},
                               {"mask_path", saved ? json::or_null(args.output_path) : Json(nullptr)},
                               {"detected", true},
                               {"source", "mask_prompt"}}));
}

// Grounds each phrase in its own tracker request for the same object, keeps the masks aside, and
// registers their union once, because an object takes one mask per frame. A phrase that fails is
// recorded in `per_text` and skipped; one usable phrase is enough for success.
void SAM3Server::_handle_add_prompt_multi_text(const VideoPromptArgs& args) {
  std::vector<cv::Mat> accepted;
  Json per_text = Json::array();
  for (const std::string& text : args.texts) {
    sam3::TrackerAnswer answer;
    try {
      answer = residency_.video_predictor()->handle_request({{"type", "add_prompt"},
                                                             {"session_id", args.session_id},
                                                             {"frame_index", args.frame_index},
                                                             {"text", text},
                                                             {"obj_id", args.obj_id}});
    } catch (const std::exception& e) {
      debug("add_prompt[multi]: text=" + values::repr(text) + " grounding failed: " + e.what());
      per_text.push_back({{"text", text}, {"ok", false}, {"error", e.what()}});
      continue;
    }
    // Points into `answer`, which lives only for this pass of the loop. The extracted mask owns
    // its pixels and can outlive it in `accepted`.
    const sam3::FrameOutputs* outputs = answer.data.is_object() && answer.outputs ? &*answer.outputs : nullptr;
    // With the union, a phrase that matches several things under other ids contributes all of
    // them, where the single-phrase route would take only the largest.
    const std::optional<cv::Mat> mask = _extract_obj_mask_np(outputs, args.obj_id, true);
    if (!mask) {
      const long long masks =
          outputs != nullptr && outputs->out_binary_masks.defined() ? outputs->out_binary_masks.size(0) : 0;
      per_text.push_back({{"text", text},
                          {"ok", false},
                          {"error", "no_mask"},
                          {"got_obj_ids", ids_of(outputs)},
                          {"got_n_masks", masks}});
      continue;
    }
    const double area = sum_of(*mask);
    if (area < MIN_FOREGROUND) {
      per_text.push_back({{"text", text}, {"ok", false}, {"error", "mask_too_small"}, {"area", area}});
      continue;
    }
    accepted.push_back(*mask);
    per_text.push_back({{"text", text}, {"ok", true}, {"area", area}});
  }
  debug(fmt::format("add_prompt[multi]: obj_id={} grounded {}/{} texts: ", args.obj_id, accepted.size(),
                    args.texts.size()) +
        values::str(per_text));
  // Must come before the merge, which reads the first accepted mask.
  if (accepted.empty()) {
    return _respond(protocol::response(args.req_id, false,
                                       {{"error", "no text grounded successfully"},
                                        {"obj_id", args.obj_id},
                                        {"texts", args.texts},
                                        {"per_text", per_text}}));
  }
  // Copying a matrix header shares its pixels, so the clone keeps the merge apart from the first
  // accepted mask.
  cv::Mat merged = accepted.front().clone();
  // The maximum keeps overlaps in range: where two masks both hold 1 the result is 1, while adding
  // them would give 2.
  for (std::size_t i = 1; i < accepted.size(); ++i) merged = cv::max(merged, accepted[i]);
  const std::shared_ptr<sam3::InferenceState> state = _get_inner_inference_state(args.session_id);
  if (!state) {
    return _respond(protocol::response(
        args.req_id, false, {{"error", "session state unavailable for mask registration"}, {"obj_id", args.obj_id}}));
  }
  try {
    register_mask(*this, *state, args.frame_index, args.obj_id, merged);
  } catch (const std::exception& e) {
    debug(std::string("add_prompt[multi]: add_sam2_new_mask failed: ") + e.what() + " (obj_id=" +
          std::to_string(args.obj_id) + " frame=" + values::str(args.frame_index) + std::string(NOT_RETRYING));
    return _respond(protocol::response(args.req_id, false,
                                       {{"error", std::string("mask registration failed: ") + e.what()},
                                        {"obj_id", args.obj_id},
                                        {"hint", ONE_MASK_HINT}}));
  }
  try {
    clear_phrase(*state);
  } catch (const std::exception& e) {
    debug(std::string("add_prompt[multi]: text clear failed: ") + e.what());
  }
  bool saved = false;
  if (args.output_path) {
    make_parent(*args.output_path);
    save_binary_mask(_cut_margin(merged), *args.output_path);
    saved = true;
  }
  // Equals the number of accepted masks, since a record is marked ok exactly when its mask is
  // kept. Three phrases with one too small give 2 of 3, and `detected` is still true.
  long long grounded = 0;
  for (const Json& record : per_text) grounded += record["ok"].get<bool>() ? 1 : 0;
  _respond(protocol::response(args.req_id, true,
                              {{"frame_index", args.frame_index},
                               {"obj_id", args.obj_id},
                               {"mask_path", saved ? json::or_null(args.output_path) : Json(nullptr)},
                               {"detected", true},
                               {"texts_grounded", grounded},
                               {"texts_total", args.texts.size()},
                               {"per_text", per_text}}));
}

// Refuses malformed combinations before loading the model, then picks one route: a mask picture
// wins over everything else, two or more phrases go to the multi-phrase handler, and a single
// phrase or pins become one tracker request built here.
void SAM3Server::handle_add_prompt(const Json& req_id, const AddPromptRequest& req) {
  if (req.output_path) check_mask_output_path(*req.output_path, "output_path");
  const Json session = sessions_.session_of(req.session_id);
  const Json& frame_index = req.frame_index;
  const Json& obj_received = req.obj_id;
  // Tests for presence, not truth, so object id 0 counts as given.
  const bool obj_given = !req.obj_id.is_null();
  std::vector<std::string> texts;
  // Null and other falsy entries are dropped before counting: ["cat", null] is one phrase and
  // takes the single-phrase route.
  if (req.texts.is_array()) {
    for (const Json& text : req.texts) {
      if (values::truthy(text)) texts.push_back(values::str(text));
    }
  }
  // An empty list and a missing value both become null, so one test decides whether there are
  // pins.
  const Json points = values::truthy(req.points) ? req.points : Json(nullptr);
  const Json& point_labels = req.point_labels;
  const std::optional<std::string> output_path = as_text(req.output_path);
  const std::optional<std::string> mask_path = as_text(req.mask_path);
  const bool clear_old_points = req.clear_old_points;
  const bool has_pins = !points.is_null();

  const auto refuse = [&](const std::string& error, Json more = Json::object()) {
    Json data = {{"error", error}};
    for (auto& [key, value] : more.items()) data[key] = value;
    _respond(protocol::response(req_id, false, std::move(data)));
  };
  if (session.is_null()) return refuse("No active video session");
  if (texts.empty() && !has_pins && !mask_path) return refuse("add_prompt requires text(s), points, or mask_path");
  // Phrases and pins together are accepted only beside a mask picture, whose route uses neither of
  // them as conditioning.
  if (!texts.empty() && has_pins && !mask_path) {
    return refuse("video add_prompt cannot combine text(s) and points; materialize text+pins to mask_path first",
                  {{"frame_index", frame_index}, {"obj_id", obj_received}});
  }
  // A phrase may come without an id, as the tracker's answer can supply one further down; pins may
  // not.
  if (has_pins && !obj_given && !mask_path) {
    return refuse("video point prompts require obj_id", {{"frame_index", frame_index}});
  }
  // Must precede the tracker calls below, which dereference the video predictor without testing
  // it.
  residency_.ensure_model("video_track");
  // Past the session's frames the tracker would fail with its container's
  // text, which names neither the key nor the range.
  const std::shared_ptr<sam3::InferenceState> state = _get_inner_inference_state(session);
  const long long frame = values::to_int(frame_index);
  // With 10 frames, 0 to 9 pass while -1 and 10 are refused. The check is skipped when there is no
  // state or its frame count is 0.
  if (state && state->num_frames != 0 && (frame < 0 || frame >= state->num_frames)) {
    return refuse(fmt::format("frame_index {} is outside the frames this session loaded (0-{})", frame,
                              state->num_frames - 1),
                  {{"frame_index", frame_index}});
  }
  // Without an id, 0 stands in. The mask and multi-phrase routes use it as it is; the
  // single-request route replaces it if the tracker's answer names an id.
  long long obj_id = obj_given ? values::to_int(obj_received) : 0;
  VideoPromptArgs args{.req_id = req_id,
                       .session_id = session,
                       .frame_index = frame_index,
                       .obj_id = obj_id,
                       .points = points,
                       .point_labels = point_labels,
                       .clear_old_points = clear_old_points,
                       .output_path = output_path};
  if (mask_path) {
    args.mask_path = *mask_path;
    return _handle_add_prompt_mask(args);
  }
  if (texts.size() >= 2) {
    args.texts = texts;
    return _handle_add_prompt_multi_text(args);
  }
  Json request = {{"type", "add_prompt"}, {"session_id", session}, {"frame_index", frame_index}};
  // At most one phrase is left here; with none, the request carries pins.
  if (texts.size() == 1) request["text"] = texts.front();
  std::size_t mapped_pins = 0;
  if (has_pins) {
    const WindowPoints mapped =
        _points_to_window(points, point_labels, static_cast<int>(values::to_int(frame_index)));
    // One positive pin outside the window refuses the whole request, while negative ones are
    // dropped and the rest go on.
    if (mapped.dropped_positive > 0) {
      return refuse(fmt::format("{} positive pin(s) lie outside the crop window on frame {}. Cropping cannot "
                                "represent them, and moving them to the edge would seed a different object.",
                                mapped.dropped_positive, values::str(frame_index)),
                    {{"obj_id", obj_received}});
    }
    if (mapped.dropped_negative > 0) {
      debug(fmt::format("add_prompt: dropped {} negative pin(s) outside the crop window on frame {}",
                        mapped.dropped_negative, values::str(frame_index)));
    }
    // Reached when only negative pins were sent and all lay outside: no positive pin was dropped,
    // yet nothing remains to send.
    if (mapped.points.empty()) {
      return refuse("no pins left inside the crop window on frame " + values::str(frame_index), {{"obj_id", obj_received}});
    }
    request["points"] = mapped.points;
    request["point_labels"] = mapped.labels;
    request["clear_old_points"] = clear_old_points;
    mapped_pins = mapped.points.size();
  }
  // The key is left out when no id was given, and the answer is then searched for the one chosen.
  if (obj_given) request["obj_id"] = obj_received;
  const bool promote = !texts.empty() && !has_pins;
  debug("add_prompt: frame=" + values::str(frame_index) + " obj_id=" + values::str(obj_received) +
        " text=" + values::repr(texts.empty() ? Json(nullptr) : Json(texts.front())) + " pts=" + std::to_string(mapped_pins));
  const sam3::TrackerAnswer answer = residency_.video_predictor()->handle_request(request);
  const bool answered = answer.data.is_object();
  // Points into `answer`, which has to stay alive until the mask has been promoted and saved.
  const sam3::FrameOutputs* outputs = answered && answer.outputs ? &*answer.outputs : nullptr;
  if (!obj_given && answered) {
    const Json* chosen = json::find(answer.data, "obj_id");
    if (chosen != nullptr && !chosen->is_null()) obj_id = values::to_int(*chosen);
  }
  std::string status;
  if (promote) {
    // Runs after the id is settled, so the mask is registered under the id that the response
    // reports.
    status = _promote_text_to_mask(session, frame_index, obj_id, outputs);
    debug("add_prompt: text-to-mask promotion: " + status);
  }
  const auto [saved, detected] = _save_obj_mask(outputs, obj_id, output_path);
  // Other unsuccessful statuses, such as "no_mask", still answer with success; `detected` then
  // tells whether the object had a mask on this frame.
  if (promote && status == "promote_failed") {
    return refuse("text-to-mask promotion failed; obj_id has no cond_frame conditioning",
                  {{"obj_id", obj_id}, {"frame_index", frame_index}, {"promo_status", status}});
  }
  // The tracker's own frame index is preferred, with the requested one as the fallback.
  const Json* answered_frame = answered ? json::member(answer.data, "frame_index") : nullptr;
  _respond(protocol::response(req_id, true,
                              {{"frame_index", answered_frame != nullptr ? *answered_frame : frame_index},
                               {"obj_id", obj_id},
                               {"mask_path", saved ? json::or_null(output_path) : Json(nullptr)},
                               {"detected", detected}}));
}

}  // namespace twk::sam3_host
