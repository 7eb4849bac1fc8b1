// Tracking, the service's own: each layer with keyframe prompts becomes one
// video session of the segmentation host, prompted with the layer's
// keyframes, propagated through the model frames into the layer's SAM folder,
// and closed; the outcome goes into the session's track records.

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/messages/sam3.hpp"
#include "app/errors.hpp"
#include "app/names.hpp"
#include "app/service/vorlane_service.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::service {
namespace {

namespace seg = seg_session;
namespace sw = segmentation_wrapper;
namespace messages = engine_host::messages;
namespace sam3 = engine_host::messages::sam3;

std::shared_ptr<log::Logger> logger() { return log::get("app.service.tracking"); }

// The layer's SAM folder inside the clip's SAM folder.
stdfs::path layer_masks_dir(const TrackOptions& options, long long layer_id) {
  return stdfs::path(options.masks_base_dir) / stdfs::path(clip_layout::alpha_layer_subdir("sam", layer_id)).filename();
}

// A retrack starts the layer's folder empty, so no frame of an earlier track
// passes for one of this track.
void clear_masks(const stdfs::path& folder) {
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && text::lower(it->path().extension().string()) == ".png") stdfs::remove(it->path(), ec);
  }
}

// The host names each object's picture by object and frame; the layer's
// folder holds one frame per picture, named by the folder, the union of the
// layer's objects on that frame. Each object picture is replaced by its frame;
// returns how many frames were published.
long long publish_layer_frames(const stdfs::path& folder, const std::vector<long long>& objects) {
  std::map<long long, std::vector<stdfs::path>> by_frame;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long long> obj = names::parse_tag(name, "obj");
    const std::optional<long long> frame = names::parse_trailing(name);
    if (!obj || !frame || it->path().extension() != ".png" || !name.starts_with("obj_")) continue;
    if (std::find(objects.begin(), objects.end(), *obj) != objects.end()) by_frame[*frame].push_back(it->path());
  }
  for (const auto& [frame, pictures] : by_frame) {
    const stdfs::path target = folder / names::seq_name(folder, frame, "png");
    if (pictures.size() == 1) {
      stdfs::rename(pictures.front(), target);
      continue;
    }
    cv::Mat joined;
    for (const stdfs::path& picture : pictures) {
      const cv::Mat mask = cv::imread(picture.string(), cv::IMREAD_GRAYSCALE);
      if (mask.empty()) throw RuntimeError("cannot read the mask " + picture.string());
      joined = joined.empty() ? mask : (joined | mask);
    }
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", joined, png)) throw RuntimeError("cannot encode the mask " + target.string());
    fs::write_atomic(target, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    for (const stdfs::path& picture : pictures) stdfs::remove(picture);
  }
  return static_cast<long long>(by_frame.size());
}

// What one layer's track gave, for the session's track records.
struct LayerOutcome {
  Json reply;                                // propagate's summary
  std::optional<std::vector<double>> bbox;   // union of the frame masks' bounds
  std::vector<long long> prompted;           // the objects prompted, first prompt first
  long long frames = 0;                      // the layer's frames published
};

void widen(std::optional<std::vector<double>>& held, const Json& bbox) {
  if (!bbox.is_array() || bbox.size() != 4) return;
  std::vector<double> box;
  for (const Json& v : bbox) box.push_back(values::to_float(v));
  if (!held) {
    held = box;
    return;
  }
  for (int i = 0; i < 2; ++i) (*held)[i] = std::min((*held)[i], box[i]);
  for (int i = 2; i < 4; ++i) (*held)[i] = std::max((*held)[i], box[i]);
}

Json propagate_params(const TrackOptions& options, const Json& session_id, const stdfs::path& out_dir,
                      long long anchor) {
  const sam3::PropagateRequest request{.session_id = session_id,
                                       .output_dir = out_dir,
                                       .forward_only = options.track_direction == "forward",
                                       .backward_only = options.track_direction == "backward",
                                       .start_frame_index = anchor,
                                       .frame_offset = options.start_frame};
  return options::to_request(request, sam3::PROPAGATE_REQUEST);
}

Json close_params(const Json& session_id) {
  return options::to_request(sam3::SessionRequest{.session_id = session_id}, sam3::SESSION_REQUEST);
}

// The keyframe's prompt for the session, as the host reads it.
Json prompt_params(const seg::SegSession::LayerKeyframe& entry, const Json& session_id) {
  sam3::AddPromptRequest request = options::from_request<sam3::AddPromptRequest>(
      seg::build_keyframe_prompt_args(*entry.keyframe, entry.obj_id), sam3::ADD_PROMPT_REQUEST);
  request.session_id = session_id;
  return options::to_request(request, sam3::ADD_PROMPT_REQUEST);
}

LayerOutcome track_layer(sw::Sam3HostWrapper& host, seg::SegSession& session, const seg::Layer& layer,
                         const TrackOptions& options, progress_context::Bar* bar) {
  progress_context::ProgressContext* ctx = options.ctx;
  const auto stop_check = [ctx] {
    if (ctx != nullptr) ctx->check_cancel();
  };
  const sam3::StartSessionRequest start{
      .input_dir = options.frames_dir, .frame_margin = options.frame_margin, .shared_memory = options.shared_memory};
  const Json opened = host.start_video_session(options::to_request(start, sam3::START_SESSION_REQUEST),
                                               [&](long long, long long, const std::string&) { stop_check(); });
  const Json session_id = opened.value("session_id", Json());
  const stdfs::path out_dir = layer_masks_dir(options, layer.object_id);
  LayerOutcome outcome;
  try {
    long long anchor = -1;
    for (const seg::SegSession::LayerKeyframe& entry : session.iter_layer_keyframes(layer.object_id)) {
      if (!entry.keyframe) continue;
      host.add_prompt(prompt_params(entry, session_id));
      if (std::find(outcome.prompted.begin(), outcome.prompted.end(), entry.obj_id) == outcome.prompted.end()) {
        outcome.prompted.push_back(entry.obj_id);
      }
      anchor = anchor < 0 ? entry.frame_index : std::min(anchor, entry.frame_index);
    }
    if (options.track_mode == "retrack") clear_masks(out_dir);
    outcome.reply = host.propagate(
        propagate_params(options, session_id, out_dir, anchor),
        [&](long long current, long long total, const std::string&) {
          stop_check();
          if (bar != nullptr && total > 0) {
            bar->set_in_section(static_cast<double>(std::min(current, total)) / static_cast<double>(total), current);
          }
        },
        [&](const Json& event) {
          stop_check();
          widen(outcome.bbox, event.value("bbox", Json()));
        });
    outcome.frames = publish_layer_frames(out_dir, outcome.prompted);
  } catch (...) {
    // The session goes with the failure; a host that is gone has none to close.
    if (host.child_pid()) {
      try {
        host.close_video_session(close_params(session_id));
      } catch (const std::exception& e) {
        logger()->warn("closing the video session of layer {} failed: {}", layer.object_id, e.what());
      }
    }
    // A stopped track keeps what it tracked: the host is gone, and the frames
    // it wrote become the layer's, counted in the stop.
    if (ctx != nullptr && ctx->is_cancelled()) {
      throw JobCancelledError(ctx->clip_name(), publish_layer_frames(out_dir, outcome.prompted));
    }
    throw;
  }
  host.close_video_session(close_params(session_id));
  return outcome;
}

// A propagation's outcome into the session's track records.
void record(seg::SegSession& session, const seg::Layer& layer, const LayerOutcome& outcome) {
  const Json& reply = outcome.reply;
  for (const Json& obj : reply.value("obj_ids", Json::array())) {
    if (seg::ObjectMeta* meta = session.objects.find(values::to_int(obj))) meta->tracked = true;
  }
  if (outcome.bbox) session._track_layer_bboxes[layer.object_id] = *outcome.bbox;
  if (const Json* lost = json::find(reply, "lost_frames"); lost != nullptr && lost->is_object()) {
    std::set<long long>& frames = session._track_lost_frames[layer.object_id];
    for (const auto& [obj, list] : lost->items()) {
      if (!list.is_array()) continue;
      for (const Json& frame : list) {
        if (frame.is_number()) frames.insert(values::to_int(frame));
      }
    }
  }
  if (!values::truthy(reply.value("partial", Json(false)))) return;
  Json stop = reply.value("stop", Json::object());
  stop["layer_id"] = layer.object_id;
  session._partial_track_stop = stop;
  session._partial_track_masks_saved = values::to_int(reply.value("mask_count", Json(0)));
  for (const long long obj : outcome.prompted) {
    session._resume_checkpoints.push_back({{"layer_id", layer.object_id},
                                           {"obj_id", obj},
                                           {"direction", stop.value("direction", Json())},
                                           {"frame", stop.value("resume_frame", Json())}});
  }
}

}  // namespace

long long VorlaneService::track_segmentation_layers(seg::SegSession& session, const TrackOptions& options) {
  progress_context::ProgressContext* ctx = options.ctx;
  std::vector<const seg::Layer*> layers;
  for (const seg::Layer& layer : session.layers) {
    if (!session.iter_layer_keyframes(layer.object_id).empty()) layers.push_back(&layer);
  }
  if (layers.empty()) throw VorlaneError("No layer has a keyframe prompt to track");
  // This run's outcome replaces whatever an earlier track left.
  session.apply_track_runtime_handoff(Json::object());
  if (!sam3_) sam3_ = std::make_unique<sw::Sam3HostWrapper>(segmentation_);
  progress_context::Bar* bar = nullptr;
  if (ctx != nullptr) bar = &ctx->bar(static_cast<double>(layers.size()), options.total_frames);

  long long masks = 0;
  try {
    for (const seg::Layer* layer : layers) {
      if (ctx != nullptr) {
        ctx->check_cancel();
        ctx->status("Tracking layer '" + layer->name + "'");
      }
      if (bar != nullptr) bar->section(1);
      LayerOutcome outcome;
      try {
        outcome = track_layer(*sam3_, session, *layer, options, bar);
      } catch (const JobCancelledError&) {
        throw;
      } catch (const std::exception& e) {
        if (ctx != nullptr && ctx->is_cancelled()) throw JobCancelledError(ctx->clip_name(), 0);
        throw VorlaneError("Tracking layer '" + layer->name + "' (id " + std::to_string(layer->object_id) +
                               ") failed: " + e.what(),
                           std::current_exception());
      }
      record(session, *layer, outcome);
      // Frames, not the host's pictures: a track both ways writes its anchor
      // frame twice, and each object of the layer its own picture.
      masks += outcome.frames;
      if (bar != nullptr) bar->finish_section();
      // A stop for card memory ends the run: the next layer would meet the same card.
      if (!session._partial_track_stop.is_null()) break;
    }
  } catch (const JobCancelledError& e) {
    // The stop counts the earlier layers' masks with the frames of the layer it stopped.
    throw JobCancelledError(e.clip_name(), masks + e.frames());
  }
  if (bar != nullptr && session._partial_track_stop.is_null()) bar->done_all();
  return masks;
}

}  // namespace twk::app::service
