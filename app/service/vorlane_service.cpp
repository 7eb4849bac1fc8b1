/*
 * Turns a routed job, which arrives as a method name with loosely typed arguments, into a typed
 * call on the pipelines, and hands them the shared state they work on. `call` picks the branch by
 * name, unpacks objects and plain values with the helpers above it, and enters the same public
 * methods that direct callers use. Those methods forward to the matting and inpainting pipelines,
 * which were built around this object and reach back into it for what they need. Tracking is the
 * exception, as the service does that work itself.
 */
#include "app/service/vorlane_service.hpp"

#include <utility>

#include "app/errors.hpp"
#include "core/values.hpp"

namespace twk::app::service {

// Members are built in the header's order, not this list's. Each pipelines object receives `*this`
// during that time, the matting one before `segmentation_` and `void_config_` exist, so its
// constructor must not use them through the service. Each initialiser takes a different field of
// `options`, so no move empties what another one reads.
VorlaneService::VorlaneService(ServiceOptions options)
    : matting_({.matte_host = std::move(options.matte_host),
                .repo_root = std::move(options.repo_root)}),
      segmentation_(std::move(options.segmentation)),
      void_config_(cleanup_wrapper::WrapperConfig::from_json(options.void_config)) {}

// Returns for every label without looking for a card, so a missing one shows only once the host
// runs.
void VorlaneService::require_gpu(const std::string&) {}

std::shared_ptr<inpaint_jobs::VoidWrapper> VorlaneService::_get_void_wrapper() {
  // `_void_wrapper()` hands out this slot by reference, so a job can empty it and the next call
  // here builds a new wrapper. A caller still holding the old shared pointer keeps that wrapper
  // alive.
  if (!void_wrapper_) void_wrapper_ = std::make_shared<cleanup_wrapper::VoidHostWrapper>(void_config_);
  // Set on every call, also when the wrapper is reused, because another job may have changed the
  // active model in between.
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
    // The range is matched against the position in the list, not the plate number: if it contains
    // 2 and 3, the third and fourth files are taken, whatever number their names start from.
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
  // Two cases end here: the argument holds another type, or it holds a `T*` that is null. Past
  // this check the dereference is sound.
  if (held == nullptr || *held == nullptr) {
    throw TypeError("VorlaneService." + call.method + ": '" + std::string(name) + "' is missing");
  }
  return **held;
}

// The lenient counterpart of `object`: another type and a null pointer both give nullptr, so the
// caller can't tell them apart.
template <class T>
T* optional_object(const jr::Arg& arg) {
  T* const* held = std::get_if<T*>(&arg);
  return held != nullptr ? *held : nullptr;
}

// A JSON null counts as a value and passes, so callers that allow it must test for it. The result
// refers to the argument itself and must not outlive it.
const Json& value(const jr::ServiceCall& call, std::string_view name) {
  const Json* held = std::get_if<Json>(&call.kwarg(name));
  if (held == nullptr) throw TypeError("VorlaneService." + call.method + ": '" + std::string(name) + "' is no value");
  return *held;
}

std::optional<std::vector<Json>> layer_list(const Json& ids) {
  // Null gives no list at all, which stays distinct from an empty array, returned as an empty
  // list.
  if (ids.is_null()) return std::nullopt;
  return ids.get<std::vector<Json>>();
}

// The call's named values, in call order: every named argument but the job's
// objects, which the entry points take apart from their options.
Json named_values(const jr::ServiceCall& call) {
  Json values = Json::object();
  for (const auto& [name, arg] : call.kwargs) {
    // These hold pointers, not JSON, so `value` would throw a TypeError on them. A new object
    // argument has to be named here too.
    if (name == "clip" || name == "ctx" || name == "session") continue;
    values[name] = value(call, name);
  }
  return values;
}

}  // namespace

Json VorlaneService::call(const jr::ServiceCall& call) {
  const auto ctx = [&] { return optional_object<progress_context::ProgressContext>(call.kwarg("ctx")); };
  if (call.method == "run_void_cleanup") {
    const stdfs::path run = run_void_cleanup(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"), ctx(),
                                             optional_object<seg_session::SegSession>(call.kwarg("session")),
                                             inpaint_jobs::CleanupArgs::from_call(named_values(call)));
    return run.string();
  }
  if (call.method == "run_mematte") {
    matte_jobs::MEMatteRunOptions options = matte_jobs::MEMatteRunOptions::from_call(named_values(call));
    // `named_values` left the context out, so it has to be set after the options are made from the
    // call.
    options.ctx = ctx();
    run_mematte(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"), options);
    return nullptr;
  }
  if (call.method == "run_per_object_edge_light") {
    matte_jobs::EdgeLightRunOptions options = matte_jobs::EdgeLightRunOptions::from_call(named_values(call));
    options.ctx = ctx();
    run_per_object_edge_light(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
                              object<seg_session::SegSession>(call, call.kwarg("session"), "session"), options);
    // The layer count is dropped and the job answers null, while tracking below answers with its
    // frame count.
    return nullptr;
  }
  if (call.method == "run_per_object_mematte") {
    matte_jobs::PerObjectMEMatteOptions options = matte_jobs::PerObjectMEMatteOptions::from_call(named_values(call));
    options.ctx = ctx();
    run_per_object_mematte(object<clip_status::ClipEntry>(call, call.kwarg("clip"), "clip"),
                           object<seg_session::SegSession>(call, call.kwarg("session"), "session"), options);
    return nullptr;
  }
  if (call.method == "track_segmentation_layers") {
    // A null total becomes 0, and `values::to_int` never sees the null.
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
  // The argument count is part of the match, which keeps the indexing below in bounds:
  // `start_smooth_flow` with three arguments skips this branch and ends in the final refusal.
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
