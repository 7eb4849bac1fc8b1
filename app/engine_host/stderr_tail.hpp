#pragma once
// Stands for the application's backend.engine_host.stderr_tail module: the last
// lines an engine link's children wrote to standard error, quoted in the failure
// text of a child that died or never got ready.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace twk::app::engine_host::stderr_tail
