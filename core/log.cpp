/*
 * Gives out named loggers that all write into one shared distributing sink, which passes each
 * message on to stderr, to the added files and to the live captures. The shared state is made at
 * first use, and destinations can come and go while loggers are in use. Each destination has its
 * own level and line form. A Capture is a destination for as long as it lives and lets its owner
 * query what arrived in that time.
 */
#include "core/log.hpp"

#include <algorithm>
#include <map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/errors.hpp"

namespace twk::log {
namespace {

// This character must be the one after % in both patterns, since spdlog finds the custom formatter
// by it.
constexpr char LEVEL_FLAG = '*';
constexpr const char* LINE_PATTERN = "%* %n: %v";
constexpr const char* FILE_PATTERN = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";

// spdlog's own level names ("warning", "W") differ from the application's.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a pattern formatter by cloning its custom flags. This one has no state, so a new
  // object serves as a copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The flags own their formatters through unique pointers, so they can only be moved in. An empty
// eol gives a line without its final newline.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern,
                                                  std::string eol = "\n") {
  spdlog::pattern_formatter::custom_flags flags;
  flags[LEVEL_FLAG] = std::make_unique<LevelFlag>();
  return std::make_unique<spdlog::pattern_formatter>(
      pattern, spdlog::pattern_time_type::local, std::move(eol), std::move(flags));
}

// Every logger writes into `all`; the destinations hang off it, so changing them
// reaches loggers made before the change. Loggers pass everything: sinks filter.
struct Shared {
  // Until to_stderr is called, stderr shows warnings and above without a time. The members below
  // are initialised before this body runs, so both sinks already exist.
  Shared() {
    err->set_formatter(make_formatter(LINE_PATTERN));
    err->set_level(spdlog::level::warn);
    all->add_sink(err);
  }

  std::shared_ptr<spdlog::sinks::dist_sink_mt> all =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err =
      std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Guards only the map of loggers; the sinks lock themselves.
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
};

Shared& shared() {
  // Never destroyed: threads and static destructors may still log at exit.
  static Shared* instance = new Shared;
  return *instance;
}

}  // namespace

// A sink that keeps what it receives; it keeps its own line form whatever
// pattern is later set on the shared sinks.
struct Capture::State final : spdlog::sinks::sink {
  struct Entry {
    spdlog::level::level_enum level;
    std::string message;
    std::string line;
  };

  // The message only refers to its text for the length of this call, so the payload is copied. The
  // lock is the one the query methods of Capture take, so they never see a half-added entry.
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    std::lock_guard lock(mutex);
    formatter->format(msg, line);
    entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                       fmt::to_string(line)});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  mutable std::mutex mutex;
  std::unique_ptr<spdlog::formatter> formatter = make_formatter(LINE_PATTERN, "");
  std::vector<Entry> entries;
};

// Lookup and insertion happen under one lock, so two threads asking for the same new name get the
// same logger.
std::shared_ptr<Logger> get(std::string_view name) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<Logger>(std::string(name), s.all);
  logger->set_level(spdlog::level::trace);
  // Each line reaches the file at once, so a crash loses nothing already logged.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(name, logger);
  return logger;
}

// Replaces the form and level of the one stderr sink, so it takes effect for existing loggers as
// well; files and captures keep theirs.
void to_stderr(spdlog::level::level_enum level, bool timestamps) {
  Shared& s = shared();
  s.err->set_formatter(make_formatter(timestamps ? FILE_PATTERN : LINE_PATTERN));
  s.err->set_level(level);
}

void add_file(const std::string& path) {
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
  try {
    // The constructor opens the file and throws if it cannot, so a failure leaves the destinations
    // as they were. Existing content is kept, because the sink appends by default.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
  } catch (const spdlog::spdlog_ex& e) {
    throw OSError(e.what());
  }
  // The form is set before the sink is attached, so no line can reach the file in spdlog's default
  // form.
  sink->set_formatter(make_formatter(FILE_PATTERN));
  shared().all->add_sink(sink);
}

// Trace and debug share one name, so asking a capture for "DEBUG" messages returns both.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "OFF";
}

Capture::Capture(spdlog::level::level_enum level) : state_(std::make_shared<State>()) {
  // The level is set before the sink is attached, so nothing below it can slip in between.
  state_->set_level(level);
  shared().all->add_sink(state_);
}

// Removal goes by the same pointer that was added; without it the shared sink would keep the state
// alive and go on filling it.
Capture::~Capture() { shared().all->remove_sink(state_); }

// Returns copies made under the lock, so the result stays valid while logging goes on.
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->entries.size());
  for (const auto& entry : state_->entries) out.push_back(entry.line);
  return out;
}

std::vector<std::string> Capture::messages(std::string_view level) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : state_->entries) {
    // The level is compared by its written name, so the caller passes "WARNING" and not spdlog's
    // "warning".
    if (level_name(entry.level) == level) out.push_back(entry.message);
  }
  return out;
}

// Searches the whole formatted line, so the text may also match the level or the logger's name; an
// empty capture gives false.
bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->entries.begin(), state_->entries.end(), [&](const auto& entry) {
    return entry.line.find(text) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace twk::log
