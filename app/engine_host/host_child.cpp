#include "app/engine_host/host_child.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/engine_host/stderr_tail.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"

namespace twk::app::engine_host::host_child {
namespace {

constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);
// A child whose output has ended is ending: this long is left to it before it is stopped.
constexpr auto END_WAIT = std::chrono::seconds(2);

// A line as JSON; null for a line that is none, which the protocol readers
// take as an event with no members.
Json event_of(const std::string& line) {
  try {
    return json::parse(line);
  } catch (const ValueError&) {
    return nullptr;
  }
}

}  // namespace

std::optional<std::string> config_path(const Json& config, std::string_view key) {
  const Json* value = json::find(config, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw ValueError("the wrapper configuration's " + std::string(key) + " must be a path");
  return value->get<std::string>();
}

struct HostChild::Child {
  process::Child proc;
  std::unique_ptr<process::LineReader> out;
  std::string stop_file;
  std::atomic<bool> cancelled{false};  // set by cancel before it stops the tree
  std::optional<long long> oom_kills_at_start;  // the kernel's count when it started
  stderr_tail::StderrTail tail;
  std::thread drain;
};

HostChild::HostChild(std::string host, std::string program, std::vector<std::string> args, OnReady on_ready)
    : host_(std::move(host)), on_ready_(std::move(on_ready)) {
  argv_.push_back(program.empty() ? process::program_beside(host_).string() : std::move(program));
  argv_.insert(argv_.end(), args.begin(), args.end());
  // The children's standard error kept whole in the logs folder, as the
  // engine link keeps matte_host's; one file for this HostChild's life.
  stderr_log_ = std::make_shared<stderr_tail::StderrLog>(
      stderr_tail::stderr_log_path(std::filesystem::path(argv_.front()).stem().string()), host_,
      log::get("backend.engine_host.host_child"));
}

HostChild::~HostChild() {
  const std::lock_guard calls(calls_);
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = child_;
  }
  if (!child) return;
  if (child->proc.write_stdin(json::dumps(protocol::shutdown_request()) + "\n")) {
    child->proc.close_stdin();
    child->proc.wait_for(SHUTDOWN_WAIT);
  }
  drop_child();
}

std::optional<pid_t> HostChild::pid() const {
  const std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->proc.pid();
}

Json HostChild::request(const std::string& command, const Json& params, const OnEvent& on_event) {
  const std::lock_guard calls(calls_);
  const std::shared_ptr<Child> child = ready_child();
  return exchange(*child, command, params, on_event);
}

void HostChild::cancel() {
  std::optional<std::pair<pid_t, std::string>> running;
  {
    const std::lock_guard lock(child_mutex_);
    if (child_) {
      child_->cancelled = true;
      running.emplace(child_->proc.pid(), child_->stop_file);
    }
  }
  // By process id alone: the thread in a request keeps reading until the output ends.
  if (running) proc_handles::stop_process_tree(running->first, running->second);
}

std::shared_ptr<HostChild::Child> HostChild::ready_child() {
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = child_;
  }
  // A child that was cancelled or ended since its last request (a cancel that
  // came after its reply) is let go: the request goes to a fresh one.
  if (child && (child->cancelled || child->proc.poll())) {
    drop_child();
    child.reset();
  }
  return child ? child : start();
}

std::shared_ptr<HostChild::Child> HostChild::start() {
  auto child = std::make_shared<Child>();
  child->stop_file = proc_handles::new_stop_file(host_);
  std::map<std::string, std::string> env = process::current_environment();
  env[std::string(proc_handles::STOP_FILE_ENV)] = child->stop_file;
  try {
    child->proc = process::spawn(argv_, {.env = env,
                                         .in = process::Stream::Pipe,
                                         .out = process::Stream::Pipe,
                                         .err = process::Stream::Pipe});
  } catch (const std::exception& e) {
    throw RuntimeError(named("could not start: ") + e.what());
  }
  child->oom_kills_at_start = process::oom_kills();
  proc_handles::register_child(child->proc.pid(), host_);
  child->out = std::make_unique<process::LineReader>(child->proc.stdout_fd());
  child->drain = std::thread([raw = child.get(), log = stderr_log_, fd = child->proc.stderr_fd()] {
    process::LineReader err(fd);
    while (const std::optional<std::string> line = err.read_line()) {
      raw->tail.add(*line);
      log->write(*line);
    }
  });
  {
    const std::lock_guard lock(child_mutex_);
    child_ = child;
  }
  // No deadline for "server_ready": a host that hangs before it is ready is
  // ended by its job's cancel (the child is held above, so cancel stops its
  // tree and the read ends), and one that dies says how, with its stderr tail.
  // A time limit would only fail a slow first start on a loaded machine.
  for (;;) {
    const std::optional<std::string> line = child->out->read_line();
    if (!line) throw RuntimeError(ended(*child, "ended before it was ready"));
    if (protocol::event_type(event_of(*line)) == protocol::SERVER_READY) break;
  }
  if (on_ready_) on_ready_(exchange(*child, "ping", Json::object(), {}));
  return child;
}

Json HostChild::exchange(Child& child, const std::string& command, const Json& params, const OnEvent& on_event) {
  const std::string id = hash::uuid4_hex().substr(0, 8);
  if (!child.proc.write_stdin(json::dumps(protocol::request(id, command, params)) + "\n")) {
    drop_child();
    throw RuntimeError(failure(child, "no longer reads its requests"));
  }
  for (;;) {
    const std::optional<std::string> line = child.out->read_line();
    if (!line) throw RuntimeError(ended(child, "ended during " + command));
    const Json event = event_of(*line);
    if (!protocol::belongs_to(event, id)) continue;
    if (protocol::event_type(event) == protocol::RESPONSE) {
      const Json data = protocol::object_member(event, protocol::DATA);
      if (protocol::succeeded(event)) return data;
      // The host's own text, so that an out-of-memory text stays one for is_oom.
      const std::string error = protocol::text_member(data, protocol::ERROR_KEY);
      throw RuntimeError(error.empty() ? host_ + " failed " + command : error);
    }
    if (!on_event) continue;
    // A callback's own exception leaves the request where it stands, and the
    // child with it: its work is lost, and the next request starts afresh.
    try {
      on_event(event);
    } catch (...) {
      drop_child();
      throw;
    }
  }
}

std::string HostChild::named(const std::string& what) const { return host_ + " (" + argv_.front() + ") " + what; }

std::string HostChild::failure(const Child& child, const std::string& what) const {
  return named(what) + child.tail.hint(stderr_log_->path());
}

std::string HostChild::ended(Child& child, const std::string& what) {
  const std::optional<process::ExitStatus> status = child.proc.wait_for(END_WAIT);
  drop_child();
  if (!status) return failure(child, what);
  std::string how = what + ": " + process::exit_text(*status);
  // Only a SIGKILL can be the kernel's out-of-memory killer: the cgroup's count is read for no other end.
  if (*status == -SIGKILL && child.oom_kills_at_start) {
    const std::optional<long long> oom_kills = process::oom_kills();
    if (oom_kills && *oom_kills > *child.oom_kills_at_start) {
      how += ", out of memory (the kernel's out-of-memory killer ended it)";
    }
  }
  return failure(child, how);
}

void HostChild::drop_child() {
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  if (!child) return;
  if (!child->proc.poll()) proc_handles::stop_process_tree(child->proc.pid(), child->stop_file);
  child->proc.wait();
  if (child->drain.joinable()) child->drain.join();
  proc_handles::unregister_child(child->proc.pid());
}

}  // namespace twk::app::engine_host::host_child
