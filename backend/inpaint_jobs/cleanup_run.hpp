#pragma once
// The clean-up run's plan: every value one run makes and its later steps and
// callbacks read. One plan lives on the job's stack for the whole run; the
// callbacks hold it by reference, so they always see the current values.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/cleanup_crop.hpp"
#include "backend/inpaint_jobs/engine_ahead.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {

// The engine as the clean-up run's messages name it.
inline constexpr std::string_view ENGINE_LABEL = "VOID";

using FrameRange = std::pair<long long, long long>;

struct RunPlan {
  RunPlan(InpaintingPipelinesMixin& mixin, clip_status::ClipEntry& job_clip, seg_session::SegSession* job_session,
          const CleanupArgs& job_args)
      : self(mixin),
        clip(job_clip),
        session(job_session),
        args(job_args),
        layer_id(*job_args.layer_id),
        prompt(*job_args.prompt) {}

  InpaintingPipelinesMixin& self;
  clip_status::ClipEntry& clip;
  seg_session::SegSession* session;
  CleanupArgs args;  // the settings as the run uses them (steps, seed, fps, sample size, window, length)
  long long layer_id;
  std::string prompt;

  std::unique_ptr<app::progress_context::ProgressContext> own_ctx;  // when the job gave none
  app::progress_context::ProgressContext* ctx = nullptr;
  const seg_session::Layer* layer = nullptr;
  long long sf = 0;  // the clip's start frame

  // Masks and the run folder.
  stdfs::path masks_dir;
  stdfs::path source_masks_dir;
  // The disk numbers of the frames whose mask the fill made.
  std::vector<long long> filled_frames;
  std::optional<FrameRange> coverage_range;  // 0-based (first, end), end excluded
  stdfs::path layer_dir;
  long long next_run_idx = 0;
  stdfs::path tmp_dir, input_dir, plate_mp4, control_mask_mp4, pass1_raw_dump_dir, pass2_raw_dump_dir;
  bool used_pass2_output = false;
  std::optional<FrameRange> frame_range;  // the in/out points, both included
  std::vector<long long> source_ids;      // the layers cleaned: source_layer_ids, else layer_id alone
  app::cleanup_delivery::NameParts parts;
  MaskSelection selected;
  EffectRects rects;

  // Progress.
  std::chrono::steady_clock::time_point t_start;
  std::optional<PassProgress> pass1_progress;
  std::optional<PassProgress> pass2_progress;
  PassProgress* pass_progress = nullptr;  // the one the engine callbacks feed
  std::optional<PhaseTracker> phase;
  long long ph_plate = 0, ph_quadmask = 1, ph_load = 2, ph_pass1 = 3;
  std::optional<long long> ph_pass2;
  long long ph_composite = 4;

  // Crop plan and plate.
  std::optional<app::cleanup_crop::CropPlan> crop_plan;
  std::optional<app::cleanup_crop::PixelBox> crop_box;
  std::optional<app::cleanup_crop::Size> sample_wh_for_crop;
  std::string requested_sample_size;
  long long sample_area = 0;
  std::optional<app::cleanup_crop::Size> plate_wh;
  std::optional<EngineAhead> engine_ahead;
  std::optional<clip_status::ClipAsset> model_asset;
  stdfs::path plate_src;
  std::optional<app::cleanup_crop::Size> plate_target;
  std::vector<stdfs::path> plate_frames;

  // Input movies.
  std::optional<app::cleanup_crop::Size> quadmask_target;
  std::optional<long long> morph_ref;
  Json edge_stamps;
  long long n_real = 0;

  // Passes.
  Json delivery;
  long long delivery_last = 0;
  PassResult result;
};

// The three stages of the run, in order, on the job's thread.
void plan_run(RunPlan& plan, app::progress_context::ProgressContext* ctx, std::vector<stdfs::path>& claimed);
void encode_inputs(RunPlan& plan);
stdfs::path run_passes(RunPlan& plan);

// The cleanup run record ("params.json") of a finished run, in its order.
Json run_record(const RunPlan& plan);

}  // namespace twk::inpaint_jobs::detail
