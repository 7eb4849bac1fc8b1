// One session: the inbox made ready, leftovers of an earlier run handled, one
// detached worker per GPU, and with an idle time-out the supervision loop that
// ends the session once it has been quiet long enough or is asked to stop.

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/farm_host/farm_host.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"

namespace twk::farm_host {
namespace {

namespace stdfs = std::filesystem;
using app::cli::farm_task::ServiceCache;

std::shared_ptr<log::Logger> logger() { return log::get("cli.farm_host"); }

// The worker threads gpu0, gpu1 ... Each owns its share of what it uses, since
// a supervised session returns without waiting for them. `ended` counts down
// as each one ends.
void start_workers(const stdfs::path& inbox, const std::vector<std::shared_ptr<ServiceCache>>& caches,
                   const ServeOptions& options, std::shared_ptr<detail::SessionState> state,
                   std::shared_ptr<std::latch> ended) {
  for (std::size_t i = 0; i < caches.size(); ++i) {
    std::thread([=, cache = caches[i], config = options.default_config, poll = options.poll] {
      const std::string name = "gpu" + std::to_string(i);
      threads::set_thread_name(name);
      try {
        detail::worker_loop(inbox, *cache, poll, state.get(), config);
      } catch (const std::exception& e) {
        logger()->error("worker {} ended\n{}", name, detail::error_text(e));
      } catch (...) {
        logger()->error("worker {} ended: interrupted", name);
      }
      ended->count_down();
    }).detach();
  }
}

int supervise(const stdfs::path& inbox, double idle_timeout, double poll,
              detail::SessionState& state) {
  const stdfs::path stop_marker = inbox / detail::STOP_MARKER;
  const long long timeout_s = static_cast<long long>(idle_timeout);
  const auto round = std::chrono::duration<double>(std::min(poll, 1.0));
  while (true) {
    std::this_thread::sleep_for(round);
    const auto [running, idle_for] = state.snapshot();
    std::error_code ec;
    const bool stop_requested = stdfs::exists(stop_marker, ec);
    if (running > 0 || detail::has_pending(inbox)) continue;
    if (!stop_requested && idle_for < idle_timeout) continue;
    // A worker that read the flag just before it went up may still be
    // claiming: look again once no new claim can start.
    state.draining = true;
    if (detail::has_pending(inbox) || state.snapshot().first > 0) {
      state.draining = false;
      continue;
    }
    detail::safe_unlink(stop_marker);
    detail::emit_stage(stop_requested ? std::string("session stop requested - exiting")
                                      : "session idle " + std::to_string(timeout_s) + "s - exiting");
    return 0;
  }
}

}  // namespace

int serve(const stdfs::path& inbox, const ServeOptions& options) {
  stdfs::create_directories(inbox);
  detail::settle_orphans(inbox, options.reclaim_orphans);
  // A marker left from before never ends this session.
  detail::safe_unlink(inbox / detail::STOP_MARKER);

  const int n = options.gpus > 0 ? options.gpus : detail::detect_gpu_count();
  logger()->info("farm_server up, watching {} - {} GPU worker(s)", inbox.string(), n);

  std::vector<std::shared_ptr<ServiceCache>> caches;
  if (n <= 1) {
    caches.push_back(std::make_shared<ServiceCache>());
  } else {
    for (int i = 0; i < n; ++i) caches.push_back(std::make_shared<ServiceCache>(i));
  }

  const bool supervised = options.idle_timeout > 0;
  std::shared_ptr<detail::SessionState> state;
  if (options.state != nullptr) {
    // The caller's record outlives the session.
    state = std::shared_ptr<detail::SessionState>(options.state, [](detail::SessionState*) {});
  } else if (supervised) {
    state = std::make_shared<detail::SessionState>();
  }

  auto ended = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(caches.size()));
  start_workers(inbox, caches, options, state, ended);

  if (!supervised) {
    ended->wait();
    return 0;
  }
  detail::emit_stage("session started (idle timeout " +
                     std::to_string(static_cast<long long>(options.idle_timeout)) + "s, " +
                     std::to_string(n) + " gpu worker)");
  return supervise(inbox, options.idle_timeout, options.poll, *state);
}

}  // namespace twk::farm_host
