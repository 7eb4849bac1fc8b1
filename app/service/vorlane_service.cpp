#include "app/service/vorlane_service.hpp"

#include <utility>

#include "app/errors.hpp"
#include "core/values.hpp"

namespace twk::app::service {

VorlaneService::VorlaneService(ServiceOptions options)
    : matting_({.matte_host = std::move(options.matte_host),
                .repo_root = std::move(options.repo_root)}),
      segmentation_(std::move(options.segmentation)),
      void_config_(cleanup_wrapper::WrapperConfig::from_json(options.void_config)) {}

void VorlaneService::require_gpu(const std::string&) {}

std::shared_ptr<inpaint_jobs::VoidWrapper> VorlaneService::_get_void_wrapper() {
  if (!void_wrapper_) void_wrapper_ = std::make_shared<cleanup_wrapper::VoidHostWrapper>(void_config_);
  active_model_ = model_registry::ActiveModel::VOID;
  return void_wrapper_;
}

std::vector<std::string> VorlaneService::_selected_sequence_files(
    const clip_status::ClipEntry& clip) const {
  const std::optional<clip_status::ClipAsset> asset = clip_status::model_asset_of(clip);
  if (!asset) return {};
  std::vector<std::string> files = asset->get_frame_files();
  if (!clip.in_out_range) return files;
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (clip.in_out_range->contains(static_cast<int>(i))) selected.push_back(std::move(files[i]));
  }
  return selected;
}

void VorlaneService::run_job(job_queue::Job job, const std::function<void()>& body) {
  queue_.run(std::move(job), body);
}

void VorlaneService::run_mematte(clip_status::ClipEntry& clip, const matte_jobs::MEMatteRunOptions& options) {
  matting_pipelines_.run_mematte(clip, options);
}

void VorlaneService::start_smooth_flow(const clip_status::ClipEntry& clip, seg_session::SegSession& session,
                                       const std::optional<std::vector<Json>>& selected_layer_ids,
                                       const Json& radius) {
  matting_pipelines_.start_smooth_flow(clip, session, selected_layer_ids, radius);
}

void VorlaneService::drop_smooth_flow(const clip_status::ClipEntry& clip) {
  matting_pipelines_.drop_smooth_flow(clip);
}

long long VorlaneService::run_per_object_edge_light(clip_status::ClipEntry& clip, seg_session::SegSession& session,
                                                   const matte_jobs::EdgeLightRunOptions& options) {
  return matting_pipelines_.run_per_object_edge_light(clip, session, options);
}

long long VorlaneService::run_per_object_mematte(clip_status::ClipEntry& clip, seg_session::SegSession& session,
                                                const matte_jobs::PerObjectMEMatteOptions& options) {
  return matting_pipelines_.run_per_object_mematte(clip, session, options);
}

stdfs::path VorlaneService::run_void_cleanup(clip_status::ClipEntry& clip, progress_context::ProgressContext* ctx,
                                             seg_session::SegSession* session,
                                             const inpaint_jobs::CleanupArgs& args) {
  return inpainting_pipelines_.run_void_cleanup(clip, ctx, session, args);
}

namespace {

namespace jr = job_router;

template <class T>
T& object(const jr::ServiceCall& call, const jr::Arg& arg, std::string_view name) {
  T* const* held = std::get_if<T*>(&arg);
  if (held == nullptr || *held == nullptr) {
    throw TypeError("VorlaneService." + call.method + ": '" + std::string(name) + "' is missing");
  }
  return **held;
}

template <class T>
T* optional_object(const jr::Arg& arg) {
  T* const* held = std::get_if<T*>(&arg);
  return held != nullptr ? *held : nullptr;
}

const Json& value(const jr::ServiceCall& call, std::string_view name) {
  const Json* held = std::get_if<Json>(&call.kwarg(name));
  if (held == nullptr) throw TypeError("VorlaneService." + call.method + ": '" + std::string(name) + "' is no value");
  return *held;
}

std::optional<std::vector<Json>> layer_list(const Json& ids) {
  if (ids.is_null()) return std::nullopt;
  return ids.get<std::vector<Json>>();
}

std::optional<std::string> mode_of(const Json& mode) {
  if (mode.is_null()) return std::nullopt;
  return mode.get<std::string>();
}

// run_void_cleanup's named arguments from the dispatch's call: a null where
// the argument takes none is refused, as is a name it does not take.
inpaint_jobs::CleanupArgs cleanup_args(const jr::ServiceCall& call) {
  inpaint_jobs::CleanupArgs args;
  const auto integer = [](const Json& v) { return values::to_int(v); };
  const auto number = [](const Json& v) { return values::to_float(v); };
  const auto text = [](const Json& v) { return values::str(v); };
  const auto maybe = [](const Json& v) -> std::optional<long long> {
    if (v.is_null()) return std::nullopt;
    return values::to_int(v);
  };
  for (const auto& [name, arg] : call.kwargs) {
    if (name == "clip" || name == "ctx" || name == "session") continue;
    const Json& v = value(call, name);
    const auto set = [&](auto& field, auto read) {
      if (v.is_null()) throw TypeError("run_void_cleanup(): '" + name + "' may not be None");
      field = read(v);
    };
    if (name == "layer_id") {
      args.layer_id = maybe(v);
    } else if (name == "prompt") {
      if (!v.is_null()) args.prompt = values::str(v);
    } else if (name == "source_layer_ids") {
      if (v.is_null()) continue;
      args.source_layer_ids.emplace();
      for (const Json& id : v) args.source_layer_ids->push_back(integer(id));
    } else if (name == "fps") {
      args.fps = maybe(v);
    } else if (name == "num_inference_steps") {
      args.num_inference_steps = maybe(v);
    } else if (name == "seed") {
      args.seed = maybe(v);
    } else if (name == "grow_edge_px") {
      args.grow_edge_px = maybe(v);
    } else if (name == "pass2_min_frames") {
      args.pass2_min_frames = maybe(v);
    } else if (name == "pass2_num_inference_steps") {
      args.pass2_num_inference_steps = maybe(v);
    } else if (name == "dilate_px") {
      set(args.dilate_px, integer);
    } else if (name == "temporal_window_size") {
      set(args.temporal_window_size, integer);
    } else if (name == "max_video_length") {
      set(args.max_video_length, integer);
    } else if (name == "feather_px") {
      set(args.feather_px, integer);
    } else if (name == "gpu_memory_mode") {
      set(args.gpu_memory_mode, text);
    } else if (name == "sample_size") {
      set(args.sample_size, text);
    } else if (name == "guidance_scale") {
      set(args.guidance_scale, number);
    } else if (name == "crop_padding_ratio") {
      set(args.crop_padding_ratio, number);
    } else if (name == "pass2_guidance_scale") {
      set(args.pass2_guidance_scale, number);
    } else if (name == "crop_to_layer") {
      args.crop_to_layer = values::truthy(v);
    } else if (name == "fill_missing_masks") {
      args.fill_missing_masks = values::truthy(v);
    } else if (name == "dump_raw_levels") {
      args.dump_raw_levels = values::truthy(v);
    } else if (name == "enable_pass2") {
      args.enable_pass2 = values::truthy(v);
    } else {
      throw TypeError("run_void_cleanup() got an unexpected keyword argument '" + name + "'");
    }
  }
  return args;
}

}  // namespace

Json VorlaneService::call(const jr::ServiceCall& call) {
  if (call.method == "run_void_cleanup") {
    const stdfs::path run =
        run_void_cleanup(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
                         optional_object<progress_context::ProgressContext>(call.kwarg("ctx")),
                         optional_object<seg_session::SegSession>(call.kwarg("session")), cleanup_args(call));
    return run.string();
  }
  if (call.method == "run_mematte") {
    const Json& mode = value(call, "matte_mode");
    run_mematte(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
                {.ctx = optional_object<progress_context::ProgressContext>(call.kwarg("ctx")),
                 .model_variant = value(call, "model_variant"),
                 .trimap_erode_px = value(call, "trimap_erode_px"),
                 .trimap_dilate_px = value(call, "trimap_dilate_px"),
                 .max_internal_size = value(call, "max_internal_size"),
                 .mask_preprocess = value(call, "mask_preprocess"),
                 .highlight_rolloff = value(call, "highlight_rolloff"),
                 .matte_mode = mode.is_null() ? std::nullopt : std::optional<std::string>(mode.get<std::string>()),
                 .adaptive_trimap = value(call, "adaptive_trimap")});
    return nullptr;
  }
  if (call.method == "run_per_object_edge_light") {
    run_per_object_edge_light(
        object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
        object<seg_session::SegSession>(call, call.kwarg("session"), "session"),
        {.ctx = optional_object<progress_context::ProgressContext>(call.kwarg("ctx")),
         .overlap = values::to_int(value(call, "overlap")),
         .mask_preprocess = value(call, "mask_preprocess"),
         .highlight_rolloff = value(call, "highlight_rolloff"),
         .selected_layer_ids = layer_list(value(call, "selected_layer_ids")),
         .r_erode = values::to_int(value(call, "r_erode")),
         .r_dilate = values::to_int(value(call, "r_dilate")),
         .matte_mode = mode_of(value(call, "matte_mode")),
         .adaptive_trimap = value(call, "adaptive_trimap"),
         .lower_to_fit = values::truthy(value(call, "lower_to_fit")),
         .memory_preflight = values::truthy(value(call, "memory_preflight"))});
    return nullptr;
  }
  if (call.method == "run_per_object_mematte") {
    const Json& margin = value(call, "trimap_local_margin");
    run_per_object_mematte(
        object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
        object<seg_session::SegSession>(call, call.kwarg("session"), "session"),
        {.ctx = optional_object<progress_context::ProgressContext>(call.kwarg("ctx")),
         .model_variant = value(call, "model_variant"),
         .trimap_erode_px = value(call, "trimap_erode_px"),
         .trimap_dilate_px = value(call, "trimap_dilate_px"),
         .max_internal_size = value(call, "max_internal_size"),
         .mask_preprocess = value(call, "mask_preprocess"),
         .highlight_rolloff = value(call, "highlight_rolloff"),
         .selected_layer_ids = layer_list(value(call, "selected_layer_ids")),
         .matte_mode = mode_of(value(call, "matte_mode")),
         .adaptive_trimap = value(call, "adaptive_trimap"),
         .trimap_keep_base = value(call, "trimap_keep_base"),
         .trimap_local_margin = margin.is_null() ? std::nullopt : std::optional<double>(values::to_float(margin)),
         .follow_r = value(call, "follow_r"),
         .temporal_smoothing = value(call, "temporal_smoothing"),
         .regenerate_only = layer_list(value(call, "regenerate_only"))});
    return nullptr;
  }
  if (call.method == "track_segmentation_layers") {
    const Json total = value(call, "total_frames");
    return track_segmentation_layers(
        object<seg_session::SegSession>(call, call.kwarg("session"), "session"),
        {.ctx = optional_object<progress_context::ProgressContext>(call.kwarg("ctx")),
         .frames_dir = value(call, "frames_dir").get<std::string>(),
         .masks_base_dir = value(call, "masks_base_dir").get<std::string>(),
         .total_frames = total.is_null() ? 0 : values::to_int(total),
         .start_frame = values::to_int(value(call, "start_frame")),
         .track_direction = value(call, "track_direction").get<std::string>(),
         .track_mode = value(call, "track_mode").get<std::string>(),
         .shared_memory = values::truthy(value(call, "shared_memory")),
         .frame_margin = values::truthy(value(call, "frame_margin"))});
  }
  if ((call.method == "start_smooth_flow" && call.args.size() == 4) ||
      (call.method == "drop_smooth_flow" && call.args.size() == 1)) {
    const auto& clip = object<clip_status::ClipEntry>(call, call.args[0], "clip");
    if (call.method == "drop_smooth_flow") {
      drop_smooth_flow(clip);
    } else {
      start_smooth_flow(clip, object<seg_session::SegSession>(call, call.args[1], "session"),
                        layer_list(std::get<Json>(call.args[2])), std::get<Json>(call.args[3]));
    }
    return nullptr;
  }
  throw VorlaneError("VorlaneService." + call.method + " is not available in this build");
}

}  // namespace twk::app::service
