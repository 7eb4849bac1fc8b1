/*
 * Runs the request loop of an engine host: lines of JSON come in on standard input, are checked
 * against LineRules, looked up in a command table, and answered as JSON lines on the emit channel.
 * serve() drives this on the main thread, while separate threads send heartbeats, poll for a stop
 * file and watch the parent process. The threads share the current request's id, the time of last
 * activity, the stop flag and the serving_ mutex, which keeps the stop watch from ending the host
 * in mid-request. The process ends through std::_Exit, so whatever must be flushed or released is
 * dealt with in _end first.
 */
#include "app/engine_host/server/base_server.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/protocol.hpp"
#include "core/diagnostics.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::app::engine_host::base_server {
namespace {

namespace card = models::runtime;

constexpr std::string_view LOGGER = "backend.engine_host.base_server";

// Set from any thread and not cleared again: once a stop is asked for, the host stays on its way
// out.
std::atomic<bool> stop_flag{false};

// The share of the card a host's allocator may take unless a command asks for less.
constexpr double CARD_CAP_FRACTION = 0.95;

// The steady clock keeps idle times right when the wall clock is changed; the value has meaning
// only as a difference from another now_sec().
double now_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps fractions that a cast to whole seconds would lose: 0.25 becomes 250000000 ns.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

double heartbeat_period(std::string_view prefix) {
  const std::string name = std::string(prefix) + "_HEARTBEAT_SEC";
  // An empty value reads as unset.
  if (env::text(name, "").empty()) return DEFAULT_HEARTBEAT_SEC;
  // A host keeps running on a period that does not read.
  return env::number(name, DEFAULT_HEARTBEAT_SEC, {.logger = LOGGER});
}

// A failed response needs something to show, so an exception with an empty what() still yields
// text.
std::string failure_text(const std::exception& e) {
  const std::string text = e.what();
  return text.empty() ? "unknown error" : text;
}

}  // namespace

bool stop_asked() { return stop_flag.load(); }
void ask_stop() { stop_flag.store(true); }

std::string keep_kernel_cache_apart() {
  // The simulated card compiles no kernels.
  if (!card::device_present() || card::is_simulated()) return {};
  // The user id in the path gives each user a folder of their own, for example
  // /tmp/tarnwick-1000/cuda-kernels for user 1000.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarnwick-" + std::to_string(::getuid())) /
      "cuda-kernels";
  // With an error_code a folder that cannot be made is no exception: the environment is left alone
  // and the empty text returned. CUDA_CACHE_PATH is set only once the folder exists.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {};
  ::setenv("CUDA_CACHE_PATH", folder.c_str(), 1);
  return folder.string();
}

// _cap_before comes here ahead of every command, but only the first call that completes sets the
// fraction, so a different share set later is not overwritten. If the call throws, the once_flag
// stays unset and the next command tries again.
void cap_card() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (card::device_present()) card::set_memory_fraction(CARD_CAP_FRACTION);
  });
}

void cleanup_cuda() { card::empty_cache(); }

namespace {

// A signal handler may touch very little; a volatile sig_atomic_t is a type it may write. The flag
// is not reset, so each later look at it also sees the interrupt.
volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_interrupt(int /*signal*/) { interrupt_flag = 1; }

// In UTF-8 every byte after a character's first has the top bits 10. For "é", bytes C3 A9, the
// mask gives C0 for the first and 80 for the second, so only the second is a continuation.
bool continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

void install_interrupt_handler() {
  struct sigaction action = {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
}

bool interrupt_requested() { return interrupt_flag != 0; }

// The chunk is 1 MiB (1 << 20 bytes), allocated once and reused for each read; it bounds a single
// read, not the length of a line.
BoundedCommandLines::BoundedCommandLines(std::size_t max_chars, int fd)
    : max_chars_(max_chars), fd_(fd), chunk_(std::size_t{1} << 20) {}

// Overwrites chunk_ from its start, so it may be called only once next() has used up [begin_,
// end_); unread bytes would be lost. A false return also sets ended_, after which next() reads no
// more.
bool BoundedCommandLines::fill() {
  while (true) {
    // Looked at before every read, also on the retry after EINTR. A SIGINT therefore ends the
    // wait, while any other signal that broke the read just leads to another one.
    if (interrupt_requested()) throw Interrupt{"user interrupt"};
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;  // the flag, looked at again, decides
    // The end of the input, or an input that can no longer be read, ends it.
    ended_ = true;
    return false;
  }
}

// Gathers a line piece by piece, since it may span several chunks; the character count and
// too_long carry over from one chunk to the next. The input "a\n\nb" gives "a", "" and "b", then
// none.
std::optional<BoundedLine> BoundedCommandLines::next() {
  BoundedLine line;
  std::size_t chars = 0;
  bool started = false;
  while (true) {
    // A new chunk is read only when the current one is used up, so lines already buffered are
    // returned without touching the descriptor.
    if (begin_ == end_ && (ended_ || !fill())) {
      if (!started) return std::nullopt;
      return line;  // the last line, without its end
    }
    started = true;
    const char* from = chunk_.data() + begin_;
    const char* stop = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    const char* upto = stop ? stop : chunk_.data() + end_;
    // Once a line is too long its text stops growing, but the loop still runs to the newline, so
    // the next call starts on a fresh line and not in the middle of this one.
    if (!line.too_long) {
      const char* cut = from;
      for (; cut != upto; ++cut) {
        // Passed over before the limit is tested, so the last allowed character keeps all its
        // bytes. With a limit of 3, "abé" fits although it has 4 bytes, and "abcd" is cut to "abc"
        // and marked too long.
        if (continuation_byte(*cut)) continue;
        if (chars == max_chars_) {
          line.too_long = true;
          break;
        }
        ++chars;
      }
      line.text.append(from, cut);
    }
    begin_ = static_cast<std::size_t>(upto - chunk_.data());
    if (stop) {
      // Steps over the newline, which belongs to neither line.
      ++begin_;
      return line;
    }
  }
}

BoundedCommandLines command_lines(std::size_t max_chars) { return BoundedCommandLines(max_chars); }

Json id_as_sent(const Json* id) { return id == nullptr ? Json("") : *id; }

namespace {

// The matting host's ids are texts: another value stands as its JSON text.
Json id_text(const Json* id) {
  // The result is a text in every case: 7 becomes "7" and a missing id "". _commands,
  // _command_rules and _serve_request rely on this when they take the id by get_ref<const
  // std::string&>, which throws on another type.
  if (id == nullptr) return "";
  return id->is_string() ? *id : Json(json::dumps(*id));
}

// The member under `key`; none when absent, or when null if the rules say so.
Json* member(Json& request, std::string_view key, const LineRules& rules) {
  // The pointer leads into `request` itself, which lets read_parts move the params out instead of
  // copying them; it holds only while the request is left in place.
  const auto it = request.find(key);
  if (it == request.end() || (rules.null_is_absent && it->is_null())) return nullptr;
  return &*it;
}

// Moves the command and params of `request` into `read`; the refusal they
// earn instead, if any.
std::optional<std::string_view> read_parts(Json& request, const LineRules& rules, Request& read) {
  const Json* command = member(request, protocol::COMMAND, rules);
  // Without this check, a missing command falls through both branches below and leaves
  // read.command empty, to be looked up like any other name.
  if (command == nullptr && rules.command_required) return rules.command_not_text;
  if (command != nullptr && command->is_string()) {
    read.command = command->get<std::string>();
  } else if (command != nullptr) {
    if (!rules.command_not_text.empty()) return rules.command_not_text;
    read.command = values::str(*command);
  }
  Json* params = member(request, protocol::PARAMS, rules);
  // Remembered apart from the params because a request without any also gets an empty object
  // below, and _cap_before has to tell the two cases apart.
  read.has_params = params != nullptr;
  if (params == nullptr) {
    read.params = Json::object();
  } else if (params->is_object()) {
    read.params = std::move(*params);
  } else if (!rules.params_not_object.empty()) {
    return rules.params_not_object;
  } else {
    // Reached only when the rules have no refusal text for such params: an empty array becomes {},
    // while [1] is handed on as it is.
    read.params = values::truthy(*params) ? std::move(*params) : Json::object();
  }
  return std::nullopt;
}

}  // namespace

void serve_lines(const std::function<std::optional<BoundedLine>()>& next_line, const LineRules& rules,
                 const std::function<void(const Json&)>& emit, const std::function<bool(const Request&)>& serve) {
  // `said` picks the refusals that also go to the debug hook: undecodable and unparsable lines do,
  // oversized lines and JSON that is no object do not.
  const auto refuse_line = [&](const std::string& text, bool said) {
    if (said && rules.debug) rules.debug(text);
    emit(protocol::error_event(text));
  };
  // Counts every line, blank and refused ones too, so the number in a refusal is the line's place
  // in the input, from 1.
  for (long long number = 1;; ++number) {
    const std::optional<BoundedLine> line = next_line();
    if (!line) return;
    // Tested before anything else because the text is only the start of the line and could not be
    // parsed sensibly.
    if (line->too_long) {
      refuse_line(rules.too_long, false);
      continue;
    }
    std::string trimmed;  // a line read as text, without its Unicode blanks
    // May view `trimmed`, which is therefore declared outside the branch that fills it, so that it
    // outlives the parse.
    std::string_view text;
    if (rules.reads_text) {
      // Nothing of an undecodable line is echoed: a parent that decodes the
      // lines it reads could not read the answer.
      if (const std::optional<std::size_t> at = text::invalid_utf8_at(line->text)) {
        refuse_line(fmt::format("request line {} is not valid UTF-8: byte 0x{:02x} at position {}", number,
                                static_cast<unsigned char>(line->text[*at]), *at),
                    true);
        continue;
      }
      trimmed = text::trim(line->text);
      text = trimmed;
    } else {
      text = protocol::trim_blanks(line->text);
    }
    if (text.empty()) continue;
    Json request;
    try {
      request = json::parse(text);
    } catch (const std::exception& e) {
      refuse_line(rules.unreadable + e.what(), true);
      continue;
    }
    if (!request.is_object()) {
      refuse_line(rules.not_object, false);
      continue;
    }
    // The id is read before the command and params, so a refusal of either can still name the
    // request it answers.
    Request read{.id = rules.id_of(member(request, protocol::ID, rules))};
    if (const std::optional<std::string_view> refusal = read_parts(request, rules, read)) {
      emit(protocol::failure(read.id, *refusal, rules.failure_text_top_level));
      continue;
    }
    if (!serve(read)) return;
  }
}

// The table is searched in order and the first match wins. Shutdown needs an entry as well:
// without one it is answered as an unknown command and the loop goes on.
bool serve_command(const CommandTable& table, const CommandRules& rules, const std::function<void(const Json&)>& emit,
                   const Request& request) {
  const auto entry =
      std::find_if(table.begin(), table.end(), [&](const auto& item) { return item.first == request.command; });
  if (entry == table.end()) {
    emit(protocol::failure(request.id, rules.unknown(request.command), rules.failure_text_top_level));
    return true;
  }
  // Runs outside the try below, so an exception from the shutdown handler reaches the caller
  // instead of becoming a failed response.
  if (request.command == protocol::SHUTDOWN) {
    entry->second(request.id, request.params);
    return false;
  }
  try {
    // Inside the try, so a failing `begins` is answered like a failing handler, and the handler is
    // then not run.
    if (rules.begins) rules.begins(request);
    entry->second(request.id, request.params);
  } catch (const std::exception& e) {
    emit(protocol::failure(request.id, rules.failure(request, e), rules.failure_text_top_level));
    if (rules.failed) rules.failed(e);
    return true;
  }
  // Runs only after a handler that did not throw, and outside the try: an exception here is not
  // turned into a second answer to the same request.
  if (rules.returned) rules.returned(request);
  return true;
}

void start_parent_watchdog(std::string_view name) {
  // Read before the death signal is set up: if the parent goes in between, no signal comes, but
  // the poll sees a parent id that differs from this one.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Watches for the life of the process; stopped and joined only if the
  // process ends by returning from main.
  static std::jthread watch;
  // The name is copied into the thread, since a string_view might not live as long as the thread
  // does.
  watch = std::jthread([parent, label = std::string(name)](std::stop_token stop) {
    threads::set_thread_name("parent-watch");
    while (threads::sleep_for(stop, std::chrono::seconds(1))) {
      if (::getppid() != parent) {
        diagnostics::write_line("[" + label + "] ", "parent process went away; exiting");
        // Ends the process from this thread without waiting for a running request; on_shutdown is
        // not called on this path.
        std::_Exit(0);
      }
    }
  });
}

BaseImageServer::BaseImageServer(std::string env, ServerTraits traits,
                                 std::shared_ptr<emit_channel::EmitChannel> emit_stream)
    : env_(std::move(env)),
      traits_(traits),
      emit_(std::move(emit_stream)),
      heartbeat_sec_(heartbeat_period(traits.heartbeat_env_prefix)) {}

BaseImageServer::~BaseImageServer() = default;

void BaseImageServer::_cap_before(std::string_view /*command*/, const Json* /*params*/) {
  cap_card();
}

// Writes one event as one line. Heartbeats, the stop watch and the serving thread all come through
// here, and the lock in write_line keeps their lines whole. A failed write ends the process with
// status 1, without on_shutdown.
void BaseImageServer::_emit(const Json& event) {
  if (!emit_->write_line(json::dumps(event, {.ensure_ascii = false}) + "\n")) {
    // Nobody is left to serve, and nothing the host did reached anyone: it
    // ends as a failure, saying why, as the other hosts do.
    diagnostics::write_line("[" + std::string(traits_.server_name) + "] ",
                            "the protocol stream is closed: the parent no longer reads");
    std::_Exit(1);
  }
}

void BaseImageServer::_respond(const std::string& req_id, bool success, const Json& data) {
  _emit(protocol::response(req_id, success, data));
}

// Activity is marked before the event goes out, as in _stage and _artifact, so idle time in later
// heartbeats counts from this report.
void BaseImageServer::_progress(const std::string& req_id, long long current, long long total,
                                std::string_view text) {
  _mark_active_activity(req_id);
  _emit(protocol::progress(req_id, current, total, text));
}

void BaseImageServer::_stage(const std::string& req_id, std::string_view text) {
  _mark_active_activity(req_id);
  _emit(protocol::stage(req_id, text));
}

void BaseImageServer::_artifact(const std::string& req_id, const Json& data) {
  _mark_active_activity(req_id);
  _emit(protocol::artifact(req_id, data));
}

// One timestamp serves the whole host because requests are served one at a time; the id is not
// needed to find it.
void BaseImageServer::_mark_active_activity(const std::string& /*req_id*/) {
  last_activity_.store(now_sec());
}

void BaseImageServer::_debug(std::string_view text) const {
  diagnostics::write_line("[" + std::string(traits_.server_name) + "] ", text);
}

void BaseImageServer::on_cleanup() { cleanup_cuda(); }

// Called by the serving thread or by the stop watch. A std::exception from on_shutdown is logged
// and the exit goes on regardless.
void BaseImageServer::_end(int status) {
  try {
    on_shutdown();
  } catch (const std::exception& e) {
    _debug(std::string("shutdown failed: ") + e.what());
  }
  // std::_Exit flushes no streams and runs no destructors, so standard error and the loggers are
  // flushed by hand here.
  std::fflush(stderr);
  spdlog::shutdown();
  // Background threads (readers, watchers) must not hold the process.
  std::_Exit(status);
}

// Wraps each hook handler, which wants its id as a std::string, into the Json-id form
// serve_command calls. handlers() returns its table by value, so names and handlers can be moved
// out of it.
CommandTable BaseImageServer::_commands() {
  CommandTable table;
  for (auto& [name, handler] : handlers()) {
    table.emplace_back(std::move(name), [handler = std::move(handler)](const Json& id, const Json& params) {
      handler(id.get_ref<const std::string&>(), params);
    });
  }
  // The answer must go out before _end, which does not return.
  table.emplace_back(protocol::SHUTDOWN, [this](const Json& id, const Json& /*params*/) {
    _respond(id.get_ref<const std::string&>(), true, {{"status", "shutdown"}});
    _end(0);
  });
  return table;
}

CommandRules BaseImageServer::_command_rules() {
  return {.unknown = [this](const std::string& command) {
            return "unknown command " + text::repr(command) + "; have: " + command_names();
          },
          .failure =
              [this](const Request& request, const std::exception& error) {
                const std::string& req_id = request.id.get_ref<const std::string&>();
                // Only the log differs for a missing key; the reply is failure_text(error) in both
                // cases.
                if (const auto* missing = dynamic_cast<const KeyError*>(&error)) {
                  // The reply keeps the bare key a missing-key failure reads as; the log says more.
                  _debug("request " + req_id + " (" + request.command + ") failed: missing key " +
                         text::repr(missing->key()));
                } else {
                  _debug("request " + req_id + " (" + request.command + ") failed: " + failure_text(error));
                }
                return failure_text(error);
              },
          .failure_text_top_level = true,
          .begins = [this](const Request& request) {
            _cap_before(request.command, request.has_params ? &request.params : nullptr);
          }};
}

// Reads commands_ when an unknown command is answered, not when the rules are built. The names are
// copied before sorting, so the table keeps its own order.
std::string BaseImageServer::command_names() const {
  std::vector<std::string> names;
  for (const auto& entry : commands_) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return text::join(names, ", ");
}

void BaseImageServer::_serve_request(const Request& request) {
  const std::string& req_id = request.id.get_ref<const std::string&>();
  {
    // Held just long enough to set the id, and again to clear it. Held across the whole request,
    // it would block the heartbeat thread, which takes the same mutex to read the id.
    std::lock_guard guard(current_mutex_);
    current_id_ = req_id;
  }
  last_activity_.store(now_sec());
  serve_command(commands_, rules_, [this](const Json& event) { _emit(event); }, request);
  std::lock_guard guard(current_mutex_);
  current_id_.reset();
}

void BaseImageServer::_watch_stop_file() {
  const std::string stop_file = env::text(proc_handles::STOP_FILE_ENV, "");
  if (stop_file.empty()) return;
  stop_watch_ = std::jthread([this, path = std::filesystem::path(stop_file)](std::stop_token stop) {
    threads::set_thread_name("stop-watch");
    while (true) {
      // An error while looking, such as a folder that cannot be read, counts as no stop file yet,
      // and the next poll tries again.
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) break;
      if (!threads::sleep_for(stop, seconds(STOP_POLL_S))) return;
    }
    // The flag is set before waiting on serving_, so running work can see it and finish early,
    // which is what frees the mutex.
    ask_stop();
    _debug("stop file seen; ending");
    // An idle host ends now; a busy one when its work sees stop_asked, or by signal.
    std::lock_guard idle(serving_);
    // Ends the process with serving_ still held, so the main thread cannot start on a new line
    // during the shutdown hook.
    _end(0);
  });
}

void BaseImageServer::_beat() {
  if (heartbeat_sec_ <= 0.0) return;
  heartbeat_ = std::jthread([this](std::stop_token stop) {
    threads::set_thread_name("heartbeat");
    while (threads::sleep_for(stop, seconds(heartbeat_sec_))) {
      // The id is copied under the lock and the event sent after its release, so a slow write does
      // not hold up _serve_request. With no request running there is no id and no heartbeat.
      std::optional<std::string> id;
      {
        std::lock_guard guard(current_mutex_);
        id = current_id_;
      }
      if (!id) continue;
      // Seconds since the last sign of work, to the millisecond: activity at 100.0 and a beat at
      // 112.3456 give 12.346.
      const double idle = values::round_half_even(now_sec() - last_activity_.load(), 3);
      _emit(protocol::heartbeat(*id, idle));
    }
  });
}

// The tables are filled before any thread starts, and the ready event is sent before the stop
// watch can end the host. Every way out goes through an exit of the process, so the caller gets no
// status back.
int BaseImageServer::serve() {
  commands_ = _commands();
  rules_ = _command_rules();
  _emit(protocol::server_ready());
  _watch_stop_file();
  _beat();
  BoundedCommandLines lines = command_lines(REQUEST_LINE_LIMIT);
  // Held from a line's arrival until it is served: the stop watch ends only an idle host.
  std::unique_lock serving(serving_, std::defer_lock);
  // Gives up serving_ while waiting for input, which is when the stop watch may end the host, and
  // takes it again before the line is looked at. A stop asked for meanwhile is seen after locking,
  // so the new line is dropped unserved.
  const auto next_line = [&]() -> std::optional<BoundedLine> {
    if (serving.owns_lock()) serving.unlock();
    std::optional<BoundedLine> line = lines.next();
    serving.lock();
    if (!line || stop_asked()) _end(0);
    return line;
  };
  const LineRules rules = {.too_long = "request line exceeds size limit",
                           .unreadable = "unreadable request line: ",
                           .not_object = "a request must be a JSON object",
                           .command_not_text = "a request needs a command text",
                           .params_not_object = "params must be an object",
                           .command_required = true,
                           .failure_text_top_level = true,
                           .null_is_absent = true,
                           .reads_text = true,
                           .id_of = &id_text,
                           .debug = [this](std::string_view text) { _debug(text); }};
  try {
    serve_lines(
        next_line, rules, [this](const Json& event) { _emit(event); },
        [this](const Request& request) {
          _serve_request(request);
          return true;
        });
  } catch (const Interrupt& stop) {
    _debug("interrupted: " + stop.reason);
  }
  // Reached after an interrupt; the end of input and a stop already end the host in next_line, and
  // shutdown ends it in its handler.
  _end(0);
}

std::string usage_line(std::string_view argv0) {
  return "usage: " + std::filesystem::path(argv0).filename().string() + " [SCRIPT] --env TAG";
}

// A script path is accepted only as the first argument and is not kept: "host run.py --env a" is
// read, "host --env a run.py" is refused. A repeated --env takes the last value, and none at all
// leaves env empty without a refusal.
CommandLine read_command_line(int argc, char** argv, std::string_view help) {
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "host").filename().string();
  const std::string usage = usage_line(program);
  // As every program refuses a usage fault: the usage, then the fault after the program's name.
  const auto refuse = [&](const std::string& fault) {
    std::cerr << usage << "\n" << program << ": error: " << fault << std::endl;
    return CommandLine{.env = {}, .exit_status = 2};
  };
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--env") {
      if (i + 1 == argc) return refuse("option --env needs a value (the engine environment's tag)");
      // Takes the next argument whatever it looks like, even one that starts with a dash, and
      // steps over it.
      line.env = argv[++i];
    } else if (arg.starts_with("--env=")) {
      // 6 is the length of "--env=".
      line.env = arg.substr(6);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage << "\n\n" << help << std::flush;
      return CommandLine{.env = {}, .exit_status = 0};
    } else if (i != 1 || arg.starts_with("-")) {
      return refuse("unexpected argument " + text::repr(arg));
    }
  }
  return line;
}

// The server is made first because the watchdog's label comes from its traits. exit_status is not
// looked at here, so a caller has to act on it beforehand.
int run_server(const CommandLine& command_line, const ServerFactory& factory) {
  std::unique_ptr<BaseImageServer> server = factory(command_line.env);
  start_parent_watchdog(server->traits().server_name);
  return server->serve();
}

}  // namespace twk::app::engine_host::base_server
