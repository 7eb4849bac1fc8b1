// One session: the inbox made ready, leftovers of an earlier run handled, one
// worker thread per GPU, and with an idle time-out the supervision loop that
// ends the session once it has been quiet long enough or is asked to stop.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

// The worker threads gpu0, gpu1 ... over the caches, in order. They are
// joined when the list goes: each is asked to stop, ends its round and tears
// its cache down, so its hosts are shut down rather than orphaned.
std::vector<std::jthread> start_workers(const stdfs::path& inbox,
                                        const std::vector<std::unique_ptr<ServiceCache>>& caches,
                                        const ServeOptions& options, detail::SessionState* state) {
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < caches.size(); ++i) {
    workers.emplace_back([&inbox, &options, state, &cache = *caches[i], i](std::stop_token stop) {
      const std::string name = "gpu" + std::to_string(i);
      threads::set_thread_name(name);
      try {
        detail::worker_loop(inbox, cache, options.poll, state, options.default_config, stop);
      } catch (const std::exception& e) {
        detail::logger()->error("worker {} ended\n{}", name, detail::error_text(e));
      } catch (...) {
        detail::logger()->error("worker {} ended: interrupted", name);
      }
    });
  }
  return workers;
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
  detail::logger()->info("farm_server up, watching {} - {} GPU worker(s)", inbox.string(), n);

  std::vector<std::unique_ptr<ServiceCache>> caches;
  if (n <= 1) {
    caches.push_back(std::make_unique<ServiceCache>());
  } else {
    for (int i = 0; i < n; ++i) caches.push_back(std::make_unique<ServiceCache>(i));
  }

  const bool supervised = options.idle_timeout > 0;
  std::optional<detail::SessionState> own_state;
  detail::SessionState* state = options.state;
  if (state == nullptr && supervised) state = &own_state.emplace();

  // Declared last, so the workers are joined before what they use goes.
  std::vector<std::jthread> workers = start_workers(inbox, caches, options, state);
  if (!supervised) {
    for (std::jthread& worker : workers) worker.join();
    return 0;
  }
  detail::emit_stage("session started (idle timeout " +
                     std::to_string(static_cast<long long>(options.idle_timeout)) + "s, " +
                     std::to_string(n) + " gpu worker)");
  return supervise(inbox, options.idle_timeout, options.poll, *state);
}

}  // namespace twk::farm_host
