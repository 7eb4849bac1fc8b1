/*
 * Decides when a brush stroke's work stops, from three signals: the job's cancel flag, a cancel
 * file on disk, and an edit lease that a newer stroke makes stale. `interruptible_request` lends
 * its body a cancel file and, when the body is cancelled, weighs the same signals to tell an
 * interruption from a real stop.
 */
#include "app/trimap_brush_work.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "app/errors.hpp"

namespace twk::app::trimap_brush_work {

void check_request(const std::optional<std::string>& cancel_file) {
  if (!cancel_file || cancel_file->empty()) return;
  std::error_code ec;
  // With the error code given, a path that cannot be examined counts as absent and the work goes
  // on.
  if (std::filesystem::exists(*cancel_file, ec)) throw JobCancelledError("Job cancelled");
}

void check_current(progress_context::ProgressContext& ctx, const Json& params) {
  ctx.check_cancel();
  if (params.is_object()) {
    try {
      check_request(json::get_opt_str(params, "cancel_file"));
    } catch (const JobCancelledError&) {
      // Thrown anew because `check_request` does not know the clip's name.
      throw JobCancelledError(ctx.clip_name(), 0);
    }
  }
  // The lease comes last, so a stroke both stopped and overtaken reports the stop.
  const auto lease = ctx.edit_lease();
  if (lease && !lease->current()) {
    throw SupersededEdit("A newer stroke of " + lease->target() + " overtook this one");
  }
}

namespace {

std::string fresh_cancel_file() {
  // The process id separates processes and the atomic counter separates threads and calls within
  // one.
  static std::atomic<long long> sequence{0};
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return (folder / ("tarnwick_brush_" + std::to_string(::getpid()) + "_" + std::to_string(++sequence) +
                    ".cancel"))
      .string();
}

bool interrupted(progress_context::ProgressContext* ctx, const std::string& cancel_file) {
  if (ctx == nullptr || ctx->is_cancelled()) return false;
  const auto lease = ctx->edit_lease();
  std::error_code ec;
  return lease && !lease->current() && std::filesystem::exists(cancel_file, ec);
}

}  // namespace

void interruptible_request(progress_context::ProgressContext* ctx, const Json& params,
                           const std::function<void(const std::string& cancel_file)>& body) {
  std::optional<std::string> given;
  if (params.is_object()) given = json::get_opt_str(params, "cancel_file");
  const std::string cancel_file = given && !given->empty() ? *given : fresh_cancel_file();
  const auto remove_file = [&] {
    std::error_code ec;
    std::filesystem::remove(cancel_file, ec);
  };
  try {
    body(cancel_file);
  } catch (const JobCancelledError&) {
    // Must be asked before the file is removed, because the file's existence is part of the
    // answer.
    const bool handled = interrupted(ctx, cancel_file);
    remove_file();
    if (handled) return;
    throw;
  } catch (...) {
    remove_file();
    throw;
  }
  remove_file();
}

}  // namespace twk::app::trimap_brush_work
