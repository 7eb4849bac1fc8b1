// farm_host: the persistent farm worker, started by the farm manager (a session
// job with an idle time-out) or as a GPU machine's job server (without one).
// SIGTERM or SIGINT ends either kind of session with status 0, its running
// tasks cancelled and its hosts shut down; a second one ends it at once.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>

#include "app/app_paths.hpp"
#include "app/farm/cli/farm_task.hpp"
#include "cli/farm_host/farm_host.hpp"
#include "core/command_line.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace {

namespace command_line = twk::command_line;

// The first SIGTERM or SIGINT: the session's loop, which looks at this, ends
// the session as its stop marker would, but at once, its running tasks
// cancelled. Written by the handler, so it must be lock-free.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe work: the signal noted, and both signals back to
// their default action, so that a second one ends the process at once.
extern "C" void on_stop_signal(int number) {
  stop_signal.store(number);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// The --gpus check: a whole number of at most MAX_GPU_WORKERS, each worker
// being a thread; a negative count, like 0, asks the card tool.
CLI::Validator worker_count() {
  return CLI::Validator(
      [](const std::string& value) {
        int number = 0;
        const char* end = value.data() + value.size();
        const auto [stop, fault] = std::from_chars(value.data(), end, number);
        if (fault == std::errc() && stop == end && number <= twk::farm_host::MAX_GPU_WORKERS) return std::string();
        return "must be a whole number of at most " + std::to_string(twk::farm_host::MAX_GPU_WORKERS) +
               " (0 or less: one worker per GPU nvidia-smi lists), not " + twk::text::repr(value);
      },
      "");
}

struct CommandLine {
  std::string inbox;
  twk::farm_host::ServeOptions options;
  std::optional<int> exit_status;  // set when the program ends here
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  twk::farm_host::ServeOptions& o = line.options;
  CLI::App app("Tarnwick persistent pod job server", "farm_host");
  app.add_option("--inbox", line.inbox, "Directory polled for <id>.json requests")
      ->required()
      ->check(command_line::not_an_option());
  // Workers and the supervision loop sleep this long between looks: zero would
  // spin them, and a negative sleep is no sleep at all.
  app.add_option("--poll", o.poll, "Idle poll interval (s)")
      ->capture_default_str()
      ->check(command_line::number_above(0));
  app.add_option("--gpus", o.gpus, "GPU worker count (0=auto-detect)")
      ->capture_default_str()
      ->check(worker_count());
  app.add_option("--idle-timeout", o.idle_timeout,
                 "Exit 0 after N seconds without tasks (0 = run forever)")
      ->capture_default_str()
      ->check(command_line::number_above(0, /*inclusive=*/true));
  app.add_flag("--reclaim-orphans", o.reclaim_orphans,
               "Rename *.json.claimed back to *.json on startup (crash recovery for Deadline "
               "session jobs)");
  app.add_option("--config", o.default_config,
                 "Default worker config JSON (per-request config_file wins)")
      ->check(command_line::not_an_option());
  line.exit_status = command_line::parse(app, argc, argv);
  return line;
}

int serve(CommandLine line) {
  // A farm manager that stops reading shows up as a failed stage line.
  twk::process::ignore_sigpipe();
  catch_stop_signals();
  line.options.stop_signal = &stop_signal;
  twk::app::cli::farm_task::no_crash_dialogs();
  twk::app::app_paths::keep_temp_and_caches_ours();
  twk::log::to_stderr(spdlog::level::info, true);
  try {
    return twk::farm_host::serve(line.inbox, line.options);
  } catch (const std::exception& e) {
    twk::log::get("cli.farm_host")->error("session failed\n{}", twk::farm_host::detail::error_text(e));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    CommandLine line = read_command_line(argc, argv);
    status = line.exit_status ? *line.exit_status : serve(std::move(line));
  } catch (const std::exception& e) {
    status = command_line::fail("farm_host", e);
  }
  // The workers have ended and shut their hosts down; a thread that a failed
  // task left running on its own must not meet the static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
