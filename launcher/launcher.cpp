/*
 * Starts the application as one child process and returns its exit status. main finds the install
 * root from the running executable, then the runtime folder, the interpreter and the entry file;
 * when either of the last two is missing it shows an alert and returns 1. A copy of the inherited
 * environment then goes through the path contract and loses its interpreter settings before the
 * spawn. The farm flag, worked out once from the arguments, decides the form of alerts, whether
 * breadcrumbs are written and whether the child can get the launcher's own output streams.
 */
#include "launcher/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace twk::launcher {

namespace {

using twk_paths::Environ;

// F_GETFD only reads the descriptor's flags, so the test fails on a closed descriptor without
// touching the stream of an open one.
bool has_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Breadcrumb form of a variable: its value, or "(unset)" when absent or empty.
std::string shown(const Environ& env, std::string_view name) {
  const std::string value = twk_paths::detail::env_get(env, name);
  return value.empty() ? "(unset)" : value;
}

// main calls this on the inherited environment and again after apply_environment, so a log shows
// each path variable before and after the contract.
void log_path_vars(bool farm, std::string_view verb, const Environ& env) {
  for (std::string_view name : PATH_VARS) {
    farm_log(farm, std::string(verb) + " " + std::string(name) + "=" + shown(env, name));
  }
}

// What the application's interpreter must not pick up from the launcher's
// environment, and what it must run with.
void isolate_interpreter(Environ& env) {
  // The command line's -I covers the application's interpreter itself; these settings also reach
  // further interpreters that inherit its environment. Assignment replaces an inherited value such
  // as "0".
  env["PYTHONNOUSERSITE"] = "1";
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE"}) {
    env.erase(name);
  }
}

}  // namespace

bool is_farm_invocation(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return std::any_of(FARM_FLAGS.begin(), FARM_FLAGS.end(), [&](std::string_view flag) {
      // For "--deadline-task=7" the character after the 15 of the flag is "=", so it matches;
      // "--deadline-tasks" has "s" there and does not.
      return arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() &&
                             arg[flag.size()] == '=');
    });
  });
}

void farm_log(bool farm, std::string_view text) {
  if (!farm) return;
  const std::string line = "[twk-launcher] " + std::string(text) + "\n";
  // A result of 0 means the line was written. Any other sends the same line to standard error, so
  // breadcrumbs survive a closed standard output.
  if (fs::write_all(STDOUT_FILENO, line) == 0) return;
  fs::write_all(STDERR_FILENO, line);
}

std::string alert_line(std::string_view text) {
  return "ERROR: " + text::join(text::split_ws(text), " ") + "\n";
}

void alert(std::string_view text, bool farm) {
  if (farm) {
    // The farm form must be a single line, since the missing-runtime text spans several:
    // "missing:\n  /r" becomes "missing: /r".
    const std::string line = alert_line(text);
    fs::write_all(STDOUT_FILENO, line);
    fs::write_all(STDERR_FILENO, line);
    return;
  }
  fs::write_all(STDERR_FILENO, std::string(text) + "\n");
}

// Resolving the link gives the real executable's folder, whatever the working folder and even when
// the launcher is started through a symlink.
stdfs::path app_root() { return stdfs::canonical("/proc/self/exe").parent_path(); }

stdfs::path runtime_dir(const stdfs::path& root) { return twk_paths::runtime_dir(root); }

std::vector<stdfs::path> interpreter_names(bool farm, Os os) {
  if (os == Os::Windows) {
    // pythonw.exe runs without a console, so farm mode, which passes on the child's output, tries
    // python.exe first.
    if (farm) return {"python.exe", "pythonw.exe"};
    return {"pythonw.exe", "python.exe"};
  }
  // No windowed interpreter here: both modes take the console one.
  return {"bin/python3", "bin/python"};
}

std::optional<stdfs::path> compute_python(const stdfs::path& root, bool farm) {
  const stdfs::path envs = runtime_dir(root) / "envs";
  // The folder loop is the outer one: bin/python in computeenv wins over bin/python3 in
  // freshprobe.
  for (const char* env_name : {"computeenv", "freshprobe"}) {
    const stdfs::path env_dir = envs / env_name;
    for (const stdfs::path& name : interpreter_names(farm)) {
      const stdfs::path candidate = env_dir / name;
      // With an error code, a path that is absent or cannot be examined counts as no match instead
      // of throwing.
      std::error_code ec;
      // Absolute, because the child starts in the install root while a configured
      // runtime may be relative to the launcher's own working folder.
      if (stdfs::is_regular_file(candidate, ec)) return stdfs::absolute(candidate);
    }
  }
  return std::nullopt;
}

std::string runtime_setting_line(const stdfs::path& machine_config) {
  return "\nSet the runtime folder with \"runtime_dir\" in " + machine_config.string() +
         ", or with TARNWICK_RUNTIME_PATH when that file names none.";
}

std::string missing_runtime_text(const stdfs::path& runtime, Os os) {
  // Passing true picks the console name in both modes, so Windows users read python.exe here even
  // after a windowed start.
  const stdfs::path console = runtime / "envs" / "computeenv" / interpreter_names(true, os).front();
  return "Compute runtime is missing:\n  " + console.string() +
         "\n\nThe portable build is incomplete (or the canonical runtime setting points to the "
         "wrong folder)." +
         runtime_setting_line(twk_paths::machine_config_path());
}

std::optional<stdfs::path> entry_point(const stdfs::path& root) {
  for (const char* name : {"main.pyc", "main.py"}) {
    std::error_code ec;
    if (stdfs::is_regular_file(root / name, ec)) return root / name;
  }
  return std::nullopt;
}

FarmStdio farm_stdio() {
  return {.out = has_descriptor(STDOUT_FILENO), .err = has_descriptor(STDERR_FILENO)};
}

std::string stdio_names(const FarmStdio& stdio) {
  std::vector<std::string> names;
  // The names are pushed in alphabetical order and nothing sorts them later, so this order must be
  // kept.
  if (stdio.err) names.push_back("'stderr'");
  names.push_back("'stdin'");
  if (stdio.out) names.push_back("'stdout'");
  return "[" + text::join(names, ", ") + "]";
}

std::string profile_line(long long pid, std::string_view stage, double elapsed_s,
                         double epoch_s) {
  // The keys are printed in the order they are set here, which the tests compare as text.
  Json record = Json::object();
  record["pid"] = pid;
  record["stage"] = stage;
  record["elapsed_s"] = elapsed_s;
  record["epoch_s"] = epoch_s;
  return json::dumps(record);
}

void mark(std::string_view stage, Clock::time_point start) {
  if (env::get("TARNWICK_STARTUP_PROFILE") != "1") return;
  // Elapsed time comes from the steady clock, which a change of system time cannot move; the epoch
  // value lets lines of separate runs be compared.
  const double elapsed = clock::seconds_since(start);
  const double epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::error_code ec;
  const stdfs::path file = stdfs::temp_directory_path(ec) / PROFILE_FILENAME;
  if (ec) return;
  // O_APPEND adds each run's lines after the earlier ones. If the file cannot be opened, the line
  // is dropped and the start goes on.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  fs::write_all(fd, profile_line(::getpid(), stage, elapsed, epoch) + "\n");
  ::close(fd);
}

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  mark("entry", start);
  // A farm log reader that goes away must not end the launcher mid-breadcrumb.
  process::ignore_sigpipe();

  // The min keeps the range valid when argc is 0: both ends are then argv and the list is empty.
  // With argc 3 it copies two arguments.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const stdfs::path root = app_root();
  const bool farm = is_farm_invocation(args);
  const stdfs::path runtime = runtime_dir(root);
  const Environ own = process::current_environment();

  farm_log(farm, "farm contract detected: " + text::join(args, " "));
  farm_log(farm, "app root: " + root.string());
  farm_log(farm, "resolved runtime: " + runtime.string());
  log_path_vars(farm, "inherited", own);

  const std::optional<stdfs::path> python = compute_python(root, farm);
  // The interpreter is checked before the entry file, so when both are missing the alert speaks of
  // the runtime only.
  if (!python) {
    alert(missing_runtime_text(runtime), farm);
    return 1;
  }
  farm_log(farm, "compute python: " + python->string());

  const std::optional<stdfs::path> entry = entry_point(root);
  if (!entry) {
    alert("Application entry point (main.pyc) is missing.", farm);
    return 1;
  }
  farm_log(farm, "entry point: " + entry->string());

  Environ env = own;
  env["TARNWICK_BUILD"] = "1";
  env["TARNWICK_LAUNCHED"] = "1";
  env = twk_paths::apply_environment(root, &env, {.shipped = true});
  log_path_vars(farm, "exported", env);
  // Runs after apply_environment so that these settings are the last word on the child's
  // environment.
  isolate_interpreter(env);

  std::vector<std::string> command = {python->string()};
  // Unbuffered output lets the child's lines reach the farm log as they are written, in step with
  // the breadcrumbs.
  if (farm) command.push_back("-u");
  // These must come before the entry path, as Python hands whatever follows the script to the
  // application.
  for (const char* option : {"-I", "-S", "-B", "-s"}) command.push_back(option);
  command.push_back(entry->string());
  command.insert(command.end(), args.begin(), args.end());

  // The application stays in the launcher's process group: stopping the launcher's
  // group (a farm task stopped, Ctrl-C in a terminal) must not leave it running.
  process::SpawnOptions options{.cwd = root, .env = env, .in = process::Stream::Null,
                                .out = process::Stream::Null, .err = process::Stream::Null,
                                .new_group = false};
  if (farm) {
    const FarmStdio stdio = farm_stdio();
    // A closed stream stays on the null device, so the child still starts with a valid descriptor
    // there.
    if (stdio.out) options.out = process::Stream::Inherit;
    if (stdio.err) options.err = process::Stream::Inherit;
    farm_log(farm, "stdio handles passed to child: " + stdio_names(stdio));
  }

  farm_log(farm, "spawning: " + text::join(command, " "));
  mark("spawn_child", start);

  // Declared outside the try block because wait needs it afterwards.
  process::Child child;
  try {
    child = process::spawn(command, options);
  } catch (const std::exception& e) {
    alert(std::string("Failed to launch the application:\n") + e.what(), farm);
    return 1;
  }
  const process::ExitStatus status = child.wait();
  farm_log(farm, "app exited with code " + std::to_string(status));
  return status;
}

}  // namespace twk::launcher
