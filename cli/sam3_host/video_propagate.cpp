// propagate: every prompted object of the session tracked through the planned
// directions, each frame's masks handed to the "sam3-publish" thread while the
// walk goes on, the tracker's memory trimmed behind the walk and watched by the
// memory guard; then the keyframes re-run through the tracker's memory (or
// their stored masks) published on this thread, and the summary.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_frame_guard.hpp"
#include "app/cli/sam3_propagation.hpp"
#include "app/cli/sam3_size_gate.hpp"
#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/publish_queue.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_guard.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace tensors = models::runtime::tensors;
namespace protocol = app::engine_host::protocol;
namespace plans = app::cli::sam3_propagation;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using app::engine_host::messages::sam3::PROPAGATE_REQUEST;
using app::engine_host::messages::sam3::PropagateRequest;

// A failure of the kind the tracker and the tensor runtime raise for what went
// wrong while computing (not a missing key, a bad value or a file).
bool is_runtime_kind(const std::exception& error) {
  // The order of the tests matters. A RuntimeError is accepted first, even if it is also an Error.
  // Any other Error is then turned away, so kind_of decides only for exceptions that are neither,
  // such as those thrown by the tensor runtime.
  if (dynamic_cast<const RuntimeError*>(&error) != nullptr) return true;
  if (dynamic_cast<const Error*>(&error) != nullptr) return false;
  return kind_of(error) == "RuntimeError";
}

// Gives null both for a missing key and for a tensor that is present but undefined, so callers
// need one test. The pointer leads into the entry itself and holds only while that entry keeps the
// field.
const at::Tensor* field(const sam3::OutputEntry& entry, const char* name) {
  const auto found = entry.find(name);
  return found == entry.end() || !found->second.defined() ? nullptr : &found->second;
}

// A 2-D tensor with its leading axes of length 1 dropped.
at::Tensor plane_of(at::Tensor values) {
  // A shape of 1x1xHxW loses one axis a turn and ends as HxW, while 2xHxW is refused, since
  // picking one of two masks would silently drop the other. select returns a view, so no pixels
  // are copied here.
  while (values.dim() > 2) {
    if (values.size(0) != 1) {
      throw ValueError("a mask of shape " + text::tuple_text(values.sizes()) + " has a leading axis longer than 1");
    }
    values = values.select(0, 0);
  }
  // Reached with fewer than two axes when the input was a vector or a scalar, which the loop above
  // leaves untouched.
  if (values.dim() != 2) throw ValueError("a mask of shape " + text::tuple_text(values.sizes()) + " is not a picture");
  return values;
}

// 255 where `foreground` (a flag a pixel) holds, else 0, as a picture of its
// own. OpenCV makes the bytes: for one frame's mask the tensor runtime's
// thread team cost the walk's thread more than the work, more so on a busy machine.
cv::Mat u8_of(const at::Tensor& foreground) {
  // The cv::Mat below is given no row step and so assumes packed rows of one byte a pixel;
  // contiguous() provides that even for a view taken out of a larger tensor.
  const at::Tensor flags = foreground.to(at::kBool).contiguous();
  cv::Mat out;
  // This cv::Mat is a header over the memory of flags and owns nothing, so flags has to live until
  // convertTo is done. convertTo scales the 0 and 1 bytes by 255 into memory that out owns, which
  // lets the picture outlive the tensor.
  cv::Mat(static_cast<int>(flags.size(0)), static_cast<int>(flags.size(1)), CV_8UC1, flags.data_ptr())
      .convertTo(out, CV_8U, 255);
  return out;
}

// Null keeps "no frame saved in this direction" apart from frame 0, which is a valid frame to
// resume from.
Json frame_or_null(const std::map<std::string, long long>& last_saved, const std::string& direction) {
  const auto found = last_saved.find(direction);
  return found == last_saved.end() ? Json(nullptr) : Json(found->second);
}

std::string lost_text(const std::map<long long, std::vector<long long>>& lost) {
  std::string text = "{";
  for (const auto& [obj_id, frames] : lost) {
    // The text starts as the single character "{", so a length above 1 means an object has already
    // been written and a separator is due.
    if (text.size() > 1) text += ", ";
    text += std::to_string(obj_id) + ": " + values::str(Json(frames));
  }
  return text + "}";
}

// The request checked, its session the active one when it names none, its output folder made.
PropagateRequest checked_request(PropagateRequest req, const std::optional<std::string>& active_session) {
  // Both ends belong to the range, so equal values are accepted: 5 to 5 is one frame. With one end
  // missing, that side is open and there is nothing to compare.
  if (req.start_frame && req.end_frame && *req.start_frame > *req.end_frame) {
    throw ValueError(fmt::format("start_frame {} comes after end_frame {}: the range holds no frame",
                                 *req.start_frame, *req.end_frame));
  }
  check_session_id(req.session_id);
  // A session id that is empty or null is replaced by the active session. With no active session
  // it becomes null, which _propagate later answers with a failure reply rather than an exception.
  if (!values::truthy(req.session_id)) req.session_id = active_session ? Json(*active_session) : Json(nullptr);
  if (!req.output_dir.empty()) stdfs::create_directories(req.output_dir);
  return req;
}

// Why the session's frames cannot take the request's offset or anchor; none when they can.
std::optional<std::string> frames_refusal(const PropagateRequest& req, long long session_frames) {
  // A plate frame number is a local index plus the offset: past the largest
  // number the session's last frames would wrap to negative ones.
  const long long last_local = std::max<long long>(session_frames - 1, 0);
  // The limit is subtracted from the maximum instead of adding to the offset, so the test itself
  // cannot overflow. With 10 frames last_local is 9: an offset of the maximum minus 9 passes, the
  // maximum minus 8 is refused.
  if (req.frame_offset > std::numeric_limits<long long>::max() - last_local) {
    return fmt::format("frame_offset {} takes the plate frame numbers of this session's {} "
                       "frames past the largest frame number",
                       req.frame_offset, session_frames);
  }
  const std::optional<long long>& anchor = req.start_frame_index;
  // The anchor is a local index, but the message speaks in plate numbers. With 10 frames, an
  // offset of 1001 and an anchor of 10, it reports frame 1011 as outside 1001-1010. The test is
  // skipped for a session of no frames.
  if (anchor && session_frames != 0 && (*anchor < 0 || *anchor >= session_frames)) {
    return fmt::format("anchor frame {} is outside the frames this session loaded ({}-{}); "
                       "propagation needs a prompted frame inside the tracked range",
                       *anchor + req.frame_offset, req.frame_offset, session_frames - 1 + req.frame_offset);
  }
  return std::nullopt;
}

// What the walk of every direction shares.
struct Walk {
  // Apart from support_on, the members are references to what _propagate holds for one run, so a
  // Walk must not outlive that call. Changes made through run are what _propagate reads back once
  // the directions are done.
  SAM3Server& server;
  const PropagateRequest& req;
  const std::shared_ptr<sam3::InferenceState>& inf_state;
  const std::shared_ptr<SizeGate>& gate;
  PropagationRun& run;
  Publisher& publisher;
  bool support_on;
};

// The tracker's stream of one direction; none when the tracker has nothing to
// walk there (a cache miss, or an empty memory bank).
std::unique_ptr<sam3::PropagationStream> open_stream(const Walk& walk, const std::string& direction, bool reverse) {
  Json propagate_request = {
      {"type", "propagate_in_video"}, {"session_id", walk.req.session_id}, {"propagation_direction", direction}};
  // start_frame_index decides whether the key is sent at all, and anchor_given is the value sent.
  // Without an anchor the key is left out rather than sent as null.
  if (walk.req.start_frame_index) propagate_request["start_frame_index"] = walk.req.anchor_given;
  if (walk.gate) {
    // The gate and the feed are told of the new direction before the stream is requested, so they
    // are ready when the first frame is pulled. Without an inference state the gate gets an empty
    // list of tracking states.
    walk.gate->start_direction(walk.inf_state ? walk.inf_state->sam2_inference_states
                                              : app::cli::sam3_size_gate::TrackingStates{});
  }
  if (const auto feed = app::cli::sam3_frame_feed::feed_of(walk.inf_state.get())) {
    feed->aim(walk.req.start_frame_index, reverse);
  }
  try {
    // The two expected misses become a null stream, which makes walk_direction return without
    // setting partial_stop, so the plan's next direction is still tried. The same kinds of failure
    // can also surface later, from stream.next(), and walk_stream handles them there.
    return walk.server.residency().video_predictor()->handle_stream_request(propagate_request);
  } catch (const KeyError& e) {
    debug(direction + " propagation: cache miss key=" + e.what() + " — skipping");
  } catch (const std::exception& e) {
    // Both conditions are needed: the text of an exception counts as an empty-memory error only
    // when its kind is a runtime failure. Anything else goes up to the caller.
    if (!is_runtime_kind(e) || !_is_empty_memory_error(e)) throw;
    debug(direction + " propagation: empty memory bank (" + e.what() +
          ") — expected for multiplex backward without points/mask, skipping");
  }
  return nullptr;
}

// The run's frame guard among the tracker's hooks for one direction. It leaves
// with its direction, unless something else took its place.
class GuardHook {
 public:
  GuardHook(sam3::InferenceState* state, PropagationRun& run, const std::string& direction) : state_(state) {
    // The callback holds the run by reference and the direction by copy, so the run must outlive
    // the hook. This is how the tracker's question before a frame reaches _before_propagate_frame,
    // whose stop end_direction later picks up from guard_stop_decision.
    guard_ = std::make_shared<sam3::FrameGuard>([&run, direction](std::int64_t local_frame_idx, bool runtime_reverse) {
      return run._before_propagate_frame(local_frame_idx, runtime_reverse, direction);
    });
    // Assignment replaces whatever hook was stored under this key; the earlier one is not put back
    // by the destructor.
    state_->hooks[key()] = guard_;
  }
  ~GuardHook() {
    const auto found = state_->hooks.find(key());
    // Comparing the pointers tells this object's guard from one installed under the same key
    // later, which has to stay in place.
    if (found != state_->hooks.end() && found->second == guard_) state_->hooks.erase(found);
  }
  // A copy would share the same guard, and the first of the two to be destroyed would remove it
  // while the other still counted on it.
  GuardHook(const GuardHook&) = delete;
  GuardHook& operator=(const GuardHook&) = delete;

 private:
  static std::string key() { return std::string(app::cli::sam3_frame_guard::EXTERNAL_FRAME_GUARD_KEY); }

  // Not owned: the caller keeps the inference state alive for as long as the hook exists.
  sam3::InferenceState* state_;
  std::shared_ptr<sam3::FrameGuard> guard_;
};

// The memory guard's stop of the walk: its decision with the frame to resume from.
void stop_for_guard(PropagationRun& run, const PropagationRun::Decision& decision, const std::string& direction,
                    std::string_view line) {
  // The decision is stored first because resume_frame is then written into that stored object. The
  // frame is the plate number of the last one handed over in this direction, or null if there was
  // none. A set partial_stop is also what ends the run.
  run.partial_stop = decision.to_dict();
  (*run.partial_stop)["resume_frame"] = frame_or_null(run.last_saved_by_direction, direction);
  debug(std::string(line) + values::str(*run.partial_stop));
}

// The stop of a walk that ran out of card memory, after the freed memory is reclaimed.
void stop_for_oom(const Walk& walk, const std::exception& e, const std::string& direction, std::string_view line) {
  PropagationRun& run = walk.run;
  // Stays empty when this direction has handed over no masks yet, so no frame from another
  // direction is offered as the place to resume.
  const std::optional<long long> resume = run.last_saved_by_direction.count(direction) != 0
                                              ? std::optional(run.last_saved_by_direction.at(direction))
                                              : std::nullopt;
  run.partial_stop = walk.server._build_oom_stop(direction, resume, e);
  reclaim();
  debug(std::string(line) + values::str(*run.partial_stop));
}

// One frame of the walk: counted, its masks handed to the publisher, its
// cache evicted; false when the memory guard stops the walk after it (the
// run's own guard is asked only when the tracker does not guard its frames).
// A failure of the publisher sets `publishing_failed` before it is raised.
bool take_frame(const Walk& walk, const sam3::StreamRecord& record, const std::string& direction, bool reverse,
                bool tracker_guards, bool& publishing_failed) {
  PropagationRun& run = walk.run;
  const PropagateRequest& req = walk.req;
  sam3::InferenceState* state = walk.inf_state.get();
  const long long frame_idx = record.frame_index;
  // The gate is told before the range test, so it also hears of frames that the request leaves
  // out.
  if (walk.gate) walk.gate->passed(frame_idx);
  const long long orig_frame_idx = frame_idx + req.frame_offset;
  // The range is compared with local indices, not plate numbers. A frame outside it is not
  // counted, published or shown to the memory guard, but its cache is still evicted and the walk
  // goes on, since the tracker may have to cross such frames to reach the requested ones.
  if ((req.start_frame && frame_idx < *req.start_frame) || (req.end_frame && frame_idx > *req.end_frame)) {
    walk.server._evict_frame_cache(state, frame_idx, std::nullopt, reverse);
    return true;
  }
  // frames_seen holds distinct frames, while work_seen holds pairs of direction and frame. A frame
  // walked both ways is therefore one covered frame but two units of work, and a repeat within one
  // direction sends no second progress message.
  run.frames_seen.insert(frame_idx);
  if (run.work_seen.insert({reverse, frame_idx}).second) run._emit_progress();
  const at::Tensor& masks = record.outputs.out_binary_masks;
  // A frame without masks still counts as seen, but it leaves last_saved_by_direction alone, so a
  // later stop resumes from the last frame that had something to publish.
  if (masks.defined() && masks.dim() > 0 && masks.size(0) > 0) {
    SupportSources support;
    if (walk.support_on) support = walk.server._frame_support_sources(state, frame_idx);
    std::vector<PublishItem> items =
        run._frame_items(record.outputs, frame_idx, orig_frame_idx, support.empty() ? nullptr : &support);
    try {
      // The flag lets walk_stream tell this failure from the tracker's own. Without it, a missing
      // key or a lack of memory raised while publishing would be logged as an expected end of the
      // walk.
      walk.publisher.put(std::move(items));
    } catch (...) {
      publishing_failed = true;
      throw;
    }
    // Counts one for each frame with masks, however many objects it holds. This and the two
    // updates below come after put, so a frame that the publisher did not accept is not reported
    // as saved.
    run.masks_count += 1;
    run.mask_frames_seen.insert(frame_idx);
    run.last_saved_by_direction[direction] = orig_frame_idx;
  }
  // Eviction comes last because the support sources above are read from the state for this same
  // frame.
  walk.server._evict_frame_cache(state, frame_idx, std::nullopt, reverse);
  // When the tracker guards its frames, the question was already asked through the hook before
  // inference, so asking again here would judge the frame twice.
  if (tracker_guards) return true;
  const std::optional<PropagationRun::Decision> decision = run._observe_vram_guard(orig_frame_idx, direction);
  if (!decision) return true;
  stop_for_guard(run, *decision, direction, "[VRAM GUARD] stopping propagation before OOM: ");
  return false;
}

// Walks the stream to its end or the memory guard's stop. Running out of card
// memory stops the run; the tracker's expected misses end the direction. A
// consumer failure raised by put is the publisher's, never the walk's.
void walk_stream(const Walk& walk, sam3::PropagationStream& stream, const std::string& direction, bool reverse,
                 bool tracker_guards) {
  bool publishing_failed = false;
  try {
    // An empty record marks the end of the stream. Leaving the loop through break instead means
    // that take_frame has set partial_stop, and end_direction then closes the stream that still
    // has frames left.
    while (std::optional<sam3::StreamRecord> record = stream.next()) {
      if (!take_frame(walk, *record, direction, reverse, tracker_guards, publishing_failed)) break;
    }
  } catch (const models::runtime::OutOfMemoryError& e) {
    if (publishing_failed) throw;
    // Setting partial_stop ends the whole run, not just this direction. The missing key and empty
    // memory cases below leave it unset, so the next direction is still walked.
    stop_for_oom(walk, e, direction, "[VRAM GUARD] caught CUDA OOM: ");
  } catch (const KeyError& e) {
    if (publishing_failed) throw;
    debug(direction + " propagation: cached_frame_outputs missing key " + e.what() +
          " — expected when forward didn't cover all frames, skipping");
  } catch (const std::exception& e) {
    if (publishing_failed || !is_runtime_kind(e)) throw;
    // Running out of memory can also arrive as a general runtime error and is then known by its
    // text. It is tested before the empty-memory case and leads to the same stop as the typed
    // exception above.
    if (app::cli::sam3_vram_guard::looks_like_cuda_oom(e)) {
      stop_for_oom(walk, e, direction, "[VRAM GUARD] caught runtime CUDA OOM: ");
    } else if (_is_empty_memory_error(e)) {
      debug(direction + " propagation raised empty-memory error (" + e.what() +
            ") — expected for multiplex, continuing");
    } else {
      throw;
    }
  }
}

// Drops the tracker's caches and the heavy memory of every frame the
// memory's reach no longer protects.
void trim_tracker_memory(const SAM3Server& server, sam3::InferenceState& state) {
  // Runs after each direction whose stream was opened, and so before refine_keyframes, which
  // relies on the memory left here. Clearing these caches means later steps have to prepare frame
  // features again.
  state.feature_cache.clear();
  state.cached_frame_outputs.clear();
  const long long pointer_reach = server._memory_reach().second;
  const std::set<long long> protected_frames = server._protected_frames(&state, pointer_reach);
  for (const auto& output_dict : _iter_tracking_output_dicts(&state)) {
    for (auto& [frame, entry] : output_dict->non_cond_frame_outputs) {
      // Only non-conditioning entries are visited, so prompted frames keep their memory. An
      // unprotected entry stays in the map and loses just its heavy fields, which leaves its frame
      // number and light fields available.
      if (protected_frames.count(frame) != 0 || !entry) continue;
      for (const std::string_view heavy : SAM3Server::HEAVY_MEMORY_FIELDS) entry->erase(std::string(heavy));
    }
  }
}

// The end of a direction: the frame guard's stop taken, a stopped stream
// closed, the tracker's memory trimmed and reclaimed.
void end_direction(const Walk& walk, sam3::PropagationStream& stream, const std::string& direction) {
  PropagationRun& run = walk.run;
  // A stop recorded during the walk wins over the guard's decision, so the first cause is the one
  // reported.
  if (run.guard_stop_decision && !run.partial_stop) {
    stop_for_guard(run, *run.guard_stop_decision, direction, "[VRAM GUARD] stopped before next frame inference: ");
  }
  if (run.partial_stop) {
    try {
      // A failed close is only logged, because the trimming below and the reply with the partial
      // result still have to happen.
      stream.close();
    } catch (const std::exception& e) {
      debug(std::string("[VRAM GUARD] stream close failed after partial stop: ") + e.what());
    }
  }
  if (walk.inf_state) trim_tracker_memory(walk.server, *walk.inf_state);
  // Follows the trimming so that the tensors just released are part of what can be reclaimed.
  reclaim();
  walk.server.log_vram("after " + direction + " pass (cleaned)");
}

// Walks one direction of the plan.
void walk_direction(const Walk& walk, const std::string& direction) {
  const bool reverse = direction == "backward";
  // A decision left from an earlier direction would otherwise be taken by end_direction as a stop
  // of this one.
  walk.run.guard_stop_decision.reset();
  // Requires a loaded video predictor; _propagate has already replied with a failure when there is
  // none.
  const sam3::Sam3VideoPredictor& predictor = *walk.server.residency().video_predictor();
  const sam3::Sam3VideoModel* model = predictor.model.get();
  // Guarding before inference needs a model that supports it and a single process. In other cases
  // take_frame asks the run's guard after each frame in range.
  const bool supports_frame_guard =
      model != nullptr && model->supports_external_frame_guard && predictor.world_size == 1;
  const std::unique_ptr<sam3::PropagationStream> stream = open_stream(walk, direction, reverse);
  if (!stream) return;
  {
    // The inner block ends the hook's life before end_direction closes the stream and trims the
    // state, so the guard is not called during that work.
    std::optional<GuardHook> hook;
    if (supports_frame_guard && walk.inf_state) hook.emplace(walk.inf_state.get(), walk.run, direction);
    walk_stream(walk, *stream, direction, reverse, supports_frame_guard);
  }
  end_direction(walk, *stream, direction);
}

// The keyframes re-run through the tracker's memory, unless the walk stopped
// or the request declines; the frames published. A failure falls back to the
// stored key masks.
std::set<long long> refine_keyframes(SAM3Server& server, const Json& req_id, const PropagateRequest& req,
                                     sam3::InferenceState* state, const PropagationRun& run) {
  std::set<long long> emitted;
  // Refinement is on by default: an absent refine_cond_frames means yes, and a value such as false
  // or 0 declines. After a partial stop the walk's memory is incomplete, so the set stays empty
  // and the stored masks are left to serve.
  if (run.partial_stop || (req.refine_cond_frames && !values::truthy(*req.refine_cond_frames))) return emitted;
  try {
    std::set<long long> keep_frames;
    if (const Json& keep = req.keep_cond_frames; values::truthy(keep)) {
      // This is raised inside the try, so a value that is not a list does not fail the request: it
      // is logged, and the keyframes fall back to their stored masks.
      if (!keep.is_array()) throw TypeError("keep_cond_frames must be a list of frames, not " + values::repr(keep));
      for (const Json& frame : keep) keep_frames.insert(values::to_int(frame));
    }
    // emitted is filled through a pointer while frames are published. If the call throws halfway,
    // the frames already out are still returned and are not published a second time from their
    // stored masks.
    const long long refined =
        server._refine_cond_frame_masks(req_id, req.output_folder(), state, req.frame_offset, req.start_frame,
                                        req.end_frame, &emitted, req.support_run_id(), keep_frames);
    if (refined != 0) debug("refined " + std::to_string(refined) + " keyframe mask(s) via memory path");
  } catch (const std::exception& e) {
    debug("cond-frame refine failed (" + kind_of(e) + ": " + e.what() + ") — using stored key masks");
  }
  return emitted;
}

// The objects the size gate kept absent, by object id, on the reply; nothing
// when the gate never fired.
void add_lost_frames(Json& data, const SizeGate& gate, const sam3::InferenceState& state, long long frame_offset) {
  const sam3::TrackerModel* tracker = gate.tracker.get();
  if (tracker == nullptr) throw RuntimeError("the size gate has no tracker to name its objects");
  // The gate knows objects by their index within a tracking state, and two states can both have an
  // index 0. The callback turns each index into the session's object id, and frame_offset is
  // passed for the frame numbers.
  const auto lost = gate.lost_frames(
      state.sam2_inference_states,
      [tracker](const sam3::TrackingState& tracking, long long obj_idx) {
        return tracker->_obj_idx_to_id(tracking, obj_idx);
      },
      frame_offset);
  if (lost.empty()) return;
  Json lost_frames = Json::object();
  for (const auto& [obj_id, frames] : lost) lost_frames[std::to_string(obj_id)] = frames;
  data["lost_frames"] = std::move(lost_frames);
  debug("size gate: kept absent " + lost_text(lost));
}

// The reply's summary of the run.
Json propagation_summary(const PropagationRun& run, const plans::PropagationPlan& plan, long long frame_offset) {
  // A complete run takes its count from the plan's coverage check. A partial run is expected to
  // fall short of the plan, so its distinct frames are simply counted.
  const long long frame_count = !run.partial_stop ? plan.validate_coverage(run.frames_seen)
                                                  : static_cast<long long>(run.frames_seen.size());
  Json data = {{"mask_count", run.masks_count},
               {"frame_count", frame_count},
               {"obj_ids", Json(std::vector<long long>(run.obj_ids_seen.begin(), run.obj_ids_seen.end()))},
               {"partial", run.partial_stop.has_value()}};
  if (run.partial_stop) {
    data["stop"] = *run.partial_stop;
  } else if (plan.expected_frame_count != 0) {
    // The range is given in plate numbers with both ends included: coverage 0 to 9 with an offset
    // of 1001 becomes [1001, 1010]. A partial run carries "stop" instead, and a plan that expects
    // no frames carries neither.
    data["walked"] = {plan.coverage_start + frame_offset, plan.coverage_end + frame_offset};
  }
  return data;
}

}  // namespace

std::vector<PublishItem> PropagationRun::_frame_items(const sam3::FrameOutputs& outputs, long long frame_idx,
                                                      long long orig_frame_idx, const SupportSources* support) {
  // The whole frame's stack of masks is moved to the CPU once, so the loop below works on views of
  // it instead of making a transfer for each object.
  at::Tensor masks = tensors::to_device(outputs.out_binary_masks.detach(), "cpu");
  if (masks.scalar_type() != at::kBool) masks = masks.to(at::kFloat);
  // Turns Nx1xHxW into NxHxW. Axis 0 counts the objects and is kept; an axis 1 longer than 1 would
  // mean several masks for one object, and the code refuses to choose among them.
  while (masks.dim() > 3) {
    if (masks.size(1) != 1) {
      throw ValueError("out_binary_masks of shape " + text::tuple_text(masks.sizes()) + " has an axis 1 longer than 1");
    }
    masks = masks.select(1, 0);
  }
  std::vector<double> probs;
  if (outputs.out_probs.defined()) {
    // Flattened and packed so that the raw pointer range below covers exactly numel() doubles.
    const at::Tensor flat = tensors::to_device(outputs.out_probs.detach(), "cpu").to(at::kDouble).flatten().contiguous();
    probs.assign(flat.data_ptr<double>(), flat.data_ptr<double>() + flat.numel());
  }
  const std::vector<std::int64_t>& ids = outputs.out_obj_ids;
  std::vector<PublishItem> items;
  for (long long i = 0; i < masks.size(0); ++i) {
    const at::Tensor obj_mask = plane_of(masks[i]);
    // When there are fewer ids than masks, the position stands in for the missing id: ids 7 and 9
    // with three masks give 7, 9 and 2. Missing probabilities are treated differently and leave
    // the confidence empty.
    const long long actual_id = i < static_cast<long long>(ids.size()) ? ids[static_cast<std::size_t>(i)] : i;
    obj_ids_seen.insert(actual_id);
    std::optional<double> prob;
    if (i < static_cast<long long>(probs.size())) prob = probs[static_cast<std::size_t>(i)];
    // Boolean masks are used as they are. Others must be strictly above 0.5, so a pixel of exactly
    // 0.5 is background.
    const at::Tensor fg = obj_mask.scalar_type() == at::kBool ? obj_mask : obj_mask.gt(0.5);
    std::optional<SupportRow> row;
    if (support != nullptr) {
      if (const auto found = support->find(actual_id); found != support->end()) row = found->second;
    }
    // binary_mask owns its pixels, so the item can wait in the publisher's queue after the
    // tracker's tensors for this frame are gone.
    items.push_back({.obj_id = actual_id,
                     .frame_idx = frame_idx,
                     .orig_frame_idx = orig_frame_idx,
                     .binary_mask = u8_of(fg),
                     .support_src = std::move(row),
                     .support_run_id = support_run_id,
                     .confidence = prob,
                     .output_dir = output_dir});
  }
  return items;
}

void PropagationRun::_emit_progress() {
  long long done = static_cast<long long>(work_seen.size());
  if (plan_frame_total == 0 || done <= 0) return;
  // Capped at the planned total, so extra work cannot push the bar past its end or make the
  // remaining time negative.
  done = std::min(done, plan_frame_total);
  const double elapsed = clock::seconds_since(t_prop_start);
  // With 50 of 200 units done after 100 seconds, this gives 2.00s/frame and 150 x 2 = 300 seconds
  // left, shown as 5:00. The bar follows units of work, while the "Frame" figure uses distinct
  // frames, which lag behind once a second direction crosses frames already seen.
  const double per_frame = elapsed / static_cast<double>(std::max(done, 1LL));
  const double eta = per_frame * static_cast<double>(std::max(plan_frame_total - done, 0LL));
  const long long covered = std::min(plan_frame_total, static_cast<long long>(frames_seen.size()));
  const auto s = static_cast<long long>(eta);
  const std::string message = fmt::format("Frame {}/{} - {:.2f}s/frame - ETA {}:{:02d}", covered, plan_frame_total,
                                          per_frame, s / 60, s % 60);
  if (progress) {
    progress(done, plan_frame_total, app::twk_text::not_text(message));
  }
}

void SAM3Server::handle_propagate(const Json& req_id, const PropagateRequest& request) {
  // The publisher belongs to this function and so outlasts the locals of _propagate, even when
  // that call throws. Its callback therefore holds just the server and a copy of the request id,
  // nothing that lives inside the run.
  Publisher publisher([this, req_id](std::vector<PublishItem>& items) { publish_frame(req_id, items); },
                      "sam3-publish");
  _propagate(req_id, request, publisher);
}

// Called by the publisher for the masks of one walked frame, which go out in the order
// _frame_items built them. Keyframes do not pass through here; they call _publish_obj_mask
// directly.
void SAM3Server::publish_frame(const Json& req_id, std::vector<PublishItem>& items) {
  for (const PublishItem& item : items) _publish_obj_mask(req_id, item.output_dir, item);
}

void SAM3Server::_propagate(const Json& req_id, const PropagateRequest& request, Publisher& publisher) {
  const PropagateRequest req = checked_request(request, sessions_.active());
  PropagationRun run = host_propagation_run(req);

  // These refusals and the frame check below send a failure reply and return before any direction
  // is walked. A bad range or session id is different: checked_request raises it as an exception.
  if (!residency_.video_predictor()) return _respond(protocol::failure(req_id, "No video model loaded", false));
  if (!values::truthy(req.session_id)) return _respond(protocol::failure(req_id, "No active video session", false));
  const std::shared_ptr<sam3::InferenceState> inf_state = _get_inner_inference_state(req.session_id);
  const long long session_frames = inf_state ? inf_state->num_frames : 0;
  if (std::optional<std::string> refused = frames_refusal(req, session_frames)) {
    return _respond(protocol::failure(req_id, std::move(*refused), false));
  }
  const plans::PropagationPlan plan = plans::build_propagation_plan({.num_frames = session_frames,
                                                                     .start_frame = req.start_frame,
                                                                     .end_frame = req.end_frame,
                                                                     .start_frame_index = req.start_frame_index,
                                                                     .forward_only = req.forward_only,
                                                                     .backward_only = req.backward_only});
  debug("propagation plan: directions=" + values::str(Json(plan.directions)) + " coverage=" +
        std::to_string(plan.coverage_start) + "-" + std::to_string(plan.coverage_end) +
        " anchor=" + values::str(req.start_frame_index ? Json(*req.start_frame_index) : Json(nullptr)));
  log_vram("before propagation");

  const std::shared_ptr<SizeGate> gate = residency_.size_gate();
  // Cleared before the first direction because fired() is read at the end to decide whether the
  // reply lists lost frames, and that list should speak of this run.
  if (gate) gate->clear();
  run.output_dir = req.output_folder();
  run.support_run_id = req.support_run_id();
  run.plan_frame_total = plan.expected_frame_count;
  run.progress = [this, req_id](long long current, long long total, std::string_view message) {
    _respond(protocol::progress(req_id, current, total, message));
  };
  // Support rows are gathered during the walk only if capture is on and the request has both a run
  // id and an output folder.
  const bool support_on = support_capture() && req.run_id && !req.output_dir.empty();
  // The clock starts after the session lookup and the planning, so the time per frame in the
  // progress text measures the walk alone.
  run.t_prop_start = Clock::now();

  const Walk walk{*this, req, inf_state, gate, run, publisher, support_on};
  for (const std::string& direction : plan.directions) {
    walk_direction(walk, direction);
    if (run.partial_stop) break;
  }

  // Every walk frame is out before a keyframe is published again.
  publisher.close();
  std::set<long long> emitted_cond_frames = refine_keyframes(*this, req_id, req, inf_state.get(), run);
  // Frames the walk published with masks and keyframes just refined are both left out of the
  // stored pass, so an older key mask does not overwrite a newer result.
  std::set<long long> skip_frames = run.mask_frames_seen;
  skip_frames.insert(emitted_cond_frames.begin(), emitted_cond_frames.end());
  const auto [stored_frames, stored_obj_ids] =
      _emit_stored_cond_frame_masks(req_id, req.output_folder(), inf_state.get(), req.frame_offset, req.start_frame,
                                    req.end_frame, skip_frames, req.support_run_id());

  emitted_cond_frames.insert(stored_frames.begin(), stored_frames.end());
  long long new_cond_mask_frames = 0;
  // Counts just the keyframes the walk gave no masks for, since masks_count is a count of frames.
  // If the walk published frames 0 to 9 and keyframes 0 and 12 followed, this adds 1 and the total
  // is 11.
  for (const long long frame : emitted_cond_frames) new_cond_mask_frames += run.mask_frames_seen.count(frame) == 0;
  // Merged before the summary, because the coverage check reads frames_seen and a keyframe
  // published here counts as covered.
  run.frames_seen.insert(emitted_cond_frames.begin(), emitted_cond_frames.end());
  run.obj_ids_seen.insert(stored_obj_ids.begin(), stored_obj_ids.end());
  run.masks_count += new_cond_mask_frames;

  Json data = propagation_summary(run, plan, req.frame_offset);
  if (gate && gate->fired() && inf_state) add_lost_frames(data, *gate, *inf_state, req.frame_offset);
  _respond(protocol::response(req_id, true, std::move(data)));
}

std::set<long long> SAM3Server::_emit_video_res_frame_masks(const Json& req_id,
                                                            const std::optional<std::string>& output_dir,
                                                            const sam3::TrackerModel& tracker,
                                                            const sam3::TrackingState& sam2_state,
                                                            const at::Tensor& video_res_masks, long long frame_idx,
                                                            long long frame_offset,
                                                            const SupportSources* support_sources,
                                                            const std::string& support_run_id) {
  long long batch_size = 0;
  try {
    // A state whose objects cannot be counted yields an empty set. Both callers read that as
    // "nothing published" and do not report the frame as emitted.
    batch_size = tracker._get_obj_num(sam2_state);
  } catch (const std::exception&) {
    return {};
  }
  // An undefined or scalar tensor counts as no entries. The loop then runs to the smaller of
  // objects and masks, so neither an object without a mask nor a mask without an object is
  // touched.
  const long long entries = video_res_masks.defined() && video_res_masks.dim() > 0 ? video_res_masks.size(0) : 0;
  const long long orig_frame_idx = frame_idx + frame_offset;
  const bool with_support =
      support_sources != nullptr && !support_sources->empty() && output_dir && !output_dir->empty();
  std::set<long long> emitted_obj_ids;
  for (long long obj_idx = 0; obj_idx < std::min(batch_size, entries); ++obj_idx) {
    const long long obj_id = tracker._obj_idx_to_id(sam2_state, obj_idx);
    const at::Tensor mask_array =
        tensors::to_device(plane_of(video_res_masks[obj_idx]).detach(), "cpu").to(at::kFloat);
    std::optional<SupportRow> row;
    if (with_support) {
      if (const auto found = support_sources->find(obj_id); found != support_sources->end()) row = found->second;
    }
    // Publishes on the calling thread, not through the queue. The cut is at 0 here, unlike the 0.5
    // in _frame_items, and a value of exactly 0 is background. No confidence is set on the item.
    _publish_obj_mask(req_id, output_dir,
                      {.obj_id = obj_id,
                       .frame_idx = frame_idx,
                       .orig_frame_idx = orig_frame_idx,
                       .binary_mask = u8_of(mask_array.gt(0.0)),
                       .support_src = std::move(row),
                       .support_run_id = support_run_id});
    emitted_obj_ids.insert(obj_id);
  }
  return emitted_obj_ids;
}

std::pair<std::set<long long>, std::set<long long>> SAM3Server::_emit_stored_cond_frame_masks(
    const Json& req_id, const std::optional<std::string>& output_dir, sam3::InferenceState* inf_state,
    long long frame_offset, std::optional<long long> start_frame, std::optional<long long> end_frame,
    const std::set<long long>& skip_frames, const std::string& support_run_id) {
  const sam3::TrackerModel* tracker = residency_.tracker_model();
  if (tracker == nullptr || inf_state == nullptr) return {};
  std::set<long long> emitted_frames;
  std::set<long long> emitted_obj_ids;
  for (const auto& sam2_state : inf_state->sam2_inference_states) {
    if (!sam2_state || !sam2_state->output_dict) continue;
    for (const auto& [frame_idx, current_out] : sam2_state->output_dict->cond_frame_outputs) {
      // The limits and skip_frames are in local indices. Frames emitted within this loop are not
      // added to the skip set, because another tracking state may hold other objects prompted on
      // the same frame, and those need publishing too.
      if (skip_frames.count(frame_idx) != 0 || (start_frame && frame_idx < *start_frame) ||
          (end_frame && frame_idx > *end_frame) || !current_out) {
        continue;
      }
      // The high-resolution mask is preferred and pred_masks is the fallback. An entry with
      // neither is passed over, leaving its frame out of the returned set.
      const at::Tensor* pred_masks = field(*current_out, "pred_masks_high_res");
      if (pred_masks == nullptr) pred_masks = field(*current_out, "pred_masks");
      if (pred_masks == nullptr) continue;
      at::Tensor video_res_masks;
      {
        const c10::InferenceMode inference;
        video_res_masks = tracker->_get_orig_video_res_output(*sam2_state, *pred_masks).second;
      }
      SupportSources support;
      const bool with_support = support_capture() && !support_run_id.empty();
      if (with_support) {
        // Support rows are built from pred_masks even when the published mask came from the
        // high-resolution field. Either argument can be null if the entry lacks it.
        support = _support_rows_from_entry(tracker, *sam2_state, field(*current_out, "pred_masks"),
                                           field(*current_out, "object_score_logits"));
      }
      const std::set<long long> frame_obj_ids =
          _emit_video_res_frame_masks(req_id, output_dir, *tracker, *sam2_state, video_res_masks, frame_idx,
                                      frame_offset, with_support ? &support : nullptr, support_run_id);
      if (frame_obj_ids.empty()) continue;
      emitted_frames.insert(frame_idx);
      emitted_obj_ids.insert(frame_obj_ids.begin(), frame_obj_ids.end());
      debug("cond frame " + std::to_string(frame_idx + frame_offset) + ": emitted stored key mask");
    }
  }
  return {emitted_frames, emitted_obj_ids};
}

long long SAM3Server::_refine_cond_frame_masks(const Json& req_id, const std::optional<std::string>& output_dir,
                                               sam3::InferenceState* inf_state, long long frame_offset,
                                               std::optional<long long> start_frame, std::optional<long long> end_frame,
                                               std::set<long long>* emitted_frame_indices,
                                               const std::string& support_run_id,
                                               const std::set<long long>& keep_frames) {
  sam3::Sam3VideoModel* model = residency_.video_model();
  sam3::TrackerModel* tracker = model != nullptr && model->tracker ? model->tracker->model.get() : nullptr;
  if (tracker == nullptr || inf_state == nullptr) return 0;
  long long refined = 0;
  // Shared across the tracking states: if two of them were prompted on frame 12, its features are
  // prepared for the first and reused for the second.
  std::set<long long> feats_ready;
  for (const auto& sam2_state : inf_state->sam2_inference_states) {
    if (!sam2_state || !sam2_state->output_dict) continue;
    const std::shared_ptr<sam3::OutputDict> output_dict = sam2_state->output_dict;
    // Both kinds of entry are needed: conditioning frames are what gets re-run, and the other
    // frames are the tracked memory that makes the new result differ from the stored one.
    if (output_dict->cond_frame_outputs.empty() || output_dict->non_cond_frame_outputs.empty()) continue;
    long long batch_size = 0;
    try {
      batch_size = tracker->_get_obj_num(*sam2_state);
    } catch (const std::exception&) {
      continue;
    }
    if (batch_size <= 0) continue;
    std::vector<long long> frames;
    // The frame numbers are copied out first, so no iterator into the map is held while the same
    // dictionary is handed to the tracker.
    for (const auto& [frame_idx, entry] : output_dict->cond_frame_outputs) frames.push_back(frame_idx);
    for (const long long frame_idx : frames) {
      // Frames in keep_frames are passed over and not reported as emitted, which leaves them to
      // the stored pass unless the walk already published them.
      if ((start_frame && frame_idx < *start_frame) || (end_frame && frame_idx > *end_frame) ||
          keep_frames.count(frame_idx) != 0) {
        continue;
      }
      sam3::OutputEntry refined_out;
      at::Tensor video_res_masks;
      {
        // Inference mode and bfloat16 autocast last just for this block, so building support rows
        // and publishing run outside them.
        const c10::InferenceMode inference;
        const tensors::Autocast autocast(device_type(), at::kBFloat16);
        if (feats_ready.count(frame_idx) == 0) {
          model->_prepare_backbone_feats(*inf_state, frame_idx, false);
          feats_ready.insert(frame_idx);
        }
        at::Tensor pred_masks;
        // The keyframe is run as an ordinary tracked frame: no points, no mask and not marked as
        // an initial conditioning frame, so its result comes from memory. The memory encoder stays
        // off and the output is kept in a local, so this function does not replace the stored key
        // entry.
        std::tie(refined_out, pred_masks) = tracker->_run_single_frame_inference(
            *sam2_state, {.output_dict = output_dict,
                          .frame_idx = frame_idx,
                          .batch_size = batch_size,
                          .is_init_cond_frame = false,
                          .point_inputs = std::nullopt,
                          .mask_inputs = std::nullopt,
                          .reverse = false,
                          .run_mem_encoder = false});
        video_res_masks = tracker->_get_orig_video_res_output(*sam2_state, pred_masks).second;
      }
      SupportSources support;
      const bool with_support = support_capture() && !support_run_id.empty();
      if (with_support) {
        support = _support_rows_from_entry(tracker, *sam2_state, field(refined_out, "pred_masks"),
                                           field(refined_out, "object_score_logits"));
      }
      const std::set<long long> frame_obj_ids =
          _emit_video_res_frame_masks(req_id, output_dir, *tracker, *sam2_state, video_res_masks, frame_idx,
                                      frame_offset, with_support ? &support : nullptr, support_run_id);
      if (frame_obj_ids.empty()) continue;
      // The return value counts object masks, while emitted_frame_indices collects frames: one
      // keyframe with three objects adds 3 here and a single index there. The index is recorded
      // right after publishing, so it survives a failure on a later frame.
      refined += static_cast<long long>(frame_obj_ids.size());
      if (emitted_frame_indices != nullptr) emitted_frame_indices->insert(frame_idx);
      debug("cond frame " + std::to_string(frame_idx + frame_offset) + ": mask re-run via memory path");
    }
  }
  return refined;
}

}  // namespace twk::sam3_host
