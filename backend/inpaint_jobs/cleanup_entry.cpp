// The clean-up job's entry: its call shape, and the removal of a run that
// ends in an exception.

#include "app/engine_host/cleanup_wrapper.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "backend/inpaint_jobs/cleanup_run.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "core/errors.hpp"

namespace twk::inpaint_jobs {
namespace {

namespace proc_handles = app::engine_host::proc_handles;

// "Kind: message" of the exception in flight, for the log.
std::string described(const std::exception& e) {
  const auto* own = dynamic_cast<const Error*>(&e);
  return std::string(own != nullptr ? own->kind() : "Exception") + ": " + e.what();
}

// Removes the run folders an unfinished run made, once its engine child has
// had its time to end. Nothing here stops the run's own exception.
void drop_unfinished(const clip_status::ClipEntry& clip, const std::vector<stdfs::path>& claimed) {
  if (claimed.empty()) return;
  const std::string alive = proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S, app::cleanup_wrapper::HOST);
  if (!alive.empty()) {
    logger()->warn("cleanup: {} child {} still running after {:.0f} s; removing its run anyway", detail::ENGINE_LABEL,
                   alive, proc_handles::ENDED_WAIT_S);
  }
  for (const stdfs::path& folder : claimed) {
    try {
      const bool removed = layer_results::delete_cleanup_run(clip.root_path, folder, {}, {.clip_name = clip.name});
      logger()->info("cleanup: unfinished run {} {}", folder.string(), removed ? "removed" : "left on disk");
    } catch (const std::exception& e) {
      logger()->error("cleanup: could not remove the unfinished run {}\n{}", folder.string(), described(e));
    }
  }
}

// The run: its plan, its input movies, its passes and its record, on one plan
// that lives on this stack for the whole run.
stdfs::path run_cleanup(InpaintingPipelinesMixin& self, clip_status::ClipEntry& clip,
                        app::progress_context::ProgressContext* ctx, seg_session::SegSession* session,
                        const CleanupArgs& args, std::vector<stdfs::path>& claimed) {
  detail::RunPlan plan(self, clip, session, args);
  detail::plan_run(plan, ctx, claimed);
  detail::encode_inputs(plan);
  return detail::run_passes(plan);
}

}  // namespace

InpaintingPipelinesMixin::InpaintingPipelinesMixin(VoidService& service) : service_(service), run_(&run_cleanup) {}

stdfs::path InpaintingPipelinesMixin::run_void_cleanup(clip_status::ClipEntry& clip,
                                                       app::progress_context::ProgressContext* ctx,
                                                       seg_session::SegSession* session, const CleanupArgs& args) {
  for (const auto& [missing, name] : {std::pair{!args.layer_id, "layer_id"}, std::pair{!args.prompt, "prompt"}}) {
    if (missing) {
      throw TypeError(std::string("run_void_cleanup() missing 1 required keyword-only argument: '") + name + "'");
    }
  }
  std::vector<stdfs::path> claimed;
  try {
    return run_(*this, clip, ctx, session, args, claimed);
  } catch (...) {
    drop_unfinished(clip, claimed);
    throw;
  }
}

}  // namespace twk::inpaint_jobs
