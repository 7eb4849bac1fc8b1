// start_video_session, reset_video_session, remove_object and
// close_video_session: a tracking session over a clip's frames, whole or as
// staged crop windows with their margins, and what the host lets go at close.

#include <ATen/ATen.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_model_settings.hpp"
#include "app/cli/sam3_shared_memory.hpp"
#include "app/cli/sam3_size_gate.hpp"
#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/progress_texts.hpp"
#include "cli/sam3_host/crop_windows.hpp"
#include "cli/sam3_host/qc_settings.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/values.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace fm = app::frame_margin;
namespace feed = app::cli::sam3_frame_feed;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using app::engine_host::messages::sam3::START_SESSION_REQUEST;
using app::engine_host::messages::sam3::StartSessionRequest;

// String ids are used as they are and other values as their JSON text, so the number 7 and the
// string "7" give the same key. Session lookup, activation and staging all go through this form.
std::string key_of(const Json& session_id) {
  return session_id.is_string() ? session_id.get<std::string>() : json::dumps(session_id);
}

// The six values of the crop state, as one start found them.
struct CropState {
  // These initialisers run when a CropState is constructed, so declaring one takes the snapshot.
  // The members are copies, and later changes to the detail variables do not reach them.
  std::optional<std::map<int, CropWindow>> windows = detail::CROP_WINDOWS;
  std::optional<PixelSize> plate = detail::CROP_PLATE_SIZE;
  std::optional<PixelSize> input = detail::CROP_INPUT;
  std::optional<std::map<int, Margin>> margins = detail::CROP_MARGINS;
  Margin frame_margin = detail::FRAME_MARGIN;
  std::optional<PixelSize> margin_plate = detail::MARGIN_PLATE_SIZE;
  // Writes all six values back together. A value added to the crop state needs both a member above
  // and a line here, or a failed start would leave it changed.
  void put_back() const {
    detail::CROP_WINDOWS = windows;
    detail::CROP_PLATE_SIZE = plate;
    detail::CROP_INPUT = input;
    detail::CROP_MARGINS = margins;
    detail::FRAME_MARGIN = frame_margin;
    detail::MARGIN_PLATE_SIZE = margin_plate;
  }
};

// A falsy value means no crop input; any other value that is not an array of at least two elements
// throws. Elements after the second are ignored.
std::optional<PixelSize> crop_input_of(const Json& given) {
  if (!values::truthy(given)) return std::nullopt;
  if (!given.is_array() || given.size() < 2) {
    throw ValueError("crop_input must be a pair [width, height], not " + json::dumps(given));
  }
  return PixelSize{static_cast<int>(values::to_int(given[0])), static_cast<int>(values::to_int(given[1]))};
}

// Plate pixels per model pixel of each frame, by area, over copies of the
// crop state taken now.
std::function<double(long long)> frame_scale() {
  // Windows, plate and input must all be set before the call, since they are dereferenced
  // unchecked. The returned function captures copies, so it keeps answering for this session after
  // the crop state changes.
  const std::map<int, CropWindow> windows = *detail::CROP_WINDOWS;
  const auto [plate_width, plate_height] = *detail::CROP_PLATE_SIZE;
  const CropWindow whole{0, 0, plate_width - 1, plate_height - 1};
  const std::map<int, Margin> margins = detail::CROP_MARGINS.value_or(std::map<int, Margin>{});
  // The cast comes before the multiplication, so the product is formed in double and cannot
  // overflow int.
  const double model_pixels = static_cast<double>(detail::CROP_INPUT->first) * detail::CROP_INPUT->second;
  return [=](long long frame) {
    const auto window = windows.find(static_cast<int>(frame));
    const CropWindow& w = window == windows.end() ? whole : window->second;
    const auto margin = margins.find(static_cast<int>(frame));
    const Margin m = margin == margins.end() ? fm::NO_MARGIN : margin->second;
    // Window corners are inclusive, hence the + 1. A window 0..1007 on both axes without a margin
    // is 1008x1008; against a 504x504 input that is 1016064 / 254016 = 4 plate pixels per model
    // pixel.
    const auto [padded_width, padded_height] =
        m.padded_size(static_cast<int>(w.x1 - w.x0 + 1), static_cast<int>(w.y1 - w.y0 + 1));
    return static_cast<double>(padded_width) * padded_height / model_pixels;
  };
}

// Filesystem errors land in ec and are dropped, so a folder that cannot be deleted neither fails a
// close nor replaces the exception being rethrown by a failed start.
void remove_staging(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
}

}  // namespace

// An id in the request wins over the active session once it passes the check, and need not be the
// active one. With neither, the result is JSON null, which the handlers test for.
Json VideoSessions::session_of(const std::optional<Json>& given) const {
  if (given) {
    check_session_id(*given);
    return *given;
  }
  return _active_session_id ? Json(*_active_session_id) : Json(nullptr);
}

// Clears the active id only if it is this session's, so closing an older session leaves a newer
// one active.
void VideoSessions::deactivate(const std::string& session_id) {
  if (_active_session_id && *_active_session_id == session_id) _active_session_id.reset();
}

// Keeps the staged folder and its lock under the session id until release_staging hands them over
// at close. An entry already held under that id is replaced.
void VideoSessions::hold_staging(const std::string& session_id, StagedCropDir staged) {
  _staged_crop_dirs[session_id] = std::make_shared<StagedCropDir>(std::move(staged));
}

// Takes the entry out of the map and passes it to the caller, who closes the lock and deletes the
// folder. A second call for the same id gets null, so that work is done once.
std::shared_ptr<StagedCropDir> VideoSessions::release_staging(const std::string& session_id) {
  const auto entry = _staged_crop_dirs.find(session_id);
  if (entry == _staged_crop_dirs.end()) return nullptr;
  std::shared_ptr<StagedCropDir> staged = entry->second;
  _staged_crop_dirs.erase(entry);
  return staged;
}

// The pointer is borrowed from the map: it must not be kept past release_staging or a new
// hold_staging for the same id.
const StagedCropDir* VideoSessions::staging(const std::string& session_id) const {
  const auto entry = _staged_crop_dirs.find(session_id);
  return entry == _staged_crop_dirs.end() ? nullptr : entry->second.get();
}

// Lists the session's own output map first, then those of its tracking states, without nulls.
// Duplicates are found by pointer, so a map shared by two states appears once and a caller does
// not process it twice.
std::vector<std::shared_ptr<models::sam3::OutputDict>> _iter_tracking_output_dicts(
    const models::sam3::InferenceState* inference_state) {
  std::vector<std::shared_ptr<models::sam3::OutputDict>> maps;
  if (inference_state == nullptr) return maps;
  std::vector<std::shared_ptr<models::sam3::OutputDict>> candidates = {inference_state->output_dict};
  for (const auto& tracking : inference_state->sam2_inference_states) {
    if (tracking) candidates.push_back(tracking->output_dict);
  }
  for (auto& candidate : candidates) {
    if (candidate && std::find(maps.begin(), maps.end(), candidate) == maps.end()) maps.push_back(candidate);
  }
  return maps;
}

// Returns null when there is no predictor, no id or no such session, so callers need just one
// check. The shared pointer keeps the state alive while the caller uses it.
std::shared_ptr<models::sam3::InferenceState> SAM3Server::_get_inner_inference_state(const Json& session_id) const {
  const models::sam3::Sam3VideoPredictor* predictor = residency_.video_predictor().get();
  if (predictor == nullptr || session_id.is_null()) return nullptr;
  const auto found = predictor->_all_inference_states.find(key_of(session_id));
  return found == predictor->_all_inference_states.end() ? nullptr : found->second.state;
}

// The margin is allowed only when a tracker is loaded and its image size and stride are nonzero
// and pass fits_model. Otherwise it is switched off with a debug line, not an error.
bool SAM3Server::_margin_fits_the_model() const {
  const models::sam3::TrackerModel* model = residency_.tracker_model();
  const std::optional<long long> size = model ? std::optional<long long>(model->image_size) : std::nullopt;
  const std::optional<long long> stride = model ? std::optional<long long>(model->backbone_stride) : std::nullopt;
  if (size && stride && *size != 0 && *stride != 0 && fm::fits_model(*size, *stride)) return true;
  const auto text = [](const std::optional<long long>& value) { return value ? std::to_string(*value) : "None"; };
  debug("frame margin: off (model grid " + text(size) + "/" + text(stride) + " is not " +
        std::to_string(fm::MODEL_TOKENS) + " tokens a side)");
  return false;
}

// An empty optional means margins are off; an empty map means they are on but no window got one.
// Reads the crop windows, the plate and the loaded tracker, so all of these must be in place
// before the call.
std::optional<std::map<int, Margin>> SAM3Server::_crop_frame_margins(const Json& setting) const {
  if (!detail::CROP_WINDOWS || !detail::CROP_PLATE_SIZE) return std::nullopt;
  if (!fm::normalize(setting)) return std::nullopt;
  if (!_margin_fits_the_model()) return std::nullopt;
  std::map<int, Margin> kept;
  for (const auto& [frame, w] : *detail::CROP_WINDOWS) {
    // for_window is given exclusive far corners, while the stored ones are inclusive. A window
    // ending at x1 = 1919 on a 1920-wide plate is passed as 1920, level with the plate edge.
    const Margin margin = fm::for_window(std::array<long long, 4>{w.x0, w.y0, w.x1 + 1, w.y1 + 1},
                                         *detail::CROP_PLATE_SIZE);
    if (margin) kept[frame] = margin;
  }
  debug(fmt::format("frame margin: {} of {} crop window(s) touch a plate edge", kept.size(),
                    detail::CROP_WINDOWS->size()));
  return kept;
}

// The whole-frame counterpart of _crop_frame_margins: one margin for the entire session, measured
// on the first frame. Cropped sessions get none here because theirs are kept per window. The plate
// size is returned only along with a measured margin.
std::pair<Margin, std::optional<PixelSize>> SAM3Server::_session_frame_margin(
    const Json& setting, const std::vector<stdfs::path>& frames, bool cropped) const {
  if (!fm::normalize(setting) || cropped || frames.empty()) {
    return {fm::NO_MARGIN, std::nullopt};
  }
  if (!feed::installed()) {
    debug("frame margin: off (the frame feed is not installed)");
    return {fm::NO_MARGIN, std::nullopt};
  }
  if (!_margin_fits_the_model()) return {fm::NO_MARGIN, std::nullopt};
  // With IMREAD_UNCHANGED any EXIF orientation is ignored, so the size is that of the stored
  // pixels.
  const cv::Mat first = cv::imread(frames.front().string(), cv::IMREAD_UNCHANGED);
  if (first.empty()) throw ValueError("cannot read the frame " + frames.front().string());
  const Margin margin = fm::for_frame(first.cols, first.rows);
  debug(fmt::format("frame margin: ({}, {}, {}, {}) px (left, top, right, bottom) around a {}x{} plate", margin.left,
                    margin.top, margin.right, margin.bottom, first.cols, first.rows));
  return {margin, PixelSize{first.cols, first.rows}};
}

// Works in a fixed order: parse the request, set the crop state, load the model, stage crops,
// choose margins, open the session. Only then is the session made active and given its staging
// folder and scale.
void SAM3Server::handle_start_video_session(const Json& req_id, const StartSessionRequest& req) {
  const stdfs::path& input_dir = req.input_dir;
  const Json& offload = req.offload_video_to_cpu;
  const bool trim = req.trim_past_non_cond_mem;
  const std::vector<stdfs::path> frames = get_sorted_frames(input_dir);
  // At least 1, so progress messages for an empty folder do not carry a total of zero.
  const long long total = std::max<long long>(static_cast<long long>(frames.size()), 1);
  // Malformed windows or a malformed crop input throw here, before any shared state has been
  // touched.
  const std::optional<CropWindows> crop =
      parse_crop_windows(req.crop_windows, req.crop_plate, static_cast<long long>(frames.size()));
  const std::optional<PixelSize> crop_input = crop_input_of(req.crop_input);

  // A start that fails before its session opens leaves the crop state to the
  // session that was open, whose prompts and masks still map through it.
  const CropState before;
  // Declared outside the try block because the folder and lock must live on until the opened
  // session takes them over.
  std::optional<StagedCropDir> staged;
  Json started;
  try {
    // Crop mode needs both the windows and the input size. With just one of them the session runs
    // on whole frames, and the values of an earlier cropped session are cleared.
    if (!crop || !crop_input) {
      detail::CROP_WINDOWS.reset();
      detail::CROP_PLATE_SIZE.reset();
      detail::CROP_INPUT.reset();
      _release_plate_store();
    } else {
      detail::CROP_WINDOWS = crop->windows;
      detail::CROP_PLATE_SIZE = crop->plate;
      detail::CROP_INPUT = crop_input;
      plain_line(fmt::format("crop mode: {} window(s) -> {}x{} input, plate {}x{}", crop->windows.size(),
                             crop_input->first, crop_input->second, crop->plate.first, crop->plate.second));
    }
    _respond(protocol::progress(req_id, 0, total, app::progress_texts::WAKING_TRACKER));
    // Must precede the uses below: the runtime profile dereferences the predictor, and the margin
    // checks read the tracker's image size and stride.
    residency_.ensure_model("video_track");
    residency_.ensure_tower_plan(_build_reporter(req_id, total));
    const Json profile =
        app::cli::sam3_model_settings::apply_video_runtime_profile(*residency_.video_predictor(), trim);
    debug("SAM3 video runtime profile: single_prompt_trim=" + values::str(trim) + ", values=" + values::str(profile));
    _respond(protocol::progress(req_id, 0, total, app::progress_texts::READING_FRAMES));
    const Clock::time_point load_start = Clock::now();
    std::string resource_path = input_dir.string();
    // Has to follow both the model load and the new crop windows, and come before staging, which
    // takes these margins as an argument.
    detail::CROP_MARGINS = _crop_frame_margins(req.frame_margin);
    if (detail::CROP_WINDOWS) {
      const Clock::time_point stage_start = Clock::now();
      std::vector<std::string> paths;
      for (const stdfs::path& frame : frames) paths.push_back(frame.string());
      auto [folder, lock] = _stage_cropped_frames(paths, *detail::CROP_WINDOWS, *detail::CROP_INPUT,
                                                  detail::CROP_MARGINS);
      staged = StagedCropDir{std::move(folder), std::move(lock)};
      // From here the predictor reads the staged crops instead of the request's folder.
      resource_path = staged->folder.string();
      const double seconds = clock::seconds_since(stage_start);
      // The divisor is held at 1 or more, so an empty listing does not divide by zero. As an
      // example, 50 frames in 2 s are logged as 40.0 ms/frame.
      debug(fmt::format("[CROP STAGE] {} window(s) in {:.2f}s ({:.1f} ms/frame)", frames.size(), seconds,
                        seconds / std::max<double>(1.0, static_cast<double>(frames.size())) * 1000.0));
    }
    // Runs after staging because staged tells it whether the session is cropped. Both values are
    // assigned on every start, so nothing from the previous session lingers.
    std::tie(detail::FRAME_MARGIN, detail::MARGIN_PLATE_SIZE) =
        _session_frame_margin(req.frame_margin, frames, staged.has_value());
    std::optional<std::string> feed_key;
    // The key for kept frames is the request's own, or else the folder path. A staged session
    // passes none, since its pictures are crops made for this session alone.
    if (!staged) feed_key = req.frames_key.value_or(resource_path);
    const Json released = feed::keep_for(feed_key, req.keep_features,
                                         static_cast<bool>(detail::FRAME_MARGIN));
    if (values::truthy(released)) debug("[FRAME FEED] kept frames released: " + values::str(released));
    try {
      started = residency_.video_predictor()
                    ->handle_request({{"type", "start_session"},
                                      {"resource_path", resource_path},
                                      {"offload_video_to_cpu", offload}})
                    .data;
    } catch (...) {
      // If the open fails, the feeds are closed and the staged folder goes at once, as no session
      // will exist to release it at close. The lock is closed before its folder is deleted, then
      // the rethrow reaches the outer handler, which restores the crop state.
      feed::close_all();
      if (staged) {
        staged->lock.close();
        remove_staging(staged->folder);
      }
      throw;
    }
    const Json* trim_value = json::find(profile, "trim_past_non_cond_mem_for_eval");
    debug(fmt::format("[SESSION LOAD] {} frames, session open in {:.2f}s, offload_cpu={}, trim={}", frames.size(),
                      clock::seconds_since(load_start), values::str(offload),
                      values::str(trim_value == nullptr ? Json(nullptr) : *trim_value)));
  } catch (...) {
    before.put_back();
    throw;
  }
  const Json* session = json::find(started, "session_id");
  if (session == nullptr) throw KeyError("session_id");
  sessions_.activate(key_of(*session));
  // Shared memory is for whole-frame sessions only. enable is called even when it is not wanted,
  // with that choice as its argument.
  const bool wanted = req.shared_memory && !staged;
  const std::shared_ptr<models::sam3::InferenceState> opened = _get_inner_inference_state(*session);
  if (app::cli::sam3_shared_memory::enable(opened.get(), wanted)) {
    debug("SAM3 shared memory: on for this session");
  }
  // Relies on activate above: the staging is filed under the active id, the same key the close
  // handler derives from the session.
  if (staged) sessions_.hold_staging(*sessions_.active(), std::move(*staged));
  if (const std::shared_ptr<SizeGate>& gate = residency_.size_gate()) {
    // The gate drops what it held from the previous session before it gets a new scale. A
    // whole-frame session sets no scale at all.
    gate->forget();
    if (detail::CROP_WINDOWS && detail::CROP_INPUT) gate->set_frame_scale(frame_scale());
  }
  _respond(protocol::progress(req_id, 0, 1, app::progress_texts::READY));
  // The count of what the session loaded: the tracker takes more kinds of
  // frame picture than the listing above (a folder of JPEG frames).
  const long long frame_count = opened && opened->num_frames != 0 ? opened->num_frames
                                                                   : static_cast<long long>(frames.size());
  _respond(protocol::response(req_id, true, {{"session_id", *session}, {"frame_count", frame_count}}));
}

// A missing session or model is answered with a failure message. An exception from the predictor
// is not caught here and passes to the caller.
void SAM3Server::handle_reset_video_session(const Json& req_id, const SessionRequest& req) {
  const Json session = sessions_.session_of(req.session_id);
  if (session.is_null()) return _respond(protocol::failure(req_id, "No active video session", false));
  if (!residency_.video_predictor()) return _respond(protocol::failure(req_id, "No video model loaded", false));
  residency_.video_predictor()->handle_request({{"type", "reset_session"}, {"session_id", session}});
  _respond(protocol::response(req_id, true, {{"status", "reset"}}));
}

// The request must carry obj_id: it is dereferenced before the session and model checks.
void SAM3Server::handle_remove_object(const Json& req_id, const SessionRequest& req) {
  const Json session = sessions_.session_of(req.session_id);
  const Json& obj_id = *req.obj_id;
  if (session.is_null()) return _respond(protocol::failure(req_id, "No active video session", false));
  if (!residency_.video_predictor()) return _respond(protocol::failure(req_id, "No video model loaded", false));
  residency_.video_predictor()->handle_request(
      {{"type", "remove_object"}, {"session_id", session}, {"obj_id", obj_id}});
  _respond(protocol::response(req_id, true, {{"status", "removed"}, {"obj_id", obj_id}}));
}

// Releases things in order: frame feed, predictor session, size gate, staged folder, then kept
// frames if asked. With no session at all it still runs the general cleanup and answers "closed",
// so a repeated close is not an error.
void SAM3Server::handle_close_video_session(const Json& req_id, const SessionRequest& req) {
  const Json session = sessions_.session_of(req.session_id);
  const bool release_frames = req.release_frames;
  const bool named = values::truthy(session);
  if (named && residency_.video_predictor()) {
    // The feed is reached through the session's inference state, so this has to happen while the
    // predictor still has the session. The decoded count is read before the feed is closed.
    if (const std::shared_ptr<feed::Feed> frames = feed::feed_of(_get_inner_inference_state(session).get())) {
      const long long decoded = frames->prepared();
      frames->close();
      debug(fmt::format("[FRAME FEED] {} frame(s), {} decoded, kept={}", frames->frames(), decoded,
                        values::str(frames->kept())));
    }
    // A failing close is only logged, so the session is still deactivated and its staging folder
    // and memory are still released.
    try {
      residency_.video_predictor()->handle_request({{"type", "close_session"}, {"session_id", session}});
    } catch (const std::exception& e) {
      debug(std::string("close_session error (non-fatal): ") + e.what());
    }
    sessions_.deactivate(key_of(session));
  }
  if (residency_.size_gate()) residency_.size_gate()->forget();
  if (named) {
    // The map entry is already gone at this point, and the local pointer keeps the lock and path
    // usable until the folder is deleted and logged.
    if (const std::shared_ptr<StagedCropDir> staged = sessions_.release_staging(key_of(session))) {
      staged->lock.close();
      remove_staging(staged->folder);
      debug("[CROP STAGE] removed " + staged->folder.string());
    }
  }
  // Kept frames outlast the session unless the request asks for their release, so a later start
  // can pass the same key to keep_for.
  if (release_frames) {
    const Json released = feed::release();
    if (values::truthy(released)) debug("[FRAME FEED] kept frames released: " + values::str(released));
  }
  cleanup();
  log_vram("after session close");
  _respond(protocol::response(req_id, true, {{"status", "closed"}}));
}

}  // namespace twk::sam3_host
