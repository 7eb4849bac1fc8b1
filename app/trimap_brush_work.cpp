#include "app/trimap_brush_work.hpp"

#include <filesystem>
#include <system_error>

#include "app/errors.hpp"

namespace twk::app::trimap_brush_work {

void check_request(const std::optional<std::string>& cancel_file) {
  if (!cancel_file || cancel_file->empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(*cancel_file, ec)) throw JobCancelledError("Job cancelled");
}

void check_current(progress_context::ProgressContext& ctx, const Json& params) {
  ctx.check_cancel();
  if (params.is_object()) {
    try {
      check_request(json::get_opt_str(params, "cancel_file"));
    } catch (const JobCancelledError&) {
      throw JobCancelledError(ctx.clip_name(), 0);
    }
  }
  const auto lease = ctx.edit_lease();
  if (lease && !lease->current()) {
    throw SupersededEdit("A newer stroke of " + lease->target() + " overtook this one");
  }
}

}  // namespace twk::app::trimap_brush_work
