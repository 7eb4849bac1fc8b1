#pragma once
// The Tarnwick launcher: finds the install, picks the compute environment's
// interpreter and the application's entry file, exports the path contract to the
// application's environment and runs it as one child, in windowed mode or in the
// render-farm mode that hands its standard streams to the child and leaves a
// breadcrumb line per step in the farm task's log.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/twk_paths.hpp"

namespace twk::launcher {

namespace stdfs = std::filesystem;
using twk_paths::Os;

inline constexpr std::string_view TITLE = "Tarnwick AI";
inline constexpr std::array<std::string_view, 2> FARM_FLAGS = {"--deadline-task",
                                                               "--deadline-session"};
inline constexpr std::array<std::string_view, 3> PATH_VARS = {
    twk_paths::ENV_RUNTIME, twk_paths::ENV_MODELS, twk_paths::ENV_PROJECTS};
inline constexpr std::string_view PROFILE_FILENAME = "tarnwick-launcher-startup.jsonl";

using Clock = std::chrono::steady_clock;

// Over the arguments after the program name: a farm flag alone or followed by "=".
bool is_farm_invocation(const std::vector<std::string>& args);

// Farm mode only: "[twk-launcher] " + text on standard output, else standard error.
void farm_log(bool farm, std::string_view text);

// The farm form of an alert: "ERROR: " + the text on one line, runs of white space
// collapsed to one blank.
std::string alert_line(std::string_view text);
// Farm mode: alert_line on standard output and then standard error. Windowed mode:
// the text on standard error, as there is no message box here.
void alert(std::string_view text, bool farm);

stdfs::path app_root();
stdfs::path runtime_dir(const stdfs::path& root);

// The interpreter files of one compute environment folder, in the order tried.
std::vector<stdfs::path> interpreter_names(bool farm, Os os = twk_paths::BUILD_OS);
// The first interpreter that is a regular file, "computeenv" before "freshprobe".
std::optional<stdfs::path> compute_python(const stdfs::path& root, bool farm);
// The line of that alert that says how to point at another runtime, through
// the machine configuration file or the variable.
std::string runtime_setting_line(const stdfs::path& machine_config);
// The text of the alert when there is no interpreter.
std::string missing_runtime_text(const stdfs::path& runtime, Os os = twk_paths::BUILD_OS);

// "main.pyc", else "main.py", when a regular file in the root.
std::optional<stdfs::path> entry_point(const stdfs::path& root);

// Which of the launcher's own standard streams it can hand to the child.
struct FarmStdio {
  bool out = false;
  bool err = false;
};
FarmStdio farm_stdio();
// "['stderr', 'stdin', 'stdout']": the streams handed over, sorted (stdin is
// always the null device).
std::string stdio_names(const FarmStdio& stdio);

// One start-up profile line, as the standard JSON writer prints the record.
std::string profile_line(long long pid, std::string_view stage, double elapsed_s,
                         double epoch_s);
// Appends the profile line of `stage` when TARNWICK_STARTUP_PROFILE is exactly "1".
void mark(std::string_view stage, Clock::time_point start);

// The start sequence; the launcher's exit status.
int main(int argc, char** argv);

}  // namespace twk::launcher
