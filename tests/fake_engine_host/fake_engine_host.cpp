// A scripted engine host for the engine link's tests and benchmark: it speaks the
// engine line protocol as a scenario file tells it and records what it receives.
//
//   fake_engine_host [SCENARIO] --env TAG    (-h, --help: the usage)
//
// The scenario (JSON) is read from SCENARIO, else from the file $FAKE_HOST_SCENARIO
// names; without one every command is answered with an echo. $FAKE_HOST_RECORD
// names a file that gets one JSON line per start, per received line and per
// grandchild. The host ends when its parent goes or its stop file appears.
//
// Scenario: {"startup": [steps], "ready": true, "commands": {"<command>": [steps]},
//            "shutdown": "exit" | "ignore", "honour_stop_file": true}
// Steps, run in order for each request of that command (startup: before ready):
//   {"emit": {...}}            one event; its "id" is the request's unless given
//                              (null: the line has no id)
//   {"reply": {...}}           {"type": "response", "id": <request id>, ...}
//   {"echo": true}             a successful response: command, params, cpu, pid
//   {"raw": "text"}            one line on standard output, as it is but for "$ID",
//                              which becomes the request's id
//   {"raw_hex": "7b..."}       the same, given as bytes (invalid UTF-8 too)
//   {"stderr": "text"}, {"stderr_hex": "..."}   one line on standard error
//   {"progress": {"count": n, "total": t}}      n progress events, current 1..n
//   {"heartbeats": {"every": s, "count": n, "idle_sec": x, "gpu_util_pct": p}}
//                              n heartbeats s seconds apart; without count, for ever
//   {"sleep": s}               silence
//   {"note": "text"}           a record {"event": "note", "text": ...}: how far the host got
//   {"exit": code}             the process ends at once
//   {"signal": n}              the process sends itself signal n (9: killed at once)
//   {"grandchild": true}       starts "sleep 600" in this host's process group
//   {"close_stdin": true}      closes standard input and waits to be stopped

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/protocol.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace {

using twk::Json;
namespace json = twk::json;
namespace stdfs = std::filesystem;
namespace protocol = twk::app::engine_host::protocol;

int protocol_fd = -1;
int record_fd = -1;
std::mutex write_mutex;
bool stdin_closed = false;

void write_all(int fd, const std::string& bytes) {
  std::lock_guard lock(write_mutex);
  if (twk::fs::write_all(fd, bytes) != 0) std::_Exit(fd == protocol_fd ? 0 : 70);  // the parent has gone
}

void emit(const Json& event) { write_all(protocol_fd, json::dumps(event, {.ensure_ascii = false}) + "\n"); }

void record(const Json& entry) {
  if (record_fd >= 0) write_all(record_fd, json::dumps(entry) + "\n");
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string with_request_id(std::string line, const Json& id) {
  const std::string text = id.is_string() ? id.get<std::string>() : "";
  for (auto at = line.find("$ID"); at != std::string::npos; at = line.find("$ID", at + text.size())) {
    line.replace(at, 3, text);
  }
  return line;
}

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Ends the host when its parent goes or its stop file appears.
void watch(std::stop_token stop, pid_t parent, std::optional<std::string> stop_file) {
  while (twk::threads::sleep_for(stop, std::chrono::milliseconds(20))) {
    if (::getppid() != parent) std::_Exit(0);
    if (stop_file && stdfs::exists(*stop_file)) std::_Exit(0);
  }
}

void run_step(const Json& step, const std::string& command, const Json& request) {
  const Json id = request.is_object() && request.contains(protocol::ID) ? request[protocol::ID]
                                                                        : Json(nullptr);
  const auto with_id = [&](Json event) {
    if (!event.contains(protocol::ID)) event[protocol::ID] = id;
    if (event[protocol::ID].is_null()) event.erase(protocol::ID);
    return event;
  };
  if (step.contains("emit")) {
    emit(with_id(step["emit"]));
  } else if (step.contains("reply")) {
    // Only the members the scenario gives: a reply may lack success or data.
    Json response = {{protocol::TYPE, protocol::RESPONSE}, {protocol::ID, id}};
    for (const auto& [key, value] : step["reply"].items()) response[key] = value;
    emit(response);
  } else if (step.contains("echo")) {
    emit(protocol::response(id, true,
                            {{protocol::COMMAND, command},
                             {protocol::PARAMS, request.value(protocol::PARAMS, Json::object())},
                             {protocol::CPU, request.value(protocol::CPU, Json(nullptr))},
                             {"pid", ::getpid()}}));
  } else if (step.contains("raw")) {
    write_all(protocol_fd, with_request_id(step["raw"].get<std::string>(), id) + "\n");
  } else if (step.contains("raw_hex")) {
    write_all(protocol_fd, with_request_id(from_hex(step["raw_hex"].get<std::string>()), id) + "\n");
  } else if (step.contains("stderr")) {
    write_all(2, step["stderr"].get<std::string>() + "\n");
  } else if (step.contains("stderr_hex")) {
    write_all(2, from_hex(step["stderr_hex"].get<std::string>()) + "\n");
  } else if (step.contains("progress")) {
    const long long count = json::get_int(step["progress"], "count", 1);
    const long long total = json::get_int(step["progress"], "total", count);
    for (long long i = 1; i <= count; ++i) emit(protocol::progress(id, i, total, "step"));
  } else if (step.contains("heartbeats")) {
    const Json& beat = step["heartbeats"];
    const double every = json::get_float(beat, "every", 0.1);
    const std::optional<long long> count = json::get_opt_int(beat, "count");
    for (long long i = 0; !count || i < *count; ++i) {
      emit(protocol::heartbeat(id, beat.value(protocol::IDLE_SEC, Json(nullptr)),
                               beat.value(protocol::GPU_UTIL_PCT, Json(nullptr))));
      sleep_for(every);
    }
  } else if (step.contains("note")) {
    record({{"event", "note"}, {"text", step["note"]}});
  } else if (step.contains("sleep")) {
    sleep_for(step["sleep"].get<double>());
  } else if (step.contains("exit")) {
    std::_Exit(step["exit"].get<int>());
  } else if (step.contains("signal")) {
    ::kill(::getpid(), step["signal"].get<int>());
  } else if (step.contains("grandchild")) {
    twk::process::Child grandchild = twk::process::spawn(
        {"sleep", "600"}, {.in = twk::process::Stream::Null, .new_group = false});
    record({{"event", "grandchild"}, {"pid", grandchild.pid()}});
  } else if (step.contains("close_stdin")) {
    ::close(0);
    stdin_closed = true;
  } else {
    std::cerr << "[fake_engine_host] unknown step: " << json::dumps(step) << std::endl;
  }
}

void run_steps(const Json& steps, const std::string& command, const Json& request) {
  for (const Json& step : steps) run_step(step, command, request);
}

constexpr std::string_view USAGE = "usage: fake_engine_host [SCENARIO] --env TAG";

struct CommandLine {
  std::optional<std::string> scenario;
  std::optional<int> exit_status;  // set when the host ends at once
};

// "[SCENARIO] --env TAG" as the engine link starts a host; -h/--help prints the
// usage, and any other word that looks like an option, or a second scenario, is
// refused (status 2), so a misspelt option is never read as a scenario file.
CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--env" && i + 1 < argc) {
      ++i;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << "\n\nA scripted engine host for the engine link's tests: it speaks the engine line "
                           "protocol as the scenario file (else $FAKE_HOST_SCENARIO) tells it.\n";
      line.exit_status = 0;
      return line;
    } else if (arg.starts_with('-') || line.scenario) {
      std::cerr << USAGE << "\nfake_engine_host: error: unexpected argument " << twk::text::repr(arg) << std::endl;
      line.exit_status = 2;
      return line;
    } else {
      line.scenario = arg;
    }
  }
  return line;
}

Json load_scenario(const std::optional<std::string>& given) {
  std::string path;
  if (given) {
    path = *given;
  } else if (const char* from_env = std::getenv("FAKE_HOST_SCENARIO")) {
    path = from_env;
  }
  return path.empty() ? Json::object() : json::parse(twk::fs::read_file(path));
}

}  // namespace

namespace {

int run_host(int argc, char** argv) {
  const CommandLine command_line = read_command_line(argc, argv);
  if (command_line.exit_status) return *command_line.exit_status;
  twk::process::ignore_sigpipe();
  // Protocol lines go to a private copy of standard output; anything else that
  // writes to descriptor 1 lands on standard error.
  protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(2, 1);

  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  const Json scenario = load_scenario(command_line.scenario);
  const Json commands = scenario.value("commands", Json::object());

  if (const char* record_path = std::getenv("FAKE_HOST_RECORD")) {
    record_fd = ::open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  Json env = Json::object();
  for (const auto& [name, value] : twk::process::current_environment()) env[name] = value;
  record({{"event", "start"},
          {"pid", ::getpid()},
          {"pgid", ::getpgrp()},
          {"argv", args},
          {"cwd", stdfs::current_path().string()},
          {"env", env}});

  std::optional<std::string> stop_file;
  if (scenario.value("honour_stop_file", true)) {
    if (const char* path = std::getenv(std::string(twk::app::engine_host::proc_handles::STOP_FILE_ENV).c_str())) {
      stop_file = path;
    }
  }
  const std::jthread watcher(watch, ::getppid(), stop_file);

  run_steps(scenario.value("startup", Json::array()), "", Json::object());
  if (scenario.value("ready", true)) emit(protocol::server_ready());

  twk::process::LineReader input(0);
  while (std::optional<std::string> line = input.read_line()) {
    record({{"event", "line"}, {"text", *line}});
    Json request;
    try {
      request = json::parse(*line);
    } catch (const twk::Error& e) {
      emit(protocol::error_event(std::string("cannot read request: ") + e.what()));
      continue;
    }
    const std::string command = request.is_object() ? request.value(protocol::COMMAND, "") : "";
    if (command == protocol::SHUTDOWN) {
      if (scenario.value("shutdown", "exit") == "ignore") continue;
      emit(protocol::response(protocol::SHUTDOWN, true, {{"status", "shutdown"}}));
      return 0;
    }
    if (commands.contains(command)) {
      run_steps(commands[command], command, request);
    } else {
      run_step({{"echo", true}}, command, request);
    }
    while (stdin_closed) sleep_for(1.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_host(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "fake_engine_host: " << e.what() << std::endl;
    return 1;
  }
}
