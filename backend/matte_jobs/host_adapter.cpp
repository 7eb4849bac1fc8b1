// The matting host adapter every matting job goes through: one host run with
// its failure translated in one place, the trimap flow commands passed
// straight on, and the engine's residency steered outside a job only while the
// job queue is idle.

#include <atomic>
#include <exception>
#include <string>

#include "app/edge_light/names.hpp"
#include "app/twk_text.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

using app::matting_service::LoadReports;
using app::matting_service::MattingService;
using app::matting_service::ServerError;

namespace detail {

// The callbacks hold the bare context pointer, so the context must outlive the load that reports
// through them.
LoadReports _load_reports(ProgressContext* ctx) {
  if (ctx == nullptr) return {};
  return {.on_stage = [ctx](const std::string& text) { ctx->status(text); },
          .on_progress =
              [ctx](long long current, long long total, const std::string& message) {
                ctx->progress(current, total, {.counted = false, .stage = message});
              }};
}

// Only an uncounted last report is the load's own. After an uncounted 5 of 10 the bar gets 0 of 0,
// while a counted 3 of 4 belongs to frames and stays. With no report yet nothing is sent, so a
// quiet load leaves no trace on the bar.
void _end_load_scale(ProgressContext* ctx) {
  if (ctx == nullptr) return;
  const auto latest = ctx->latest_progress();
  if (latest && !latest->counted) ctx->progress(0, 0, {.counted = false});
}

namespace {

// The next request the caller's read-ahead gives; none when it gives null or fails.
std::optional<Json> next_request(const HostRunCall& call, const std::string& label) {
  if (!call.read_ahead) return std::nullopt;
  try {
    Json next = call.read_ahead();
    // A null answer falls through to the same empty result as a failure, so the run goes ahead
    // without a read-ahead.
    if (!next.is_null()) return next;
  } catch (const std::exception& error) {
    // Swallowed on purpose: losing the next request costs only its head start, and must not fail
    // the run at hand.
    logger()->debug("{}: next request not announced: {}", label, error.what());
  }
  return std::nullopt;
}

// The frames a host answer reports; absent, null or 0 is 0.
long long frames_written(const Json& answer) {
  const Json* written = answer.is_object() ? json::find(answer, "frames_written") : nullptr;
  if (written == nullptr || written->is_null()) return 0;
  try {
    return values::to_int(*written);
  } catch (const Error&) {
    throw ValueError("the host reported frames_written " + values::repr(*written) +
                     ", which is no whole number");
  }
}

// The one translation of a failed host request; `frames` the host reported
// written before it failed, which a stop counts.
[[noreturn]] void translate(const ServerError& error, const MatteOnHost& run, long long frames) {
  // Call this only from inside a catch block, because both the nested throw and
  // current_exception() take the exception being handled as the cause.
  const HostRunCall& call = run.call;
  // The stop is tested before anything else: once the context is cancelled, whatever error the
  // host gives, even out of memory, is told as a stop and not as a failure.
  if (call.ctx != nullptr && call.ctx->is_cancelled()) {
    std::throw_with_nested(app::JobCancelledError(call.clip_name, frames));
  }
  const std::exception_ptr cause = std::current_exception();
  if (app::is_oom(error)) {
    logger()->error("{} OOM for '{}': {}", run.label, call.clip_name, error.what());
    throw app::VorlaneError(run.label + " ran out of GPU memory processing '" + call.clip_name + "'. " +
                                run.oom_hint + " (" + error.what() + ")",
                            cause);
  }
  throw app::VorlaneError(run.label + " failed for '" + call.clip_name + "': " + error.what(), cause);
}

}  // namespace
}  // namespace detail

// Builds the request, announces it, loads the engine, withdraws the announcement and then runs. A
// ServerError from the announcement, the load or the run ends in translate(); other exceptions
// pass up as they are.
long long MattingPipelinesMixin::_matte_on_host(const detail::MatteOnHost& run) {
  const detail::HostRunCall& call = run.call;
  MattingService& service = service_._get_matting_service();
  Json request = detail::_host_run_request(call.request);
  if (call.ctx != nullptr) {
    // An empty path is left out of the request, so the host sees the key only when there is a file
    // to watch.
    if (auto cancel_file = call.ctx->trimap_cancel_file(); cancel_file && !cancel_file->empty()) {
      request["cancel_file"] = *cancel_file;
    }
  }
  // The frames the host has reported written, which a stop's message counts.
  std::atomic<long long> reported = 0;
  const auto relay = [progress = call.progress, &reported](long long done, long long total, const std::string&) {
    // Keeps the highest count: reports of 3 and then 2 leave 3. The relay refers to this method's
    // local, so it must not be called after the method returns.
    if (done > reported.load()) reported = done;
    if (progress) progress(done, total);
  };
  Json answer;
  try {
    service.announce_first_request(request);
    try {
      service.load(run.engine_name, detail::_load_reports(call.ctx), call.engine);
    } catch (...) {
      // Catches every type, not just ServerError, so that no failed load leaves its announcement
      // behind. The rethrow then reaches the outer handler, which words it for the operator.
      service.forget_announcement();
      throw;
    }
    service.forget_announcement();
    // Reached only after a load that worked, and before the run, so that the load's scale is gone
    // when frames start to count.
    detail::_end_load_scale(call.ctx);
    // The caller's read_ahead is called here, once per run, after the load and before the run
    // request goes out.
    app::matting_service::RunOptions options{.read_ahead = detail::next_request(call, run.label),
                                             .on_progress = relay,
                                             .on_artifact = call.on_piece};
    if (call.ctx != nullptr) {
      ProgressContext* ctx = call.ctx;
      options.on_stage = [ctx](const std::string& text) { ctx->status(text); };
      options.on_shortage = ctx->shortage_warning(run.label);
    }
    answer = service.run(request, options);
  } catch (const ServerError& error) {
    detail::translate(error, run, reported.load());
  }
  return detail::frames_written(answer);
}

// Passes the caller's request on unchanged, where the MEMatte run below also settles the mask
// threshold.
long long MattingPipelinesMixin::_edge_light_on_host(const detail::HostRunCall& call) {
  return _matte_on_host({.engine_name = std::string(app::edge_light::ENGINE),
                         .label = app::twk_text::not_text(app::edge_light::LABEL),
                         .oom_hint = app::twk_text::tr("Close other GPU applications."),
                         .call = call});
}

long long MattingPipelinesMixin::_mematte_on_host(const detail::HostRunCall& call,
                                                  std::optional<Json> mask_threshold) {
  detail::MatteOnHost run{.engine_name = "mematte",
                          .label = app::twk_text::not_text(MEMATTE_LABEL),
                          .oom_hint = app::twk_text::tr("Close other GPU applications."),
                          .call = call};
  // Left out and null differ: no value sends 10, a JSON null is sent as null, and 40 as 40. The
  // call was copied into `run`, so the caller's own request keeps what it had.
  run.call.request.mask_threshold = mask_threshold ? *mask_threshold : Json(10);
  return _matte_on_host(run);
}

Json MattingPipelinesMixin::compute_trimap_flow(const Json& jobs, const Json& size,
                                                const engine_link::ProgressCallback& on_progress) {
  // No translate() here: a failure reaches the caller as the service throws it, without a label or
  // clip name.
  return service_._get_matting_service().trimap_flow(jobs, size, on_progress);
}

Json MattingPipelinesMixin::compute_trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                                         const std::string& cache_dir,
                                                         const std::string& out_dir) {
  return service_._get_matting_service().trimap_guarded_walks(walks, frames, size, cache_dir, out_dir);
}

app::matting_service::LoadingAhead MattingPipelinesMixin::_engine_loading_ahead(
    const std::string& engine_name, const Json& engine, const std::optional<std::string>& matte_mode,
    ProgressContext* ctx) {
  // The mode is compared only after normalizing, so an absent or differently written mode is
  // judged by its normalized form. Every result but REGENERATE gives true.
  const bool when_asked = normalize_matte_mode(matte_mode) != app::run_mode::REGENERATE;
  return service_._get_matting_service().loading_ahead(engine_name, detail::_load_reports(ctx), when_asked,
                                                       engine);
}

bool MattingPipelinesMixin::load_mematte_ahead(const Json& job_params) {
  // Works on a copy, so the caller's job parameters stay as they were. Only the arguments picked
  // out below go into the engine's load parameters.
  const Json args = mematte_run_arguments(Json(job_params));
  Json params = detail::_mematte_engine_params({.model_variant = args["model_variant"],
                                                .trimap_erode_px = args["trimap_erode_px"],
                                                .trimap_dilate_px = args["trimap_dilate_px"],
                                                .max_internal_size = args["max_internal_size"],
                                                .adaptive_trimap = args["adaptive_trimap"],
                                                .warm_pass = true});
  // The idle test is handed over as a function, so the service can ask at the moment it decides
  // instead of relying on an earlier answer. While a job runs the result is false and no load is
  // sent.
  return service_._get_matting_service().load_when_idle(
      "mematte", [this] { return _no_job_running_or_waiting(); }, /*keep_segmenter=*/true, params);
}

bool MattingPipelinesMixin::let_matting_engine_go(const Json& next_engine) {
  // Also false when the next engine is the one already loaded: with mematte loaded, "mematte"
  // keeps it and "edge_light" lets it go.
  return service_._get_matting_service().let_go_when_idle([this] { return _no_job_running_or_waiting(); },
                                                          values::str(next_engine));
}

bool MattingPipelinesMixin::_no_job_running_or_waiting() const {
  const app::job_queue::JobQueue* queue = service_._job_queue();
  // Without a queue there can be no job to disturb, so that counts as idle.
  if (queue == nullptr) return true;
  // Both are needed: between two jobs none is current, yet one may be waiting for the engine.
  return !queue->current_job() && !queue->has_pending();
}

}  // namespace twk::matte_jobs
