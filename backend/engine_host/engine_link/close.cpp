// Ending a link: close, abort; probing it: try_unload, request_in_flight.

#include <chrono>
#include <thread>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CLOSE_POLL = std::chrono::milliseconds(50);

}  // namespace

void EngineLink::close(double timeout) {
  if (shared_->closed.exchange(true)) return;
  if (!has_live_child()) {
    shared_->stderr_log.close();
    return;
  }
  {
    std::lock_guard request_lock(_lock);
    try {
      _send_raw(Json{{"id", "shutdown"}, {"command", "shutdown"}, {"params", Json::object()}});
    } catch (const std::exception&) {
      // A host that cannot be told is stopped below.
    }
    const auto deadline = Clock::now() + detail::seconds(timeout);
    while (Clock::now() < deadline && !shared_->stdout_eof.load()) {
      std::this_thread::sleep_for(CLOSE_POLL);
    }
    if (const auto proc = shared_->current_proc()) {
      if (shared_->stdout_eof.load()) {
        proc->exit_status(detail::REAP_WAIT);  // the host has left: reap it
      } else {
        _terminate_process_tree(*proc);
      }
    }
  }
  shared_->stderr_log.close();
}

void EngineLink::abort(std::string_view reason) {
  // First, so that a start running now stops the child it has just started.
  shared_->closed.store(true);
  std::shared_ptr<detail::ChildRecord> proc;
  std::shared_ptr<detail::Inbox> inbox;
  {
    std::lock_guard refs(shared_->refs_mutex);
    proc = shared_->proc;
    inbox = shared_->inbox;
  }
  inbox->put(Json{{"type", "proxy_aborted"},
                  {"message", reason.empty() ? std::string("cancelled") : std::string(reason)}});
  if (proc) _terminate_process_tree(*proc);
  shared_->stderr_log.close();
}

bool EngineLink::try_unload(const UnloadOptions& options) {
  {
    std::unique_lock request_lock(_lock, std::defer_lock);
    if (!request_lock.try_lock_for(detail::seconds(options.lock_timeout))) return false;
    if (shared_->closed.load() || !has_live_child()) return false;
  }
  request("unload", Json::object(), {.timeout = options.request_timeout});
  return true;
}

bool EngineLink::request_in_flight(double lock_timeout) {
  std::unique_lock request_lock(_lock, std::defer_lock);
  if (!request_lock.try_lock_for(detail::seconds(lock_timeout))) return true;
  return false;
}

}  // namespace twk::engine_link
