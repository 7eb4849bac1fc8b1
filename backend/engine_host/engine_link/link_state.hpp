#pragma once
// What an EngineLink shares with the threads of its children and with the
// operations that run without its request lock. Internal to the engine link.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/engine_host/stderr_tail.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"

namespace twk::engine_link::detail {

inline constexpr std::string_view LOGGER_NAME = "backend.engine_host.engine_link";

using Inbox = threads::BlockingQueue<Json>;

// How long a child that has left, or has been stopped, gets to be gone before
// it is reaped.
inline constexpr std::chrono::seconds REAP_WAIT{1};

// One started child.
struct ChildRecord {
  explicit ChildRecord(process::Child started) : child(std::move(started)), pid(child.pid()) {}
  ~ChildRecord();
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

  // The exit status, reaping the child once it has ended: waits up to `timeout`
  // for that, none while it still runs. Callable from any thread (abort reaps
  // while a request may be asking for the status).
  std::optional<process::ExitStatus> exit_status(std::chrono::milliseconds timeout);

  process::Child child;
  const pid_t pid;
  // Set by the first stop of the child's process tree. A later stop must not
  // signal the id again: the child has been reaped, and its id may be reused.
  std::atomic<bool> stopped{false};

 private:
  std::mutex wait_mutex_;
};

// The whole lines of one of a child's output pipes, read as they come. It reads
// its own duplicate of the descriptor, so the pipe stays open for as long as it
// reads, whatever becomes of the child's record: closing a descriptor under a
// blocked read would let its number be reused by an unrelated file.
class PipeLines {
 public:
  explicit PipeLines(int fd);
  ~PipeLines();
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;

  // Waits up to timeout_ms (-1: no limit) until the pipe holds bytes or has
  // ended; false when the time ran out or the wait was woken.
  bool wait(int timeout_ms);
  // Cuts the running wait short, or else the next one. From any thread.
  void wake();
  // Appends the whole lines that the pipe holds now to `lines`, without their
  // line feeds. False once the stream has ended or cannot be read; a last line
  // without a line feed is then given too.
  bool read(std::vector<std::string>& lines);

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  std::string pending_;
};

// A thread of one child, and the mark it sets when its body has returned.
struct ChildThread {
  std::shared_ptr<threads::Event> done;
  std::jthread thread;
};

// The link's standard-error log: one file for all its children, a header line
// each time it is opened. Drain threads write, other threads close.
class StderrLog {
 public:
  StderrLog(std::filesystem::path path, std::string label, std::shared_ptr<log::Logger> logger);
  ~StderrLog();
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Appends one line, opening the file with a new header when it is closed.
  // Never fails: a line that cannot be written is lost.
  void write(std::string_view line);
  void close();

 private:
  const std::filesystem::path path_;
  const std::string label_;
  const std::shared_ptr<log::Logger> logger_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

struct Shared {
  Shared(std::string label_text, const std::filesystem::path& log_path)
      : label(std::move(label_text)),
        logger(log::get(LOGGER_NAME)),
        stderr_log(log_path, label, logger),
        inbox(std::make_shared<Inbox>()) {}

  const std::string label;
  const std::shared_ptr<log::Logger> logger;
  std::atomic<bool> closed{false};
  std::atomic<bool> stdout_eof{false};
  StderrLog stderr_log;
  app::engine_host::stderr_tail::StderrTail tail;

  // The current child, its event queue and its stop file: changed under the
  // link's request lock, read from any thread. refs_mutex is held only to copy
  // or replace them, and makes "replace the queue and clear the end mark" one
  // step against a reader's "still my queue? then mark the end".
  mutable std::mutex refs_mutex;
  std::shared_ptr<ChildRecord> proc;
  std::shared_ptr<Inbox> inbox;
  std::optional<std::string> stop_file;

  std::shared_ptr<ChildRecord> current_proc() const {
    std::lock_guard lock(refs_mutex);
    return proc;
  }
  std::shared_ptr<Inbox> current_inbox() const {
    std::lock_guard lock(refs_mutex);
    return inbox;
  }
  std::optional<std::string> current_stop_file() const {
    std::lock_guard lock(refs_mutex);
    return stop_file;
  }
};

// Thread bodies, one of each per child. Each ends at the end of its pipe or
// when asked to stop.
void drain_stderr(std::stop_token stop, std::shared_ptr<Shared> shared,
                  std::shared_ptr<PipeLines> pipe, std::shared_ptr<threads::Event> done);
void reader_loop(std::stop_token stop, std::shared_ptr<Shared> shared,
                 std::shared_ptr<PipeLines> pipe, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<threads::Event> done);

// A time in seconds as a wait for the clocks and queues.
inline std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Calls on_line with each raw line of `pipe` until the stream ends, a read
// fails or `stop` is asked; each is the end of the output for the caller. An
// exception from on_line ends the reading the same way.
template <class OnLine>
void for_each_line(std::stop_token stop, PipeLines& pipe, OnLine&& on_line) {
  std::stop_callback wake_on_stop(stop, [&pipe] { pipe.wake(); });
  std::vector<std::string> lines;
  try {
    bool more = true;
    while (more && !stop.stop_requested()) {
      if (!pipe.wait(-1)) continue;
      lines.clear();
      more = pipe.read(lines);
      for (std::string& line : lines) on_line(line);
    }
  } catch (const std::exception&) {
    // The end of the output.
  }
}

// A received line as text: invalid UTF-8 replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// Reading events. Whatever a host sends, these never fail: a value that is not
// an object has no members, and a member of the wrong kind reads as absent.
std::string event_type(const Json& event);
bool belongs_to(const Json& event, std::string_view request_id);
// A member as text: a text as it is, another value as its JSON text; "" when
// absent or null.
std::string text_member(const Json& event, std::string_view key);
// A member that must be an object: a copy, or an empty object.
Json object_member(const Json& event, std::string_view key);
long long whole_member(const Json& event, std::string_view key, long long fallback);
std::optional<double> number_member(const Json& event, std::string_view key);

}  // namespace twk::engine_link::detail
