// Per-frame EXR delivery: for one model run the runtime's movie writer is
// replaced by one that writes each frame as an EXR file named in plate frame
// numbers, and its preview writer by one that writes nothing.

#include <ATen/ATen.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "app/cpu_budget.hpp"
#include "app/image/frame_io.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace cpu_budget = app::cpu_budget;

// One installation: the delivery settings, the writers it replaced, and
// whether a delivery has been written completely.
struct Installation {
  stdfs::path target;
  std::string stem;
  long long first = 0;
  long long count = 0;
  runtime::VideoWriters utils_own;
  runtime::VideoWriters predict_own;
  bool done = false;
};

// (T, H, W, C) 32-bit floats in host memory: batch item 0 of (B, C, T, H, W).
at::Tensor _videos_to_thwc(const at::Tensor& videos) {
  return videos.detach().to(at::kCPU).to(at::kFloat)[0].permute({1, 2, 3, 0}).contiguous();
}

void _write_one(const Installation& delivery, const at::Tensor& arr_thwc, const stdfs::path& target_dir,
                long long t) {
  const at::Tensor frame = arr_thwc[t].flip({2}).contiguous();
  const cv::Mat picture(static_cast<int>(frame.size(0)), static_cast<int>(frame.size(1)),
                        CV_32FC(static_cast<int>(frame.size(2))), frame.data_ptr());
  const stdfs::path path = target_dir / delivery_file_name(delivery.stem, delivery.first + t);
  if (!app::frame_io::write_exr(path, picture)) throw RuntimeError("could not write " + path.string());
}

long long _write_exr_seq(const Installation& delivery, const at::Tensor& arr_thwc, const stdfs::path& target_dir) {
  stdfs::create_directories(target_dir);
  const long long n = arr_thwc.size(0);
  const long long count = delivery.count > 0 ? delivery.count : n;
  check_delivery_numbers(delivery.first, count);
  if (n < count) {
    throw ValueError("model returned " + std::to_string(n) + " frame(s) for a " + std::to_string(count) +
                     "-frame run");
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<void>> written;
  std::atomic<bool> failed = false;
  {
    threads::ThreadPool pool(static_cast<std::size_t>(cpu_budget::workers(cpu_budget::ALPHA_MAP, count)),
                             "void-exr", cpu_budget::pool_initializer(cpu_budget::ALPHA_MAP));
    for (long long t = 0; t < count; ++t) {
      written.push_back(pool.submit([&, t] {
        // After a failure the frames not yet started are dropped.
        if (failed.load()) return;
        try {
          _write_one(delivery, arr_thwc, target_dir, t);
        } catch (...) {
          failed.store(true);
          throw;
        }
      }));
    }
  }
  // The pool has been left: every submitted frame has finished. The lowest
  // failing frame's error is the one raised.
  for (std::future<void>& frame : written) frame.get();
  const double seconds = clock::seconds_since(started);
  debug(fmt::format("{} frame(s) written in {:.1f}s", count, seconds));
  if (n > count) debug(fmt::format("dropped {} padding frame(s) past the run", n - count));
  return count;
}

void patched_save(const std::shared_ptr<Installation>& delivery, const at::Tensor& videos) {
  if (delivery->done) {
    debug("delivery already written; ignoring a later save");
    return;
  }
  const at::Tensor arr = _videos_to_thwc(videos);
  const long long written = _write_exr_seq(*delivery, arr, delivery->target);
  delivery->done = true;
  debug(fmt::format("delivery: {} frame(s) {}_{:06d}.. HxW={}x{} -> {}", written, delivery->stem, delivery->first,
                    arr.size(1), arr.size(2), delivery->target.string()));
}

void patched_inout() { debug("tuple preview skipped (nothing reads it)"); }

}  // namespace

std::string delivery_file_name(const std::string& stem, long long number) {
  return fmt::format("{}_{:06d}.exr", stem, number);
}

void check_delivery_numbers(long long first, long long frames) {
  if (frames > 0 && first > std::numeric_limits<long long>::max() - (frames - 1)) {
    throw ValueError(fmt::format("delivery_first {} takes the {} delivered frame(s) past the largest frame number {}",
                                 first, frames, std::numeric_limits<long long>::max()));
  }
}

void check_delivery_stem(const std::string& stem) {
  if (!fs::is_plain_name(stem)) throw ValueError("delivery_stem must be a plain file name, got " + text::repr(stem));
}

bool _dump_raw_enabled(const Json& params) {
  if (params.is_object()) {
    const auto given = params.find("dump_raw_levels");
    if (given != params.end()) return values::truthy(*given);
  }
  return app::payload_bool::says_on(env::text("VOID_DUMP_RAW", ""));
}

Unpatch _install_raw_dump_hooks(const stdfs::path& target, const std::string& stem, long long first,
                                long long count) {
  check_delivery_stem(stem);
  stdfs::create_directories(target);
  auto delivery = std::make_shared<Installation>(Installation{.target = target,
                                                              .stem = stem,
                                                              .first = first,
                                                              .count = count,
                                                              .utils_own = runtime::utils_module(),
                                                              .predict_own = runtime::predict_module()});
  const runtime::SaveVideosGrid save = [delivery](const at::Tensor& videos, const std::string& /*path*/,
                                                  const Json& /*kwargs*/) { patched_save(delivery, videos); };
  const runtime::SaveInoutRow inout = [](const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                         const std::string&, const Json&) { patched_inout(); };
  runtime::utils_module().save_videos_grid = save;
  runtime::utils_module().save_inout_row = inout;
  runtime::VideoWriters& predict = runtime::predict_module();
  if (delivery->predict_own.save_videos_grid) predict.save_videos_grid = save;
  if (delivery->predict_own.save_inout_row) predict.save_inout_row = inout;
  return [delivery] {
    runtime::utils_module().save_videos_grid = delivery->utils_own.save_videos_grid;
    runtime::utils_module().save_inout_row = delivery->utils_own.save_inout_row;
    runtime::VideoWriters& module = runtime::predict_module();
    if (delivery->predict_own.save_videos_grid) module.save_videos_grid = delivery->predict_own.save_videos_grid;
    if (delivery->predict_own.save_inout_row) module.save_inout_row = delivery->predict_own.save_inout_row;
  };
}

}  // namespace twk::void_host
