// The folder of the clip's plate frames.

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"

namespace twk::inpaint_jobs::detail {

// Prefers the folder that frames_dir resolves for this kind and falls back to the input asset's
// own path.
stdfs::path resolve_plate_dir(const clip_status::ClipEntry& clip, app::progress_context::ProgressContext* ctx,
                              const std::string& kind) {
  Progress on_progress;
  if (ctx != nullptr) {
    // Without a context the callback stays empty, so ctx is not dereferenced when null.
    on_progress = [ctx](int current, int total) { ctx->progress(current, total); };
  }
  const std::optional<std::string> resolved = clip.frames_dir({.kind = kind, .on_progress = on_progress});
  if (resolved && !resolved->empty()) return *resolved;
  // Checked before the fallback: otherwise a clip with a chosen model input would silently run on
  // its plain input asset.
  if (clip.model_input) {
    throw FileNotFoundError("the input chosen for the models is missing in '" + clip.name + "'");
  }
  if (!clip.input_asset || clip.input_asset->path.empty()) {
    throw FileNotFoundError("no proxy frames or input asset available for '" + clip.name + "'");
  }
  return clip.input_asset->path;
}

}  // namespace twk::inpaint_jobs::detail
