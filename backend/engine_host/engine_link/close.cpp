// Ending a link: close, abort; probing it: try_unload, request_in_flight.

#include <chrono>
#include <thread>

#include "app/engine_host/protocol.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {
namespace {

namespace protocol = app::engine_host::protocol;
using Clock = std::chrono::steady_clock;

constexpr auto CLOSE_POLL = std::chrono::milliseconds(50);

}  // namespace

void EngineLink::close(double timeout) {
  // The exchange lets only the first caller through, and a close after abort returns here too,
  // since abort sets the same flag.
  if (shared_->closed.exchange(true)) return;
  if (!has_live_child()) {
    shared_->stderr_log.close();
    return;
  }
  {
    // Waits for a running request to end, so the shutdown line cannot fall in the middle of it.
    std::lock_guard request_lock(_lock);
    try {
      _send_raw(protocol::shutdown_request());
    } catch (const std::exception&) {
      // A host that cannot be told is stopped below.
    }
    const auto inbox = shared_->current_inbox();
    const auto deadline = Clock::now() + detail::seconds(timeout);
    while (Clock::now() < deadline && !inbox->ended()) std::this_thread::sleep_for(CLOSE_POLL);
    if (const auto proc = shared_->current_proc()) {
      // An ended inbox means that the host's output is over, so reaping is enough; otherwise the
      // time ran out and the whole process tree is stopped.
      if (inbox->ended()) {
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
    // Only refs_mutex is taken, as the request to be woken holds _lock throughout. The copies keep
    // both objects alive once the mutex is released.
    std::lock_guard refs(shared_->refs_mutex);
    proc = shared_->proc;
    inbox = shared_->inbox;
  }
  // Put before the stop, so the waiting request meets the reason ahead of the end of output that
  // the stop causes.
  inbox->put(protocol::proxy_aborted(reason.empty() ? std::string_view("cancelled") : reason));
  if (proc) _terminate_process_tree(*proc);
  shared_->stderr_log.close();
}

bool EngineLink::try_unload(const UnloadOptions& options) {
  {
    std::unique_lock request_lock(_lock, std::defer_lock);
    if (!request_lock.try_lock_for(detail::seconds(options.lock_timeout))) return false;
    if (shared_->closed.load() || !has_live_child()) return false;
  }
  // Sent after the block has released _lock, because request takes that lock itself and a
  // timed_mutex cannot be locked twice by one thread.
  request("unload", Json::object(), {.timeout = options.request_timeout});
  return true;
}

bool EngineLink::request_in_flight(double lock_timeout) {
  std::unique_lock request_lock(_lock, std::defer_lock);
  // Failing to get the lock in time is the sign of a running request; a lock that was obtained is
  // released on return.
  if (!request_lock.try_lock_for(detail::seconds(lock_timeout))) return true;
  return false;
}

}  // namespace twk::engine_link
