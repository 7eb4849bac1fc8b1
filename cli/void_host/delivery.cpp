// Per-frame EXR delivery: for one model run the runtime's movie writer is
// replaced by one that writes each frame as an EXR file named in plate frame
// numbers, and its preview writer by one that writes nothing.

#include <ATen/ATen.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/cpu_budget.hpp"
#include "app/image/frame_io.hpp"
#include "app/engine_host/messages/void.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/options.hpp"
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

void _write_one(const Installation& delivery, const at::Tensor& arr_thwc, const stdfs::path& target_dir, long long t,
                long long number) {
  const at::Tensor frame = arr_thwc[t].flip({2}).contiguous();
  const cv::Mat picture(static_cast<int>(frame.size(0)), static_cast<int>(frame.size(1)),
                        CV_32FC(static_cast<int>(frame.size(2))), frame.data_ptr());
  const stdfs::path path = target_dir / delivery_file_name(delivery.stem, delivery.first + number);
  if (!app::frame_io::write_exr(path, picture)) throw RuntimeError("could not write " + path.string());
}

// Writes the first `count` frames of `arr_thwc` as the run's frames from
// `offset` on, in parallel; the lowest failing frame's error is raised.
void _write_frames(const Installation& delivery, const at::Tensor& arr_thwc, const stdfs::path& target_dir,
                   long long offset, long long count) {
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
          _write_one(delivery, arr_thwc, target_dir, t, offset + t);
        } catch (...) {
          failed.store(true);
          throw;
        }
      }));
    }
  }
  // The pool has been left: every submitted frame has finished.
  for (std::future<void>& frame : written) frame.get();
}

std::string too_few(long long n, long long count) {
  return "model returned " + std::to_string(n) + " frame(s) for a " + std::to_string(count) + "-frame run";
}

void log_delivered(const Installation& delivery, long long count, long long n, double seconds, long long height,
                   long long width) {
  debug(fmt::format("{} frame(s) written in {:.1f}s", count, seconds));
  if (n > count) debug(fmt::format("dropped {} padding frame(s) past the run", n - count));
  debug(fmt::format("delivery: {} frame(s) {}_{:06d}.. HxW={}x{} -> {}", count, delivery.stem, delivery.first, height,
                    width, delivery.target.string()));
}

void patched_save(const std::shared_ptr<Installation>& delivery, const at::Tensor& videos) {
  if (delivery->done) {
    debug("delivery already written; ignoring a later save");
    return;
  }
  const at::Tensor arr = _videos_to_thwc(videos);
  stdfs::create_directories(delivery->target);
  const long long n = arr.size(0);
  const long long count = delivery->count > 0 ? delivery->count : n;
  check_delivery_numbers(delivery->first, count);
  if (n < count) throw ValueError(too_few(n, count));
  const auto started = std::chrono::steady_clock::now();
  _write_frames(*delivery, arr, delivery->target, 0, count);
  delivery->done = true;
  log_delivered(*delivery, count, n, clock::seconds_since(started), arr.size(1), arr.size(2));
}

// The delivery of a clip that comes a few frames at a time: each write's
// frames are handed to the stream's own writers and the run goes on while
// they are written (a few frames a writer may wait; then the write waits for
// the oldest), those past the run's count are padding and dropped, so the
// clip is never held whole. A frame that fails is raised for the lowest
// such frame by a later write or the close, which waits for every frame and
// checks the run got them all. A stream that ends short, or is dropped
// unclosed (the run failed), takes its frames away again once its writers
// are done: a delivery is whole or not there. A later stream, once a
// delivery is written, writes nothing.
class DeliveryStream : public runtime::VideoStream {
 public:
  explicit DeliveryStream(std::shared_ptr<Installation> delivery) : delivery_(std::move(delivery)) {
    if (delivery_->done) {
      debug("delivery already written; ignoring a later save");
      ignored_ = true;
      return;
    }
    stdfs::create_directories(delivery_->target);
  }

  ~DeliveryStream() override {
    for (std::future<void>& frame : pending_) frame.wait();
    if (ignored_ || delivery_->done) return;
    for (long long t = 0; t < written_; ++t) {
      std::error_code ec;
      stdfs::remove(delivery_->target / delivery_file_name(delivery_->stem, delivery_->first + t), ec);
    }
  }
  DeliveryStream(const DeliveryStream&) = delete;
  DeliveryStream& operator=(const DeliveryStream&) = delete;

  void write(const at::Tensor& videos) override {
    if (ignored_) return;
    const at::Tensor arr = _videos_to_thwc(videos);
    const long long n = arr.size(0);
    const long long wanted = delivery_->count > 0 ? std::clamp(delivery_->count - received_, 0LL, n) : n;
    check_delivery_numbers(delivery_->first, received_ + wanted);
    // Counted first: a write that fails part-way is taken away with the rest.
    written_ += wanted;
    if (!pool_ && wanted > 0) {
      pool_ = std::make_unique<threads::ThreadPool>(static_cast<std::size_t>(cpu_budget::workers(cpu_budget::ALPHA_MAP)),
                                                    "void-exr", cpu_budget::pool_initializer(cpu_budget::ALPHA_MAP));
    }
    for (long long t = 0; t < wanted; ++t) {
      pending_.push_back(pool_->submit([this, arr, t, number = received_ + t] {
        // After a failure the frames not yet started are dropped.
        if (failed_.load()) return;
        try {
          _write_one(*delivery_, arr, delivery_->target, t, number);
        } catch (...) {
          failed_.store(true);
          throw;
        }
      }));
    }
    received_ += n;
    height_ = arr.size(1);
    width_ = arr.size(2);
    settle(2 * (pool_ ? pool_->size() : 0));
  }

  void close() override {
    if (ignored_) return;
    settle(0);
    const long long count = delivery_->count > 0 ? delivery_->count : received_;
    if (received_ < count) throw ValueError(too_few(received_, count));
    delivery_->done = true;
    log_delivered(*delivery_, written_, received_, clock::seconds_since(started_), height_, width_);
  }

 private:
  // Waits for the oldest frames until at most `in_flight` are being written;
  // a failure is raised for the lowest frame that failed, after every frame
  // handed out has finished.
  void settle(std::size_t in_flight) {
    while (pending_.size() > in_flight) {
      std::future<void> oldest = std::move(pending_.front());
      pending_.pop_front();
      try {
        oldest.get();
      } catch (...) {
        for (std::future<void>& frame : pending_) frame.wait();
        pending_.clear();
        throw;
      }
    }
  }

  std::shared_ptr<Installation> delivery_;
  bool ignored_ = false;
  long long received_ = 0;
  long long written_ = 0;
  long long height_ = 0;
  long long width_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> failed_ = false;
  std::deque<std::future<void>> pending_;
  // Last, so it goes first: its workers read the members above.
  std::unique_ptr<threads::ThreadPool> pool_;
};

void patched_inout() { debug("tuple preview skipped (nothing reads it)"); }

// Whether `name` is one of this stem's delivered frames, "<stem>_<digits>.exr".
bool own_frame(const std::string& stem, const std::string& name) {
  if (!name.starts_with(stem + "_") || !name.ends_with(".exr")) return false;
  const std::string_view number = std::string_view(name).substr(stem.size() + 1, name.size() - stem.size() - 5);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes what a killed writer left of this stem's frames in `target`: a run
// stopped mid-delivery leaves staging files no later run would rename. Only
// this stem's frames' staging names go; the folder may hold other stems'
// deliveries and the user's own files.
void sweep_staging(const stdfs::path& target, const std::string& stem) {
  std::error_code ec;
  for (stdfs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<stdfs::path> staged = fs::staged_target(it->path());
    if (!staged || !own_frame(stem, staged->filename().string())) continue;
    // unlink refuses folders; one that is gone or cannot go is passed over.
    if (::unlink(it->path().c_str()) == 0) {
      debug("removed staging file from an interrupted delivery: " + it->path().filename().string());
    }
  }
}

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
  namespace cleanup = app::engine_host::messages::cleanup;
  const cleanup::DumpRaw asked = options::from_request<cleanup::DumpRaw>(params, cleanup::DUMP_RAW);
  if (asked.dump_raw_levels) return values::truthy(*asked.dump_raw_levels);
  return app::payload_bool::says_on(env::text("VOID_DUMP_RAW", ""));
}

Unpatch _install_raw_dump_hooks(const stdfs::path& target, const std::string& stem, long long first,
                                long long count) {
  check_delivery_stem(stem);
  stdfs::create_directories(target);
  sweep_staging(target, stem);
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
  const runtime::OpenVideosGrid open = [delivery](const std::string& /*path*/, const Json& /*kwargs*/) {
    return std::make_unique<DeliveryStream>(delivery);
  };
  const runtime::OpenInoutRow open_row = [](const std::string&, const Json&) {
    patched_inout();
    return std::unique_ptr<runtime::InoutRowStream>();
  };
  runtime::VideoWriters& utils = runtime::utils_module();
  utils = {save, inout, open, open_row};
  runtime::VideoWriters& predict = runtime::predict_module();
  if (delivery->predict_own.save_videos_grid) predict.save_videos_grid = save;
  if (delivery->predict_own.save_inout_row) predict.save_inout_row = inout;
  if (delivery->predict_own.open_videos_grid) predict.open_videos_grid = open;
  if (delivery->predict_own.open_inout_row) predict.open_inout_row = open_row;
  return [delivery] {
    runtime::utils_module() = delivery->utils_own;
    runtime::VideoWriters& module = runtime::predict_module();
    const runtime::VideoWriters& own = delivery->predict_own;
    if (own.save_videos_grid) module.save_videos_grid = own.save_videos_grid;
    if (own.save_inout_row) module.save_inout_row = own.save_inout_row;
    if (own.open_videos_grid) module.open_videos_grid = own.open_videos_grid;
    if (own.open_inout_row) module.open_inout_row = own.open_inout_row;
  };
}

}  // namespace twk::void_host
