#pragma once
// What an EngineLink shares with the threads of its children and with the
// operations that run without its request lock. Internal to the engine link.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

// A descriptor that a thread waiting on a pipe watches too, so that another
// thread can cut the wait short.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const noexcept { return fd_; }
  // Ends the running wait, or else the next one. From any thread.
  void wake();
  // Taken back by the woken waiter.
  void clear();

 private:
  int fd_;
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
  // ended; false when the time ran out or `waker` woke the wait.
  bool wait(int timeout_ms, Waker& waker);
  // Appends the whole lines that the pipe holds now to `lines`, without their
  // line feeds; never waits. False once the stream has ended or cannot be
  // read; a last line without a line feed is then given too.
  bool read(std::vector<std::string>& lines);

 private:
  int fd_ = -1;
  std::string pending_;
};

// The events of one child, in arrival order: each line of its standard output
// parsed (a line that is not JSON is logged and dropped), then one "proxy_eof"
// when the output ends, and the link's own events among them.
//
// While a request (or the start-up wait) holds a Claim, its own thread reads
// the pipe whenever it waits for an event, so a line reaches it the moment it
// arrives, with no hand-off between threads, and the child's reader thread
// stays off the pipe. The reader thread reads between requests, and takes over
// when a request stays away from the pipe (in a slow callback) for longer than
// READER_GRACE, so a host is never held up for long by a full pipe.
class Inbox {
 public:
  static constexpr std::chrono::milliseconds READER_GRACE{50};

  // Without a pipe: only the link's own events come.
  Inbox() = default;
  Inbox(std::shared_ptr<PipeLines> pipe, std::string label, std::shared_ptr<log::Logger> logger);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  class Claim {
   public:
    explicit Claim(std::shared_ptr<Inbox> inbox);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    const std::shared_ptr<Inbox> inbox_;
  };

  // One of the link's own events, after those already queued; wakes the wait.
  void put(Json event);
  // The next event, waiting up to `timeout`. One thread at a time.
  std::optional<Json> get_for(std::chrono::nanoseconds timeout);
  // The next event already queued.
  std::optional<Json> try_get();
  // Whether the child's output has ended ("proxy_eof" is then queued).
  bool ended() const;

  // The reader thread's body: until the output ends or `stop` is asked.
  void read_in_background(std::stop_token stop);

 private:
  // Reads what the pipe brings within timeout_ms and queues it, holding the
  // reading role; entered and left with `lock` held.
  void read_pipe(std::unique_lock<std::mutex>& lock, int timeout_ms, Waker& waker);
  void parse_into(std::string& raw, std::vector<Json>& events) const;
  // The reader thread's part while a claim is held.
  void stand_by(std::unique_lock<std::mutex>& lock, std::stop_token stop);

  const std::shared_ptr<PipeLines> pipe_;
  const std::string label_;
  const std::shared_ptr<log::Logger> logger_;
  Waker request_waker_;  // cuts the claimant's wait on the pipe short
  Waker reader_waker_;   // cuts the reader thread's wait on the pipe short

  mutable std::mutex mutex_;
  std::condition_variable role_free_;  // a read has ended, or an event was put
  std::condition_variable_any reader_cv_;
  std::deque<Json> items_;
  bool reading_ = false;         // a thread reads the pipe: only it may
  bool claimed_ = false;
  bool claimant_waiting_ = false;  // the claimant is inside get_for
  unsigned long visits_ = 0;       // claims and calls of get_for so far
  bool reader_standing_by_ = false;
  bool ended_ = false;
  // The reading thread's own buffers.
  std::vector<std::string> lines_;
  std::vector<Json> parsed_;
};

// A thread of one child, and the mark it sets when its body has returned.
struct ChildThread {
  std::shared_ptr<threads::Event> done;
  std::jthread thread;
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
  app::engine_host::stderr_tail::StderrLog stderr_log;
  app::engine_host::stderr_tail::StderrTail tail;

  // The current child, its event queue and its stop file: changed under the
  // link's request lock, read from any thread. refs_mutex is held only to copy
  // or replace them; the child and its queue are replaced together.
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
  // A child whose output has not ended.
  bool live_child() const {
    std::lock_guard lock(refs_mutex);
    return proc != nullptr && !inbox->ended();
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
void reader_loop(std::stop_token stop, std::shared_ptr<Inbox> inbox,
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
  try {
    Waker waker;
    std::stop_callback wake_on_stop(stop, [&waker] { waker.wake(); });
    std::vector<std::string> lines;
    bool more = true;
    while (more && !stop.stop_requested()) {
      if (!pipe.wait(-1, waker)) continue;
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

}  // namespace twk::engine_link::detail
