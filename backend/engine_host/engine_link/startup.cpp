// Starting a child and waiting for its ready line.

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "app/cpu_budget.hpp"
#include "app/engine_host/job_object.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "app/model_paths.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::engine_link {
namespace {

namespace proc_handles = app::engine_host::proc_handles;
namespace protocol = app::engine_host::protocol;
using Clock = std::chrono::steady_clock;

// The longest single wait for an event, and so about the longest time before a closed link is
// noticed during startup.
constexpr double READY_POLL_SEC = 0.5;
constexpr auto READER_JOIN = std::chrono::seconds(1);

}  // namespace

// Returns at once when a child is live; otherwise it starts one and returns only after that child
// has reported ready. Every failure on the way leaves as an exception.
void EngineLink::_ensure_proc() {
  if (shared_->closed.load()) throw ServerError(_display_name + " cancelled");
  if (has_live_child()) return;
  _clear_ended_child();
  if (_python_exe && !fs::is_file(*_python_exe)) {
    throw ServerError("env python not found: " + _python_exe->string());
  }
  if (!fs::is_file(_server_script)) {
    throw ServerError("server script not found: " + _server_script.string());
  }
  std::map<std::string, std::string> env = _child_env();
  std::vector<std::string> argv;
  if (_python_exe) argv.push_back(_python_exe->string());
  argv.insert(argv.end(), {_server_script.string(), "--env", env_});
  shared_->logger->info("Spawning {}: {}", _label, text::join(argv, " "));
  // Asked again because the link may have been closed during the file checks and the building of
  // the environment. From here on there is a process to clean up.
  if (shared_->closed.load()) throw ServerError(_display_name + " cancelled");

  // A refusal of the system to start the program reaches the caller unchanged.
  auto proc = std::make_shared<detail::ChildRecord>(process::spawn(
      argv, {.cwd = _repo_root,
             .env = std::move(env),
             .in = process::Stream::Pipe,
             .out = process::Stream::Pipe,
             .err = process::Stream::Pipe}));
  std::shared_ptr<detail::PipeLines> err_pipe;
  std::shared_ptr<detail::Inbox> inbox;
  try {
    err_pipe = std::make_shared<detail::PipeLines>(proc->child.stderr_fd());
    inbox = std::make_shared<detail::Inbox>(
        std::make_shared<detail::PipeLines>(proc->child.stdout_fd()), _label, shared_->logger);
  } catch (const OSError&) {
    // The child already runs but is not yet in shared_, so nothing else could find it to end it.
    _terminate_process_tree(*proc);
    throw;
  }
  {
    // Both are replaced under one lock, so a reader holding it cannot pair the new child with the
    // old inbox.
    std::lock_guard refs(shared_->refs_mutex);
    shared_->proc = proc;
    shared_->inbox = inbox;
  }
  app::engine_host::job_object::adopt_child(proc->pid);
  // A close between the last check and the publishing above would have found no new child to end,
  // so it is ended here. A later close can find it through shared_.
  if (shared_->closed.load()) {
    try {
      _terminate_process_tree(*proc);
    } catch (const std::exception&) {
      // The owner is ending the link anyway.
    }
    std::lock_guard refs(shared_->refs_mutex);
    shared_->proc = nullptr;
    throw ServerError(_display_name + " cancelled");
  }

  // Threads of earlier children that have finished are joined now.
  std::erase_if(_threads, [](const detail::ChildThread& t) { return t.done->is_set(); });
  auto drain_done = std::make_shared<threads::Event>();
  // Bound before the drain thread starts, so the tail already has this child's event when the
  // first line is added.
  shared_->tail.bind(drain_done);
  _threads.push_back({drain_done, std::jthread(detail::drain_stderr, shared_, err_pipe, drain_done)});
  auto reader_done = std::make_shared<threads::Event>();
  // Only the event is kept here, which lets _clear_ended_child wait for the reader with a time
  // limit. The thread itself is owned by _threads.
  _reader_thread = reader_done;
  _threads.push_back({reader_done, std::jthread(detail::reader_loop, inbox, reader_done)});
  _wait_for_ready(proc);
}

// The leftovers of a child whose output has ended. The child is forgotten too:
// should the next start fail, nothing may take the dead child for a live one.
void EngineLink::_clear_ended_child() {
  const auto old = shared_->current_proc();
  if (old == nullptr) return;
  old->child.close_stdin();
  // The reader gets up to a second to finish with the old child. If it takes longer the start goes
  // on, and its thread stays in _threads until its event is set.
  if (_reader_thread && !_reader_thread->is_set()) _reader_thread->wait_for(READER_JOIN);
  _reader_thread = nullptr;
  shared_->stderr_log.close();
  // The lock is taken only now, so the wait above does not hold up others who need the references.
  std::lock_guard refs(shared_->refs_mutex);
  shared_->proc = nullptr;
}

// The order of the layers decides who wins: _extra_env may replace what is set before it, but not
// the stop file, and most CPU budget values only fill gaps.
std::map<std::string, std::string> EngineLink::_child_env() {
  const std::string stem = _server_script.stem().string();
  std::map<std::string, std::string> env = app::model_paths::apply_path_env();
  // These would change where the child's interpreter looks for modules or what it runs at start.
  // They go before _extra_env is applied, so the link can still set one on purpose.
  for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONNOUSERSITE"}) {
    env.erase(name);
  }
  env["PYTHONUTF8"] = "1";
  env["OPENCV_IO_ENABLE_OPENEXR"] = "1";
  for (const auto& [name, value] : _extra_env) env[name] = value;
  const std::string stop_file = proc_handles::new_stop_file(stem);
  {
    std::lock_guard refs(shared_->refs_mutex);
    shared_->stop_file = stop_file;
  }
  env[std::string(proc_handles::STOP_FILE_ENV)] = stop_file;
  for (const auto& [name, value] : app::cpu_budget::host_env(stem)) {
    // The thread setting replaces an earlier value, even one from _extra_env; the other names keep
    // what is already there.
    if (name == app::cpu_budget::CPU_THREADS_SETTING_ENV) {
      env[name] = value;
    } else {
      env.emplace(name, value);
    }
  }
  return env;
}

void EngineLink::_wait_for_ready(const std::shared_ptr<detail::ChildRecord>& proc) {
  const auto inbox = shared_->current_inbox();
  const detail::Inbox::Claim reading(inbox);
  const auto deadline = Clock::now() + detail::seconds(_startup_timeout);
  while (Clock::now() < deadline) {
    if (shared_->closed.load()) throw ServerError(_display_name + " cancelled");
    // The last wait is cut to the time left: with 0.2 s to go it lasts 0.2 s, not 0.5.
    const auto wait =
        std::min<Clock::duration>(detail::seconds(READY_POLL_SEC), deadline - Clock::now());
    std::optional<Json> event = inbox->get_for(wait);
    if (!event) continue;
    const std::string_view type = protocol::event_type(*event);
    if (type == protocol::PROXY_ABORTED) {
      const std::string message = protocol::text_member(*event, protocol::MESSAGE);
      throw ServerError(message.empty() ? _display_name + " cancelled" : message);
    }
    if (type == protocol::PROXY_EOF) {
      // The tail is settled before the hint is built from it, since the child's output and its
      // standard error are read by different threads.
      shared_->tail.settle();
      throw ServerError(_label + " died during startup" + _exit_suffix(proc) + _stderr_hint());
    }
    if (type == protocol::SERVER_READY) {
      shared_->logger->info("{} ready", _label);
      return;
    }
    // Any other event is logged and dropped, and it does not extend the deadline.
    shared_->logger->warn("{} pre-ready event: {}", _label,
                          json::dumps(*event, {.ensure_ascii = false}));
  }
  // The hint is taken first, so the message shows what the child had written before it was killed.
  const std::string hint = _stderr_hint();
  _kill_and_reset();
  throw ServerError(_label + " did not signal ready in " + json::dumps(Json(_startup_timeout)) +
                    "s" + hint);
}

}  // namespace twk::engine_link
