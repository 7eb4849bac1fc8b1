#pragma once
// Stands for the application's pipeline service VorlaneService: the one object
// every GPU job runs on. It owns the matting service and the job queue, runs one
// job at a time, and gives the pipeline jobs what they need of their host. The
// pipeline libraries add their entry points to it by composition: each gets
// this object, through the interface it requires, in its constructor.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine_host/segmentation_wrapper.hpp"
#include "app/job_queue.hpp"
#include "app/matting/matting_service.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::app::service {

namespace stdfs = std::filesystem;

struct ServiceOptions {
  stdfs::path matte_host;  // the matting host program
  stdfs::path repo_root;   // the hosts' working folder; empty: the current one
  // The segmentation host and its checkpoint folder, which tracking drives.
  segmentation_wrapper::WrapperConfig segmentation;
  // The clean-up engine wrapper's configuration (cleanup_wrapper::WrapperConfig's keys).
  Json void_config = Json::object();
};

// What a track of the session's layers is given, as the dispatch passes it.
struct TrackOptions {
  progress_context::ProgressContext* ctx = nullptr;
  std::string frames_dir;       // the model frames the host loads
  std::string masks_base_dir;   // the clip's SAM folder, the layers' folders in it
  long long total_frames = 0;
  long long start_frame = 0;    // the plate number of the first model frame
  std::string track_direction = "bidirectional";  // or "forward", "backward"
  std::string track_mode = "continue";            // "retrack" clears a layer's masks first
  bool shared_memory = true;
  bool frame_margin = true;
};

// The pipeline service: the matting service, the job queue, one job at a time.
// It is the service the job dispatch calls.
class VorlaneService : public matte_jobs::MattingPipelinesHost,
                       public inpaint_jobs::VoidService,
                       public job_router::PipelineService {
 public:
  // ValueError when `void_config` is not a configuration of the wrapper.
  explicit VorlaneService(ServiceOptions options);

  // The matting service every matting job uses.
  matting_service::MattingService& _get_matting_service() override { return matting_; }
  // The job queue, whose current and waiting jobs say whether the card is free.
  const job_queue::JobQueue* _job_queue() const override { return &queue_; }
  // Of the clip's model asset (its chosen input, else its own plate): the frame
  // files whose 0-based index lies in the in/out range (all without one).
  std::vector<std::string> _selected_sequence_files(
      const clip_status::ClipEntry& clip) const override;

  // The matting pipelines' entry points, composed with this service.
  matte_jobs::MattingPipelinesMixin& matting_pipelines() { return matting_pipelines_; }

  // ---- What the clean-up job requires of its service

  // The card is found by void_host, which refuses a run without one.
  void require_gpu(const std::string& label) override;
  std::mutex& _gpu_lock() override { return gpu_lock_; }
  // The one clean-up engine wrapper, made from the wrapper configuration when
  // the service holds none (at first, or after a job dropped it).
  std::shared_ptr<inpaint_jobs::VoidWrapper> _get_void_wrapper() override;
  std::shared_ptr<inpaint_jobs::VoidWrapper>& _void_wrapper() override { return void_wrapper_; }
  model_registry::ActiveModel& _active_model() override { return active_model_; }

  // Runs `body` as job `job` once the jobs handed in before it have run.
  void run_job(job_queue::Job job, const std::function<void()>& body);

  // ---- The pipelines' entry points, as the service's own methods

  // Mattes the clip's frames still to do with its one mask sequence (the matting pipelines' run_mematte).
  void run_mematte(clip_status::ClipEntry& clip, const matte_jobs::MEMatteRunOptions& options = {});
  // Starts the smoothing flow read-ahead of the selected layers over the clip's expected range.
  void start_smooth_flow(const clip_status::ClipEntry& clip, seg_session::SegSession& session,
                         const std::optional<std::vector<Json>>& selected_layer_ids, const Json& radius);
  // Stops the clip's smoothing flow read-ahead and clears its pairs.
  void drop_smooth_flow(const clip_status::ClipEntry& clip);
  // Runs the per-object Edge Light job over the clip's layers; the number of input layers.
  long long run_per_object_edge_light(clip_status::ClipEntry& clip, seg_session::SegSession& session,
                                      const matte_jobs::EdgeLightRunOptions& options = {});
  // Tracks each layer of the session that has keyframe prompts through the
  // model frames on the segmentation host, its masks into the layer's SAM
  // folder; the outcome goes into the session's track records. Returns how
  // many frames of masks were published, over the layers tracked (a layer's
  // frame once, however many of its objects or passes wrote it). A host
  // failure is a VorlaneError naming the layer.
  long long track_segmentation_layers(seg_session::SegSession& session, const TrackOptions& options);
  // Runs the per-object MEMatte job with its per-object trimaps over the clip's layers.
  long long run_per_object_mematte(clip_status::ClipEntry& clip, seg_session::SegSession& session,
                                   const matte_jobs::PerObjectMEMatteOptions& options = {});
  // Removes one layer's object from the plate with the VOID engine; the run folder.
  stdfs::path run_void_cleanup(clip_status::ClipEntry& clip, progress_context::ProgressContext* ctx,
                               seg_session::SegSession* session, const inpaint_jobs::CleanupArgs& args);

  // The methods the routed job types name that this build has none of; each
  // is refused with a VorlaneError naming it.
  static constexpr std::array<std::string_view, 5> NOT_BUILT = {
      "merge_layers", "run_edge_extend", "run_corridorkey",
      "run_corridorkey_first_pass", "run_matte_review"};

  // The dispatch's call of one of the methods above by name, its arguments
  // unpacked; any other method is refused as NOT_BUILT's are.
  Json call(const job_router::ServiceCall& call) override;

 private:
  matting_service::MattingService matting_;
  job_queue::JobQueue queue_;
  matte_jobs::MattingPipelinesMixin matting_pipelines_{*this};
  segmentation_wrapper::WrapperConfig segmentation_;
  std::unique_ptr<segmentation_wrapper::Sam3HostWrapper> sam3_;  // started at the first track
  cleanup_wrapper::WrapperConfig void_config_;
  std::mutex gpu_lock_;
  std::shared_ptr<inpaint_jobs::VoidWrapper> void_wrapper_;
  model_registry::ActiveModel active_model_ = model_registry::ActiveModel::NONE;
  inpaint_jobs::InpaintingPipelinesMixin inpainting_pipelines_{*this};
};

}  // namespace twk::app::service
