#pragma once
// Stands for the application's backend.engine_host.stderr_tail module: the last
// lines an engine host's children wrote to standard error, quoted in the failure
// text of a child that died or never got ready, and the log file that keeps all
// of them.

#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

#include "core/threads.hpp"

namespace twk::app::engine_host::stderr_tail {

class StderrTail {
 public:
  static constexpr std::size_t KEPT_LINES = 20;
  static constexpr std::size_t HINT_LINES = 5;
  static constexpr std::size_t HINT_LINE_CHARS = 300;
  static constexpr double SETTLE_SEC = 1.0;

  // A new child's drain thread, given by the event it sets when it ends. The
  // lines of earlier children are dropped: the hint is about the new one.
  void bind(std::shared_ptr<const threads::Event> drain_done);

  // Keeps one line; returns a note worth logging (an out-of-memory report), or none.
  std::optional<std::string> add(std::string_view line);

  // Waits until the bound drain thread has read everything (at most `timeout`
  // seconds, SETTLE_SEC when none), so a dying child's last lines are in.
  void settle(std::optional<double> timeout = std::nullopt);

  // "; stderr tail: <last lines, joined by ' | '> (log: <log_path>)", without the
  // log part when no log is kept, or the empty text when no line was kept.
  std::string hint(const std::optional<std::filesystem::path>& log_path) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::shared_ptr<const threads::Event> drain_done_;
};

// A host's standard-error log in the logs folder: "<logs>/backend/<name>_<ms>.log",
// the milliseconds those of now.
std::filesystem::path stderr_log_path(const std::string& name);

// The children's standard error kept whole in one file, for its holder's life.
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

}  // namespace twk::app::engine_host::stderr_tail
