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
#include <string>
#include <string_view>

#include "app/engine_host/stderr_tail.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"

namespace twk::engine_link::detail {

inline constexpr std::string_view LOGGER_NAME = "backend.engine_host.engine_link";

using Inbox = threads::BlockingQueue<Json>;

// One started child. Its reader and drain threads hold it too, so its output
// pipes stay open until those threads are done with them: closing a descriptor
// under a blocked read would let its number be reused by an unrelated file.
struct ChildRecord {
  explicit ChildRecord(process::Child started) : child(std::move(started)), pid(child.pid()) {}
  ~ChildRecord();
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

  process::Child child;
  const pid_t pid;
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

// Thread bodies, one of each per child.
void drain_stderr(std::shared_ptr<Shared> shared, std::shared_ptr<ChildRecord> proc,
                  std::shared_ptr<threads::Event> done);
void reader_loop(std::shared_ptr<Shared> shared, std::shared_ptr<ChildRecord> proc,
                 std::shared_ptr<Inbox> inbox, std::shared_ptr<threads::Event> done);

// A time in seconds as a wait for the clocks and queues.
inline std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Calls on_line with each raw line read from fd until the stream ends or a
// read fails (a failed read is the end of the stream too). An exception from
// on_line ends the reading the same way.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  if (fd < 0) return;
  try {
    process::LineReader reader(fd);
    while (std::optional<std::string> raw = reader.read_line()) on_line(*raw);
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
