// The read-ahead of the next request's first frames, and the first-request
// watcher that starts one from the note the parent leaves while a load runs.

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/image/frame_sequence.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/fs.hpp"

namespace twk::matte_host {
namespace {

using Seconds = std::chrono::duration<double>;
const auto JOIN_TIMEOUT = std::chrono::duration_cast<std::chrono::nanoseconds>(
    Seconds(app::frame_sequence::READER_JOIN_TIMEOUT));

bool same_number(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    if (a.is_number_integer() && !a.is_number_unsigned() && a.get<long long>() < 0) return false;
    if (b.is_number_integer() && !b.is_number_unsigned() && b.get<long long>() < 0) return false;
    return a.get<unsigned long long>() == b.get<unsigned long long>();
  }
  return a.get<long long>() == b.get<long long>();
}

}  // namespace

bool detail::same_request(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto there = b.find(key);
      if (there == b.end() || !same_request(value, *there)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_request(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// What the reading thread shares with its read-ahead; the thread keeps it
// alive while it runs, so a read-ahead given up on is released by the thread.
struct detail::ReadAhead::State {
  std::unique_ptr<FrameSource> source;
  std::deque<FrameItem> items;
  std::exception_ptr error;
  threads::Event stop;
};

namespace {

void fill(detail::ReadAhead::State& state, long long want) {
  try {
    while (static_cast<long long>(state.items.size()) < want && !state.stop.is_set()) {
      std::optional<FrameItem> item = state.source->next();
      if (!item) break;
      state.items.push_back(std::move(*item));
    }
  } catch (...) {
    state.error = std::current_exception();
  }
}

// The held items first, then the rest of the same source.
class HeldSource : public FrameSource {
 public:
  explicit HeldSource(std::shared_ptr<detail::ReadAhead::State> state) : state_(std::move(state)) {}
  ~HeldSource() override { close(); }
  std::optional<FrameItem> next() override {
    if (!state_->items.empty()) {
      FrameItem item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    std::optional<FrameItem> item = state_->source->next();
    if (!item) close();
    return item;
  }
  void close() override {
    state_->items.clear();
    state_->source->close();
  }

 private:
  std::shared_ptr<detail::ReadAhead::State> state_;
};

}  // namespace

detail::ReadAhead::ReadAhead(Json params, std::unique_ptr<FrameSource> source, long long want)
    : params_(std::move(params)), state_(std::make_shared<State>()) {
  state_->source = std::move(source);
  // A source stuck on a slow disk must not hold the request that drops it;
  // the thread holds the shared state it reads.
  thread_ = threads::OutlivingThread("host-read-ahead", [state = state_, want] { fill(*state, want); });
}

bool detail::ReadAhead::_joined(const Debug& debug) {
  if (thread_.join_for(JOIN_TIMEOUT)) return true;
  debug(fmt::format("matting-read-ahead did not stop within {:.0f}s; left to the process",
                    app::frame_sequence::READER_JOIN_TIMEOUT));
  return false;
}

std::unique_ptr<FrameSource> detail::ReadAhead::take(const Debug& debug) {
  if (!_joined(debug)) {
    state_.reset();
    return nullptr;
  }
  if (state_->error) {
    std::string text = "unknown failure";
    try {
      std::rethrow_exception(state_->error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    debug("read ahead failed, the request reads for itself: " + text);
    state_->items.clear();
    state_->source->close();
    return nullptr;
  }
  return std::make_unique<HeldSource>(std::move(state_));
}

void detail::ReadAhead::close(const Debug& debug) {
  state_->stop.set();
  if (_joined(debug)) {
    state_->items.clear();
    state_->source->close();
  }
  state_.reset();
}

// ---- the server's slot -------------------------------------------------------

std::unique_ptr<detail::ReadAhead> MattingServer::_take_slot() {
  std::lock_guard lock(_read_ahead_mutex);
  return std::move(_read_ahead);
}

bool MattingServer::has_read_ahead() const {
  std::lock_guard lock(_read_ahead_mutex);
  return _read_ahead != nullptr;
}

void MattingServer::_drop_read_ahead() {
  if (std::unique_ptr<detail::ReadAhead> held = _take_slot()) {
    held->close([this](const std::string& text) { _debug(text); });
  }
}

void MattingServer::_start_read_ahead(const Json& params) {
  _drop_read_ahead();
  try {
    if (!params.is_object()) {
      throw TypeError(std::string("the announced request is a ") +
                      std::string(json::type_name(params)) + ", not a map");
    }
    if (_engine == nullptr) throw EngineError("run before load");
    const Json announced = params;
    const detail::RunRequest run = _parse_run(announced, {}, /*dry=*/true);
    const long long want = _engine->frames_ahead(run.total);
    if (want <= 0) return;
    std::unique_ptr<FrameSource> source = _open_source(run);
    auto started = std::make_unique<detail::ReadAhead>(announced, std::move(source), want);
    std::lock_guard lock(_read_ahead_mutex);
    _read_ahead = std::move(started);
  } catch (const std::exception& e) {
    _debug(std::string("read ahead not started: ") + e.what());
  }
}

std::unique_ptr<FrameSource> MattingServer::_take_read_ahead(const Json& params) {
  std::unique_ptr<detail::ReadAhead> held = _take_slot();
  if (held == nullptr) return nullptr;
  const auto debug = [this](const std::string& text) { _debug(text); };
  if (!detail::same_request(held->params(), params)) {
    held->close(debug);
    return nullptr;
  }
  return held->take(debug);
}

// ---- the first-request watcher ---------------------------------------------

// What a watcher's thread shares with the load that started it. The thread
// reaches the server only under `mutex` while `open`; the load's stop closes
// it, so a thread still reading the note when the load goes on (the stop waits
// for it only so long) never touches an engine or slot the load may change.
struct detail::FirstRequestWatch {
  std::mutex mutex;
  bool open = true;
  threads::Event over;
};

namespace {

// The note as read; touches nothing of the server.
struct NoteRead {
  bool found = false;
  std::optional<Json> note;          // the note, when it holds a map
  std::optional<std::string> fault;  // why it could not be read
};

NoteRead read_note(const stdfs::path& path) {
  NoteRead read;
  std::error_code error;
  if (!stdfs::exists(path, error)) return read;
  read.found = true;
  try {
    Json parsed = json::parse(fs::read_file(path));
    if (parsed.is_object()) read.note = std::move(parsed);
  } catch (const std::exception& e) {
    read.fault = e.what();
  }
  return read;
}

using NoteTaken = std::function<void(const NoteRead&)>;

// Looks for the note until the load goes on. What it reads goes to `taken`
// under the watch's lock while the watch is open, and only there: `taken`
// reaches the server, which may be gone once the load's stop has given up
// waiting for this thread.
void watch_for_note(const stdfs::path& path, detail::FirstRequestWatch& watch, const NoteTaken& taken) {
  const auto poll = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Seconds(app::engine_host::base_server::STOP_POLL_S));
  // The first look comes before the first look at `over`, so a note left
  // before the load is taken even when the load returns at once.
  while (true) {
    const NoteRead read = read_note(path);
    {
      std::lock_guard lock(watch.mutex);
      if (!watch.open) return;  // the load has gone on; a note is the next load's
      if (read.found) {
        // Read once, good or bad: the parent writes a new note for a new request.
        std::error_code error;
        stdfs::remove(path, error);
      }
      if (read.fault || read.note) {
        taken(read);
        if (read.note) return;
      }
    }
    if (watch.over.is_set() || watch.over.wait_for(poll)) return;
  }
}

}  // namespace

std::function<void()> MattingServer::_watch_for_first_request(const Json& load_params) {
  const char* stop_file = std::getenv(std::string(app::engine_host::proc_handles::STOP_FILE_ENV).c_str());
  const std::optional<stdfs::path> path =
      stop_file != nullptr && *stop_file != '\0'
          ? app::engine_host::proc_handles::first_request_file(std::string(stop_file))
          : std::nullopt;
  if (!path || !_engine->traits().READS_AHEAD || !_engine->has_take_settings() || _engine->loaded()) {
    return [] {};
  }
  _engine->take_settings(load_params);
  auto watch = std::make_shared<detail::FirstRequestWatch>();
  NoteTaken taken = [this](const NoteRead& read) {
    if (read.fault) _debug("the first request's note could not be read: " + *read.fault);
    if (read.note) {
      Json note = *read.note;
      note.erase("read_ahead");
      _start_read_ahead(note);
    }
  };
  // A note on a slow disk may hold the thread past the load, which must not
  // wait for it; the shared watch outlives both.
  const auto body = [path = *path, watch, taken = std::move(taken)] {
    try {
      watch_for_note(path, *watch, taken);
    } catch (...) {
      // Nothing of the watch may end the process; the run reads for itself.
    }
  };
  auto thread = std::make_shared<threads::OutlivingThread>("matting-first", body);
  return [watch, thread] {
    watch->over.set();
    thread->join_for(JOIN_TIMEOUT);
    std::lock_guard lock(watch->mutex);
    watch->open = false;
  };
}

}  // namespace twk::matte_host
