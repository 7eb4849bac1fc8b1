#pragma once
// Stands for the application's backend.engine_host.proc_handles module: the stop
// file and first-request note through which a parent and its engine host agree
// on the host's end and first request, and the stop of a host's process tree.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::engine_host::proc_handles {

// Carries the stop file's path to the host; a host ends once that file exists.
inline constexpr std::string_view STOP_FILE_ENV = "TARNWICK_STOP_FILE";

// How long a host has to end on its own once its stop file is written.
inline constexpr std::chrono::milliseconds STOP_GRACE{2000};

// The path of a new stop file for one start of host `server` (a script's stem):
// "<server>-<12 hex digits>.stop" in the stop folder ($XDG_RUNTIME_DIR/tarnwick/stop,
// else tarnwick-<uid>/stop in the temporary folder), which is created here. The
// file itself is not.
std::string new_stop_file(std::string_view server);

// The first-request note beside a stop file: the same name ending in
// ".first_request.json" in place of ".stop". None for no stop file.
std::optional<std::filesystem::path> first_request_file(const std::optional<std::string>& stop_file);

// Writes the stop file, gives the host STOP_GRACE to end, then stops whatever is
// left of its process group (the host leads it): SIGTERM, then SIGKILL. Works by
// process id only, never through the process handle, so any thread may call it
// while another uses the handle. The stop file is removed afterwards.
void stop_process_tree(pid_t pid, const std::optional<std::string>& stop_file);

// How long the removal of an unfinished run waits for an engine child to end,
// in seconds: past a stop's grace and the kill after it.
inline constexpr double ENDED_WAIT_S = 5.0;

// An engine child the application started, known by process id with a label
// until it ends or is let go.
void register_child(pid_t pid, std::string label);
void unregister_child(pid_t pid);
// Waits up to `seconds` for every registered child labelled `label` (empty:
// every child) to end: the empty text when they have, else "label (pid N)" of
// each still running, joined by ", ". A job waits on its own engine's child
// alone: another engine's host may rightly stay up.
std::string wait_for_ended(double seconds, std::string_view label = {});

}  // namespace twk::app::engine_host::proc_handles
