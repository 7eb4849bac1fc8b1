#pragma once
// SAM3Server, the one server object of sam3_host: its state, the request loop
// and its command table, the replies, and the smallest commands. One request is
// served at a time on the loop's thread; other threads only write messages
// (through _respond and the emitter, which keeps lines whole).

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/sam3_vram_guard.hpp"
#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/image/frame_margin.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/plate_staging.hpp"
#include "cli/sam3_host/residency.hpp"
#include "cli/sam3_host/result_caches.hpp"
#include "cli/sam3_host/server_outside.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/json.hpp"

namespace at {
class Tensor;
}
namespace twk::models::sam3 {
struct EncoderState;
class InteractiveHead;
struct FrameOutputs;
struct InferenceState;
struct OutputDict;
struct TrackingState;
class TrackerModel;
}  // namespace twk::models::sam3
namespace twk::app::cli::sam3_size_gate {
struct SizeGate;
}
namespace twk::app::publish_queue {
template <class Piece>
class PublishQueue;
}

namespace twk::sam3_host {

// The phrase features the interactive commands are handed (interactive.hpp).
struct TextFeatures;
// The interactive head of the image model (interactive_head.hpp).
using InteractiveHead = models::sam3::InteractiveHead;
using SizeGate = app::cli::sam3_size_gate::SizeGate;

// The commands' messages: the params each handler is given, read.
using app::engine_host::messages::sam3::AddPromptRequest;
using app::engine_host::messages::sam3::EditMaskRequest;
using app::engine_host::messages::sam3::InteractiveRequest;
using app::engine_host::messages::sam3::LoadModelRequest;
using app::engine_host::messages::sam3::PropagateRequest;
using app::engine_host::messages::sam3::SegmentMultiRequest;
using app::engine_host::messages::sam3::SegmentRequest;
using app::engine_host::messages::sam3::SessionRequest;
using app::engine_host::messages::sam3::StartSessionRequest;
using app::engine_host::messages::sam3::WarmupRequest;

// A video prompt handed on by add_prompt, with what the request said.
struct VideoPromptArgs {
  Json req_id;
  Json session_id;
  Json frame_index;
  long long obj_id = 0;
  std::string mask_path;           // the mask prompt's picture
  std::vector<std::string> texts;  // the phrases of a multi-text prompt
  Json points;                     // null: none
  Json point_labels;
  bool clear_old_points = true;
  std::optional<std::string> output_path;
};

// One object's tracker evidence on one frame: its low-resolution mask logits
// (2-D float) and its presence score logit.
struct SupportRow {
  cv::Mat logits;
  double score = 0;
};
using SupportSources = std::map<long long, SupportRow>;

// One object's mask of one frame to publish: at session resolution, 0/255.
struct PublishItem {
  long long obj_id = 0;
  long long frame_idx = 0;       // in the session
  long long orig_frame_idx = 0;  // the plate frame it is published under
  cv::Mat binary_mask;
  std::optional<SupportRow> support_src;
  std::string support_run_id;
  std::optional<double> confidence;
  // The run's output folder (none: no files), which the publisher hands on.
  std::optional<std::string> output_dir;
};

// The publisher of a propagate request: one frame's items a piece.
using Publisher = app::publish_queue::PublishQueue<std::vector<PublishItem>>;

// The name of a failure's kind as the parent reads it ("ValueError",
// "RuntimeError" for the tensor runtime's own failures, "MemoryError").
std::string kind_of(const std::exception& error);

// Garbage has no collector here; the allocator hands freed pages back, the
// card's cache goes back to the driver, then "VRAM cleaned up".
void cleanup();

// A crop box (x0, y0, x1, y1) in pixels of the picture as read.
using CropBox = std::array<int, 4>;

// How _get_encoder_state finds its state: none for `cache_key` turns the
// cache off for the call.
struct EncoderStateOptions {
  std::optional<std::string> cache_key;
  app::frame_margin::Margin margin = app::frame_margin::NO_MARGIN;
  std::optional<CropBox> crop;
  bool want_interactive = false;
};

class SAM3Server {
 public:
  using Handler = app::engine_host::base_server::CommandHandler;
  using CommandTable = app::engine_host::base_server::CommandTable;
  using Reporter = sam3_host::Reporter;

  static constexpr int CLEANUP_INTERVAL = 100;
  static constexpr int KEEP_RECENT_FRAMES = 3;
  static constexpr int OUTPUT_DICT_KEEP = 30;
  static constexpr bool VRAM_GUARD_ENABLED = true;
  static constexpr double VRAM_GUARD_MIN_FREE_GB = 0.5;
  static constexpr double VRAM_GUARD_RESERVED_RATIO = 0.94;
  static constexpr int VRAM_GUARD_SAMPLES = 3;
  static constexpr std::array<std::string_view, 4> HEAVY_MEMORY_FIELDS = {
      "maskmem_features", "maskmem_pos_enc", "image_features", "image_pos_enc"};

  // What the server reaches outside itself.
  using Outside = ServerOutside;
  static Outside host_outside();

  explicit SAM3Server(std::filesystem::path checkpoint_dir, int max_num_objects = 16,
                      double output_prob_thresh = 0.5, Outside outside = host_outside());
  virtual ~SAM3Server();
  SAM3Server(const SAM3Server&) = delete;
  SAM3Server& operator=(const SAM3Server&) = delete;

  // Serves the request lines of standard input until they end or "shutdown"
  // has been answered.
  void run_loop();
  // The same over `next_line`.
  void run_loop(const std::function<std::optional<app::engine_host::base_server::BoundedLine>()>& next_line);

  // The 21 commands in their order.
  virtual CommandTable commands();

  // Writes the event (protocol::*) with its id first; a response also carries
  // the TensorRT fallbacks noted since the last one.
  void _respond(Json event);
  Reporter _build_reporter(const Json& req_id, long long total);
  void handle_ping(const Json& req_id, const Json& params);
  void handle_shutdown(const Json& req_id, const Json& params);
  // Loads the SAM 3 package (timed) and reads the checkpoint once through the
  // file cache, building nothing.
  void handle_warmup(const Json& req_id, const WarmupRequest& req);

  // The models' residency (residency.cpp) and its commands (residency_commands.cpp).
  Residency& residency() noexcept { return residency_; }
  const Residency& residency() const noexcept { return residency_; }
  void handle_load_model(const Json& req_id, const LoadModelRequest& req);
  void handle_offload(const Json& req_id, const Json& params);
  void handle_unload(const Json& req_id, const Json& params);
  void handle_configure(const Json& req_id, const Json& params);
  void handle_invalidate_cache(const Json& req_id, const Json& params);
  void handle_release_plate_store(const Json& req_id, const Json& params);
  void handle_release_frames(const Json& req_id, const Json& params);
  // Phrase segmentation of one picture (segment_commands.cpp).
  void handle_segment_frame(const Json& req_id, const SegmentRequest& req);
  void handle_segment_frame_multi(const Json& req_id, const SegmentMultiRequest& req);
  // Hands the operator's threshold to the processor when it differs; a value
  // that is no number is logged and leaves the processor's own.
  void _apply_confidence_threshold(const Json& threshold);
  // The device type autocast is entered for.
  const std::string& device_type() const noexcept { return outside_.device_type; }
  // TARNWICK_SAM3_SUPPORT as the host started.
  bool support_capture() const noexcept { return outside_.switches.support_capture; }
  // The encoder-state cache's key: the base key, then "|crop" and the box,
  // then "|margin" and the margin's four sides when it has any.
  static std::string _state_cache_key(const std::string& cache_key, const app::frame_margin::Margin& margin,
                                      const std::optional<CropBox>& crop);
  // The image processor's encoder state of the picture at `image_path` (cut
  // to the crop box, padded by the margin), from the cache when it holds it;
  // the very object the cache holds. The image mode must be resident.
  std::shared_ptr<models::sam3::EncoderState> _get_encoder_state(const std::string& image_path,
                                                                 const EncoderStateOptions& options = {});
  // The image model's interactive head, attached from the checkpoint at its
  // first use ("interactive head attached in <s>s"); none without an image model.
  virtual std::shared_ptr<InteractiveHead> _interactive_head();
  // The text encoder over a list of phrases on a device; none for a result that is no map.
  using ForwardText =
      std::function<std::optional<TextFeatures>(const std::vector<std::string>& phrases, const std::string& device)>;
  // A private copy of the phrase's text features, from the cache of eight
  // phrases or computed and kept; none when the encoder gave no map.
  std::optional<TextFeatures> _text_features(const std::string& text, const ForwardText& forward_text);
  // Interactive segmentation of one frame, and pin edits of a stored frame mask.
  void handle_segment_frame_interactive(const Json& req_id, const InteractiveRequest& request);
  void handle_edit_frame_mask(const Json& req_id, const EditMaskRequest& req);
  const ResultCaches& result_caches() const noexcept { return caches_; }
  ResultCaches& result_caches() noexcept { return caches_; }

  // One reading of the card's memory; none without a card.
  static std::optional<app::cli::sam3_vram_guard::VRAMSnapshot> _sample_vram();
  // The stop record of a propagation that ran out of card memory.
  Json _build_oom_stop(const std::string& direction, std::optional<long long> resume_frame,
                       const std::exception& exc) const;
  // The six-key report of the card's memory now against `allocated_before`,
  // with its "[VRAM] " line; null without a card.
  Json _prompt_vram_report(std::int64_t allocated_before, std::string_view label = "prompt") const;
  // The "add_prompt" handler: the prompt handler's replies carry their card cost.
  void _add_prompt_measured(const Json& req_id, const AddPromptRequest& req);
  // The video prompt handler; the video sessions bring it.
  virtual void handle_add_prompt(const Json& req_id, const AddPromptRequest& req);
  void handle_reclaim_vram(const Json& req_id, const Json& params);

  // Video sessions (video_sessions.cpp), their prompts (video_prompts.cpp) and
  // the publishing of their masks (video_publish.cpp).
  void handle_start_video_session(const Json& req_id, const StartSessionRequest& req);
  VideoSessions& video_sessions() noexcept { return sessions_; }
  const VideoSessions& video_sessions() const noexcept { return sessions_; }
  void handle_reset_video_session(const Json& req_id, const SessionRequest& req);
  void handle_remove_object(const Json& req_id, const SessionRequest& req);
  void handle_close_video_session(const Json& req_id, const SessionRequest& req);
  // The tracker's state of the session; none for an unknown session or no tracker.
  std::shared_ptr<models::sam3::InferenceState> _get_inner_inference_state(const Json& session_id) const;
  bool _margin_fits_the_model() const;
  // `setting` is the request's frame_margin.
  std::optional<std::map<int, app::frame_margin::Margin>> _crop_frame_margins(const Json& setting) const;
  std::pair<app::frame_margin::Margin, std::optional<std::pair<int, int>>> _session_frame_margin(
      const Json& setting, const std::vector<std::filesystem::path>& frames, bool cropped) const;
  // The object's mask (2-D float) among a prompt's outputs, else the largest
  // detection or, with union_all, the union of all; none without masks.
  std::optional<cv::Mat> _extract_obj_mask_np(const models::sam3::FrameOutputs* outputs, long long obj_id,
                                              bool union_all = false) const;
  // (saved, detected).
  std::pair<bool, bool> _save_obj_mask(const models::sam3::FrameOutputs* outputs, long long obj_id,
                                       const std::optional<std::string>& output_path) const;
  std::string _promote_text_to_mask(const Json& session_id, const Json& frame_index, long long obj_id,
                                    const models::sam3::FrameOutputs* outputs);
  void _handle_add_prompt_mask(const VideoPromptArgs& args);
  void _handle_add_prompt_multi_text(const VideoPromptArgs& args);
  void _publish_obj_mask(const Json& req_id, const std::optional<std::string>& output_dir, const PublishItem& item);
  // propagate (video_propagate.cpp): the walk over the planned directions
  // with its publisher thread, then the keyframe passes and the reply.
  void handle_propagate(const Json& req_id, const PropagateRequest& request);
  // The publisher's consumer: the frame's items in order; a failure ends the list.
  void publish_frame(const Json& req_id, std::vector<PublishItem>& items);
  void _propagate(const Json& req_id, const PropagateRequest& request, Publisher& publisher);
  // Publishes one state's masks of a frame at video resolution (objects
  // along the first axis, scores above 0 are the object); the ids published.
  std::set<long long> _emit_video_res_frame_masks(const Json& req_id, const std::optional<std::string>& output_dir,
                                                  const models::sam3::TrackerModel& tracker,
                                                  const models::sam3::TrackingState& sam2_state,
                                                  const at::Tensor& video_res_masks, long long frame_idx,
                                                  long long frame_offset, const SupportSources* support_sources,
                                                  const std::string& support_run_id);
  // The keyframes' stored masks within [start_frame, end_frame] not in
  // skip_frames: (local frames, object ids) published.
  std::pair<std::set<long long>, std::set<long long>> _emit_stored_cond_frame_masks(
      const Json& req_id, const std::optional<std::string>& output_dir, models::sam3::InferenceState* inf_state,
      long long frame_offset, std::optional<long long> start_frame, std::optional<long long> end_frame,
      const std::set<long long>& skip_frames, const std::string& support_run_id);
  // The keyframes within the range, not kept, re-run through the tracker's
  // memory and published; the object masks published. Each keyframe done
  // joins `emitted_frame_indices` as soon as it is.
  long long _refine_cond_frame_masks(const Json& req_id, const std::optional<std::string>& output_dir,
                                     models::sam3::InferenceState* inf_state, long long frame_offset,
                                     std::optional<long long> start_frame, std::optional<long long> end_frame,
                                     std::set<long long>* emitted_frame_indices, const std::string& support_run_id,
                                     const std::set<long long>& keep_frames);
  SupportSources _support_rows_from_entry(const models::sam3::TrackerModel* tracker,
                                          const models::sam3::TrackingState& sam2_state, const at::Tensor* pred_masks,
                                          const at::Tensor* scores) const;
  SupportSources _frame_support_sources(models::sam3::InferenceState* inf_state, long long frame_idx) const;
  // (support file name, mask digest); none when nothing was written. Never raises.
  std::optional<std::pair<std::string, std::string>> _write_obj_support(const std::string& output_dir,
                                                                        long long obj_id, long long emit_frame,
                                                                        long long local_frame_idx,
                                                                        const SupportRow& source,
                                                                        const cv::Mat& binary_mask,
                                                                        const std::string& run_id) const;
  // How far back the tracker's memories reach, in frames: (spatial, pointer),
  // each at least 1; the defaults (6, 15) when the models cannot be read.
  std::pair<long long, long long> _memory_reach() const;
  // The local frames within `reach` of any conditioning frame of the state.
  std::set<long long> _protected_frames(const models::sam3::InferenceState* inference_state, long long reach) const;
  // Trims the tracker's per-frame memory behind the walk at `frame_idx`, and
  // every CLEANUP_INTERVAL frames hands freed memory back.
  void _evict_frame_cache(models::sam3::InferenceState* inference_state, long long frame_idx,
                          std::optional<long long> keep_recent = std::nullopt, bool reverse = false) const;
  void log_vram(std::string_view label) const;

 private:
  // The segmentation host's texts for an unknown or failed command, its
  // breadcrumbs around each command and its poison check after a failure.
  app::engine_host::base_server::CommandRules command_rules();
  // Writes the event with its id first.
  void _emit(Json event);

  Outside outside_;
  ResultCaches caches_;
  VideoSessions sessions_;
  Residency residency_;
  // Set around a video prompt request while its card memory is measured.
  std::optional<std::int64_t> _prompt_vram_before;
};

}  // namespace twk::sam3_host
