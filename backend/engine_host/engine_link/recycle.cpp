// Recycling a child and stopping its process tree.

#include <chrono>

#include "app/engine_host/proc_handles.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {
namespace detail {

ChildRecord::~ChildRecord() {
  // Reap a child that is ending, so no zombie stays behind; one still running
  // is its stopper's business.
  exit_status(std::chrono::milliseconds(200));
}

std::optional<process::ExitStatus> ChildRecord::exit_status(std::chrono::milliseconds timeout) {
  std::lock_guard lock(wait_mutex_);
  try {
    if (std::optional<process::ExitStatus> status = child.poll()) return status;
    return child.wait_for(timeout);
  } catch (const std::exception&) {
    return std::nullopt;  // nothing left to wait for
  }
}

}  // namespace detail

void EngineLink::_terminate_process_tree(detail::ChildRecord& proc) {
  if (proc.stopped.exchange(true)) return;
  app::engine_host::proc_handles::stop_process_tree(proc.pid, shared_->current_stop_file());
  // The stop ends with a kill: reap the child now rather than when the record goes.
  proc.exit_status(detail::REAP_WAIT);
}

void EngineLink::_kill_and_reset() {
  std::shared_ptr<detail::ChildRecord> proc;
  {
    std::lock_guard refs(shared_->refs_mutex);
    proc = std::exchange(shared_->proc, nullptr);
  }
  const auto reader = std::exchange(_reader_thread, nullptr);
  if (proc) {
    _terminate_process_tree(*proc);
    proc->child.close_stdin();
  }
  if (reader && !reader->is_set()) reader->wait_for(std::chrono::seconds(1));
  _drain_inbox();
  shared_->stderr_log.close();
}

void EngineLink::_drain_inbox() {
  const auto inbox = shared_->current_inbox();
  while (inbox->try_get()) {
  }
}

std::string EngineLink::_exit_suffix(const std::shared_ptr<detail::ChildRecord>& proc) {
  if (proc == nullptr) return "";
  const std::optional<process::ExitStatus> status = proc->exit_status(std::chrono::seconds(1));
  return status ? " (exit=" + std::to_string(*status) + ")" : "";
}

}  // namespace twk::engine_link
