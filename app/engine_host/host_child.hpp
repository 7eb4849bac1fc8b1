#pragma once
// The engine host a wrapper drives: one `<host> --server` child, started at the
// first request and again after it was cancelled or ended, registered with
// proc_handles while it runs. Every failure's text names the host and its
// program and ends with the last lines the child wrote to standard error.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::app::engine_host::stderr_tail {
class StderrLog;
}

namespace twk::app::engine_host::host_child {

// One event of a request (progress, stage, frame_mask ...), whole.
using OnEvent = std::function<void(const Json& event)>;
// The data of the ping that greets a fresh child.
using OnReady = std::function<void(const Json& ping_data)>;

// A path in a wrapper's configuration: none when absent or null. ValueError
// naming a key that holds no text.
std::optional<std::string> config_path(const Json& config, std::string_view key);

class HostChild {
 public:
  // Starts `program args...` when a request needs a child; an empty program is
  // process::program_beside(host). `host` names the child in texts, in its stop
  // file and with proc_handles. With `on_ready`, each fresh child is pinged
  // before its first request and the ping's data handed there.
  HostChild(std::string host, std::string program, std::vector<std::string> args, OnReady on_ready = {});
  // Asks the child to shut down, and stops it when it does not.
  ~HostChild();
  HostChild(const HostChild&) = delete;
  HostChild& operator=(const HostChild&) = delete;

  // Sends one request and hands its events to `on_event` on the calling thread
  // up to the reply; the reply's data. A failed reply raises RuntimeError with
  // the host's text (else "<host> failed <command>"); a child that cannot start
  // or ends first raises RuntimeError. An exception of `on_event` comes out
  // unchanged and stops the child. One request at a time.
  Json request(const std::string& command, const Json& params, const OnEvent& on_event = {});

  // Stops the child's process tree; the request in flight fails and the next
  // one starts a fresh child. Any thread.
  void cancel();

  // The running child's process id; none without one.
  std::optional<pid_t> pid() const;

 private:
  struct Child;
  // The child for the next request: the running one unless it was cancelled
  // or has ended, else a fresh one. The caller holds calls_.
  std::shared_ptr<Child> ready_child();
  std::shared_ptr<Child> start();
  Json exchange(Child& child, const std::string& command, const Json& params, const OnEvent& on_event);
  // "<host> (<program>) <what>", the start of every failure's text.
  std::string named(const std::string& what) const;
  // `what` named, then the last lines of the child's standard error and the
  // log file that holds all of it. Called once the child is dropped, so its
  // drain thread has read everything.
  std::string failure(const Child& child, const std::string& what) const;
  // The failure of a child whose output ended: given its time to end, let go,
  // and named with how it ended (its status or signal, and whether the kernel
  // ended it for lack of memory), so that a tail of lines written before the
  // end never reads as the outcome. The caller holds calls_.
  std::string ended(Child& child, const std::string& what);
  // Stops the child and lets it go; the caller holds calls_.
  void drop_child();

  std::string host_;
  std::vector<std::string> argv_;
  // Every child's standard error, whole, in the logs folder.
  std::shared_ptr<stderr_tail::StderrLog> stderr_log_;
  OnReady on_ready_;
  std::mutex calls_;  // one request at a time
  mutable std::mutex child_mutex_;
  std::shared_ptr<Child> child_;  // child_mutex_
};

}  // namespace twk::app::engine_host::host_child
