#pragma once
// One named logger per module ("backend.clip_status"). Lines read
// "WARNING backend.clip_status: text", the way the application's own logging
// prints them, so both sides' logs read alike.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace twk::log {

using Logger = spdlog::logger;

// The logger of one module, made on first use. Every logger writes to the
// process-wide sinks, so switching them (to_stderr, Capture) reaches all.
std::shared_ptr<Logger> get(std::string_view name);

// Send all logging at `level` and above to standard error. Hosts call this
// first: their standard output carries nothing but protocol lines. With
// `timestamps` each line starts with the local date and time to the
// millisecond ("2026-12-15 15:49:57,123 INFO name: text"), for a program whose
// standard error is its log.
void to_stderr(spdlog::level::level_enum level = spdlog::level::info, bool timestamps = false);

// Also append every line to a file (for a program's own log).
void add_file(const std::string& path);

// The level name a line starts with: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// Collects formatted lines of every logger while it lives (tests check exact
// warning texts with it). Lines have the form "WARNING name: text".
class Capture {
 public:
  explicit Capture(spdlog::level::level_enum level = spdlog::level::debug);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Lines of one level ("WARNING"), without the level and logger name.
  std::vector<std::string> messages(std::string_view level) const;
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace twk::log
