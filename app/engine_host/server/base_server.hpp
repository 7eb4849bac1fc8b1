#pragma once
// Stands for the application's engine-host base (backend.engine_host.base_server):
// the request loop, replies and events, heartbeats, the stop watch and the card
// services that every engine host shares.

#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/engine_host/server/emit_channel.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::base_server {

// Seconds between looks at the stop file.
inline constexpr double STOP_POLL_S = 0.25;
// The longest request line served, in characters (code points), its end not
// counted: a longer one is refused without being held, as the other hosts do.
inline constexpr std::size_t REQUEST_LINE_LIMIT = 67108864;
// Seconds between heartbeats while a request runs, unless <prefix>_HEARTBEAT_SEC
// says otherwise (0 or less: none).
inline constexpr double DEFAULT_HEARTBEAT_SEC = 5.0;

// True once the host has been asked to stop (its stop file appeared, or a
// thread asked); work that sees it ends by throwing twk::Interrupt.
bool stop_asked();
void ask_stop();

// Where the GPU kernel cache is kept apart from other programs' (set for the
// driver), or the empty text when the driver's own is used.
std::string keep_kernel_cache_apart();

// Caps this process's share of the card once, before the first model is made
// resident; nothing without a card.
void cap_card();
// Hands the card memory the runtime keeps cached back to the driver.
void cleanup_cuda();

// A request line read with a bound on what is held of it.
struct BoundedLine {
  // The line without its end; when too long, only its first max_chars characters.
  std::string text;
  // The line held more than max_chars characters; the rest was read past.
  bool too_long = false;
};

// The request lines of `fd` (standard input), in order, none once the input
// ends or can no longer be read. Characters are UTF-8 code points, the line
// end not counted; past `max_chars` a line is no longer buffered, only read to
// its end. A user interrupt (interrupt_requested) ends the wait with
// twk::Interrupt.
class BoundedCommandLines {
 public:
  explicit BoundedCommandLines(std::size_t max_chars, int fd = STDIN_FILENO);
  std::optional<BoundedLine> next();

 private:
  bool fill();
  std::size_t max_chars_;
  int fd_;
  std::vector<char> chunk_;
  std::size_t begin_ = 0;  // the unread part of chunk_ is [begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};
BoundedCommandLines command_lines(std::size_t max_chars);

// One request line read into what the host serves.
struct Request {
  Json id;
  std::string command;
  Json params;              // an empty object when the line carried none
  bool has_params = false;  // the line carried params
};

// The id of a request as it was sent, "" when it has none.
Json id_as_sent(const Json* id);

// How a host reads its request lines and what it answers to a line it cannot
// serve. Each host keeps the texts its parent already knows.
struct LineRules {
  // Error events, which carry no id: for a line past the size limit, for a
  // line that is no JSON (the reader's text follows), for JSON that is no object.
  std::string too_long;
  std::string unreadable;
  std::string not_object;
  // Failed responses. Left empty, a command that is no text is served under
  // the text str() writes of it (which no command is called), and params of
  // no truth value read as none while any other value is served as it is.
  std::string command_not_text;
  std::string params_not_object;
  // A line without a command is refused as one whose command is no text;
  // otherwise its command is "".
  bool command_required = false;
  // A failed response repeats its text at the top level.
  bool failure_text_top_level = false;
  // A null id, command or params counts as left out.
  bool null_is_absent = false;
  // The line is read as text: one that is no UTF-8 is refused naming its
  // number and its first bad byte, and Unicode blanks around it are trimmed
  // (else only ASCII blanks).
  bool reads_text = false;
  // The id a request goes by, from its member (null when it has none).
  std::function<Json(const Json* id)> id_of = &id_as_sent;
  // Where the refusals of unreadable lines are also said, when set.
  std::function<void(std::string_view)> debug;
};

// Serves the lines `next_line` reads until it reads none or `serve` returns
// false (the host answered shutdown). A blank line is passed over; a line
// that is no request is answered through `emit` by `rules`; every other one
// goes to `serve`.
void serve_lines(const std::function<std::optional<BoundedLine>()>& next_line, const LineRules& rules,
                 const std::function<void(const Json&)>& emit, const std::function<bool(const Request&)>& serve);

// One command a host serves: its handler of a request's id and params.
using CommandHandler = std::function<void(const Json& id, const Json& params)>;
// The commands a host serves, in the order it lists them.
using CommandTable = std::vector<std::pair<std::string, CommandHandler>>;

// The handler that calls `handler` of `server`.
template <class Server>
CommandHandler bound(Server* server, void (Server::*handler)(const Json&, const Json&)) {
  return [server, handler](const Json& id, const Json& params) { (server->*handler)(id, params); };
}

// The handler that reads its message from the params by `table`
// (options::from_request) and calls `handler` of `server` with it.
template <class Server, class Message>
CommandHandler bound(Server* server, void (Server::*handler)(const Json&, const Message&),
                     std::type_identity_t<std::span<const options::Option<Message>>> table) {
  return [server, handler, table](const Json& id, const Json& params) {
    (server->*handler)(id, options::from_request<Message>(params, table));
  };
}

// How a host serves the requests its lines bring, as LineRules says how it
// reads them. Each host keeps the texts its parent already knows.
struct CommandRules {
  // The failed response's text for a command the table does not hold.
  std::function<std::string(const std::string& command)> unknown;
  // The failed response's text for a handler's failure; the host logs it as it likes.
  std::function<std::string(const Request& request, const std::exception& error)> failure;
  // A failed response repeats its text at the top level.
  bool failure_text_top_level = false;
  // Called before a command's handler, a failure of it answered as the handler's
  // would be, and once the handler returned; nothing when unset.
  std::function<void(const Request& request)> begins;
  std::function<void(const Request& request)> returned;
  // Called once a handler's failure has been answered.
  std::function<void(const std::exception& error)> failed;
};

// Serves `request` by `table`, answering through `emit` what `rules` say of an
// unknown command or a failed one; false once it served "shutdown", which is
// served as it stands, no rule around it.
bool serve_command(const CommandTable& table, const CommandRules& rules, const std::function<void(const Json&)>& emit,
                   const Request& request);

// Makes SIGINT (the user's break) set interrupt_requested and interrupt a
// blocked read (no SA_RESTART) instead of ending the process, so the host can
// say so and clean up. A running request is not interrupted.
void install_interrupt_handler();
bool interrupt_requested();

// The host ends when its parent goes (the parent-death signal, and a poll of
// the parent's id for the window before it was set). Returns at once.
void start_parent_watchdog(std::string_view name);

struct ServerTraits {
  std::string_view server_name;            // SERVER_NAME: the diagnostics' tag
  std::string_view heartbeat_env_prefix;   // HEARTBEAT_ENV_PREFIX
};

class BaseImageServer {
 public:
  using Handler = std::function<void(const std::string& req_id, const Json& params)>;
  using HandlerTable = std::vector<std::pair<std::string, Handler>>;

  BaseImageServer(std::string env, ServerTraits traits,
                  std::shared_ptr<emit_channel::EmitChannel> emit_stream);
  virtual ~BaseImageServer();
  BaseImageServer(const BaseImageServer&) = delete;
  BaseImageServer& operator=(const BaseImageServer&) = delete;

  const std::string& env() const noexcept { return env_; }
  const ServerTraits& traits() const noexcept { return traits_; }

  // Hooks.
  virtual HandlerTable handlers() = 0;
  virtual bool is_loaded() const { return false; }
  virtual std::optional<std::string> snapshot() const { return std::nullopt; }
  virtual void on_shutdown() {}
  // Called before every command but shutdown; the base's own caps the card.
  // `params` is null when the request carried none.
  virtual void _cap_before(std::string_view command, const Json* params);

  // Reports, each tagged with the request id; callable from any thread.
  void _respond(const std::string& req_id, bool success, const Json& data);
  void _progress(const std::string& req_id, long long current, long long total,
                 std::string_view text);
  void _stage(const std::string& req_id, std::string_view text);
  void _artifact(const std::string& req_id, const Json& data);
  // Counts the request as busy from now, so a long step without events is no stall.
  void _mark_active_activity(const std::string& req_id);
  // "[<server name>] <text>" on standard error.
  void _debug(std::string_view text) const;
  // The base's clean-up once an engine is let go.
  void on_cleanup();

  // Serves requests until shutdown, the end of input or a stop; the exit status.
  int serve();

 private:
  void _emit(const Json& event);
  void _serve_request(const Request& request);
  // The hook's handlers, then shutdown, which answers and ends the host.
  CommandTable _commands();
  CommandRules _command_rules();
  // Every command the host answers, "shutdown" among them, sorted, joined with ", ".
  std::string command_names() const;
  [[noreturn]] void _end(int status);
  void _watch_stop_file();
  void _beat();

  const std::string env_;
  const ServerTraits traits_;
  const std::shared_ptr<emit_channel::EmitChannel> emit_;
  CommandTable commands_;
  CommandRules rules_;
  // Held while a request is served; the stop watch ends an idle host under it.
  std::mutex serving_;
  std::mutex current_mutex_;
  std::optional<std::string> current_id_;  // current_mutex_
  std::atomic<double> last_activity_{0.0};
  double heartbeat_sec_;
  // Last, so that they stop and are joined before the members they read go.
  std::jthread stop_watch_;
  std::jthread heartbeat_;
};

using ServerFactory = std::function<std::unique_ptr<BaseImageServer>(const std::string& env)>;

// The host's command line: "--env TAG" (or "--env=TAG") after an optional script
// path, or -h/--help.
struct CommandLine {
  std::string env;
  // Set when the host is to end at once with this status: 0 after the help
  // went to standard output, 2 after a usage fault went to standard error.
  std::optional<int> exit_status;
};
// "usage: <program> [SCRIPT] --env TAG", with the program's file name.
std::string usage_line(std::string_view argv0);
// Reads the command line before the host does anything else, so the help is
// the first and only thing it prints; `help` follows the usage line.
CommandLine read_command_line(int argc, char** argv, std::string_view help);

// Makes the server once with the command line's tag and serves until the host
// ends; the exit status.
int run_server(const CommandLine& command_line, const ServerFactory& factory);

}  // namespace twk::app::engine_host::base_server
