// One session: the inbox made ready, leftovers of an earlier run handled, one
// worker thread per GPU, and with an idle time-out the supervision loop that
// ends the session once it has been quiet long enough or is asked to stop; a
// stop signal ends any session, its running tasks cancelled.

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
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

// Holds SIGINT and SIGTERM back from the calling thread while it lasts, so the
// threads it starts never take them: a stop signal reaches the session's loop
// and interrupts no worker's call.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before_);
  }
  ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// The worker threads gpu0, gpu1 ... over the caches, in order; `running`
// counts those that have not ended. They are joined when the list goes: each
// is asked to stop, ends its round and tears its cache down, so its hosts are
// shut down rather than orphaned.
std::vector<std::jthread> start_workers(const stdfs::path& inbox,
                                        const std::vector<std::unique_ptr<ServiceCache>>& caches,
                                        const ServeOptions& options, detail::SessionState* state,
                                        std::atomic<int>& running) {
  const StopSignalsHeld held;
  std::vector<std::jthread> workers;
  running = static_cast<int>(caches.size());
  for (std::size_t i = 0; i < caches.size(); ++i) {
    workers.emplace_back([&inbox, &options, state, &running, &cache = *caches[i], i](std::stop_token stop) {
      const std::string name = "gpu" + std::to_string(i);
      threads::set_thread_name(name);
      try {
        detail::worker_loop(inbox, cache, options.poll, state, options.default_config, stop);
      } catch (const std::exception& e) {
        detail::logger()->error("worker {} ended\n{}", name, detail::error_text(e));
      } catch (...) {
        detail::logger()->error("worker {} ended: interrupted", name);
      }
      --running;
    });
  }
  return workers;
}

// The stop signal's name, "SIGTERM" or "SIGINT".
std::string signal_name(int number) {
  const char* abbrev = ::sigabbrev_np(number);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(number);
}

// A stop signal, when one has come.
int stop_signal(const ServeOptions& options) {
  return options.stop_signal != nullptr ? options.stop_signal->load() : 0;
}

// How the session's loop ended: by a stop signal (its number) or not (0).
struct Ending {
  int signal = 0;
};

// Unsupervised: until a stop signal, or until every worker has ended.
Ending wait_unsupervised(const ServeOptions& options, const std::atomic<int>& running) {
  const auto round = std::chrono::duration<double>(std::min(options.poll, 1.0));
  while (running.load() > 0) {
    if (const int number = stop_signal(options)) return {number};
    std::this_thread::sleep_for(round);
  }
  return {};
}

// Supervised: until the session has been quiet long enough, the stop marker is
// seen with nothing pending or running, or a stop signal comes.
Ending supervise(const stdfs::path& inbox, const ServeOptions& options, detail::SessionState& state) {
  const stdfs::path stop_marker = inbox / detail::STOP_MARKER;
  const double idle_timeout = options.idle_timeout;
  const long long timeout_s = static_cast<long long>(idle_timeout);
  const auto round = std::chrono::duration<double>(std::min(options.poll, 1.0));
  while (true) {
    std::this_thread::sleep_for(round);
    if (const int number = stop_signal(options)) {
      state.draining = true;
      return {number};
    }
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
    return {};
  }
}

}  // namespace

int serve(const stdfs::path& inbox, const ServeOptions& options) {
  stdfs::create_directories(inbox);
  detail::settle_orphans(inbox, options.reclaim_orphans);
  // A marker left from before never ends this session.
  detail::safe_unlink(inbox / detail::STOP_MARKER);

  const int n = options.gpus > 0 ? options.gpus : detail::detect_gpu_count(options.stop_signal);
  // A stop signal while the cards were counted ends the session before it is up.
  if (stop_signal(options) == 0) {
    detail::logger()->info("farm_server up, watching {} - {} GPU worker(s)", inbox.string(), n);
  }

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
  std::atomic<int> running{0};
  std::vector<std::jthread> workers;
  // A stop signal that came while the session was made ready: no worker starts.
  Ending ending{stop_signal(options)};
  if (ending.signal == 0) {
    workers = start_workers(inbox, caches, options, state, running);
    if (supervised) {
      detail::emit_stage("session started (idle timeout " +
                         std::to_string(static_cast<long long>(options.idle_timeout)) + "s, " +
                         std::to_string(n) + " gpu worker)");
      ending = supervise(inbox, options, *state);
    } else {
      ending = wait_unsupervised(options, running);
    }
  }
  if (ending.signal != 0) {
    const std::string name = signal_name(ending.signal);
    detail::logger()->info("{}: the session ends, its running tasks cancelled (a second signal ends it at once)",
                           name);
    // Whoever sent the signal may have stopped reading: the stop goes on.
    try {
      if (supervised) detail::emit_stage("session stopped by " + name + " - exiting");
    } catch (const std::exception& e) {
      detail::logger()->warn("{}", detail::error_text(e));
    }
  }
  // Every worker is told before any is waited for, so their tasks are
  // cancelled and their hosts shut down side by side.
  for (std::jthread& worker : workers) worker.request_stop();
  return 0;
}

}  // namespace twk::farm_host
