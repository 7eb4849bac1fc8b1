/*
 * Keeps a child's latest standard-error lines for quoting in failure text, and appends lines to a
 * log file. For the tail, bind starts a new child, add feeds it, settle waits for the drain to end
 * and hint formats the result, so settle belongs before hint when the last lines matter. StderrLog
 * works apart from the tail and opens its file on the first write. Each class guards its changing
 * state with its own mutex.
 */
#include "app/engine_host/stderr_tail.hpp"

#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "app/app_paths.hpp"
#include "app/errors.hpp"
#include "core/text.hpp"

namespace twk::app::engine_host::stderr_tail {
namespace {

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // The pattern gives 19 characters and a terminator, which fit in 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// At most `limit` bytes, cut before a whole character.
std::string shortened(const std::string& line, std::size_t limit) {
  if (line.size() <= limit) return line;
  // Steps back while `cut` stands on a UTF-8 continuation byte (10xxxxxx). With a limit of 300 and
  // a two-byte character at 299 and 300, it stops at 299 and the character is dropped whole. The
  // "..." comes on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

}  // namespace

void StderrTail::bind(std::shared_ptr<const threads::Event> drain_done) {
  std::lock_guard lock(mutex_);
  lines_.clear();
  drain_done_ = std::move(drain_done);
}

std::optional<std::string> StderrTail::add(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    // Each call adds one line, so removing one is enough to hold the limit.
    if (lines_.size() > KEPT_LINES) lines_.pop_front();
  }
  if (is_oom_text(std::string(line))) return "the host reports running out of memory";
  return std::nullopt;
}

void StderrTail::settle(std::optional<double> timeout) {
  std::shared_ptr<const threads::Event> done;
  {
    // The event is copied under the lock and waited for without it, because add takes the same
    // mutex and would otherwise be held up for the whole wait.
    std::lock_guard lock(mutex_);
    done = drain_done_;
  }
  if (!done) return;
  done->wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeout.value_or(SETTLE_SEC))));
}

std::string StderrTail::hint(const std::optional<std::filesystem::path>& log_path) const {
  std::vector<std::string> last;
  {
    std::lock_guard lock(mutex_);
    // With 7 lines kept, 2 are skipped and 5 quoted. The comparison keeps the unsigned subtraction
    // from wrapping when fewer are kept.
    const std::size_t skip = lines_.size() > HINT_LINES ? lines_.size() - HINT_LINES : 0;
    for (std::size_t i = skip; i < lines_.size(); ++i) {
      last.push_back(shortened(lines_[i], HINT_LINE_CHARS));
    }
  }
  if (last.empty()) return "";
  const std::string log = log_path ? " (log: " + log_path->string() + ")" : "";
  return "; stderr tail: " + text::join(last, " | ") + log;
}

std::filesystem::path stderr_log_path(const std::string& name) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return app_paths::logs_dir() / "backend" / (name + "_" + std::to_string(ms) + ".log");
}

StderrLog::StderrLog(std::filesystem::path path, std::string label,
                     std::shared_ptr<log::Logger> logger)
    : path_(std::move(path)), label_(std::move(label)), logger_(std::move(logger)) {}

StderrLog::~StderrLog() { close(); }

void StderrLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) {
    // The error is not examined, because a folder that could not be made shows up as a failed open
    // below.
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    // "a" keeps what the file already holds; "e" closes the descriptor on exec, so a started
    // program does not inherit it.
    std::FILE* file = std::fopen(path_.c_str(), "ae");
    // file_ stays null, so the next line tries to open the file again.
    if (file == nullptr) return;
    file_ = file;
    std::fprintf(file_, "# %s stderr \u2014 proc started %s\n", label_.c_str(),
                 local_time_now().c_str());
    logger_->info("{} stderr -> {}", label_, path_.string());
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void StderrLog::close() {
  std::lock_guard lock(mutex_);
  // A second close does nothing, so the destructor may follow an explicit call.
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace twk::app::engine_host::stderr_tail
