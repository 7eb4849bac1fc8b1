/*
 * Names the files through which a parent tells its engine host to end, and carries out the stop.
 * new_stop_file picks a path, and first_request_file derives the note's path from it by text
 * alone. stop_process_tree later writes that same path, waits, and signals the group. No state is
 * held between calls, so the caller has to keep the stop file's path.
 */
#include "app/engine_host/proc_handles.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace twk::app::engine_host::proc_handles {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view STOP_SUFFIX = ".stop";
constexpr std::string_view NOTE_SUFFIX = ".first_request.json";
// What is left of the group after the grace period gets this long after SIGTERM.
constexpr std::chrono::milliseconds KILL_GRACE{1000};

stdfs::path stop_folder() {
  if (const std::string runtime = env::text("XDG_RUNTIME_DIR", ""); !runtime.empty()) {
    return stdfs::path(runtime) / "tarnwick" / "stop";
  }
  return stdfs::temp_directory_path() / ("tarnwick-" + std::to_string(::getuid())) / "stop";
}

}  // namespace

std::string new_stop_file(std::string_view server) {
  const stdfs::path folder = stop_folder();
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  const std::string name =
      std::string(server) + "-" + hash::uuid4_hex().substr(0, 12) + std::string(STOP_SUFFIX);
  return (folder / name).string();
}

std::optional<stdfs::path> first_request_file(const std::optional<std::string>& stop_file) {
  if (!stop_file || stop_file->empty()) return std::nullopt;
  std::string note = *stop_file;
  // "a.stop" gives "a.first_request.json"; a name with another ending keeps it and has the note's
  // suffix appended.
  if (note.ends_with(STOP_SUFFIX)) note.resize(note.size() - STOP_SUFFIX.size());
  return stdfs::path(note + std::string(NOTE_SUFFIX));
}

void stop_process_tree(pid_t pid, const std::optional<std::string>& stop_file) {
  static const auto logger = log::get("backend.engine_host.proc_handles");
  // As a group to signal, 0 would mean the caller's own and -1 every process it may signal.
  if (pid <= 1) return;
  if (stop_file) {
    try {
      fs::write_atomic(*stop_file, "stop\n");
    } catch (const std::exception& e) {
      // The host then only ends by signal.
      logger->debug("stop file not written: {}", e.what());
    }
  }
  const auto deadline = Clock::now() + STOP_GRACE;
  while (process::is_running(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Runs even when the host ended in time, since its children can outlive it in the group.
  process::stop_group(pid, KILL_GRACE);
  if (stop_file) {
    std::error_code ec;
    // Removed only now, because a host still polling could otherwise miss it.
    stdfs::remove(*stop_file, ec);
  }
}

}  // namespace twk::app::engine_host::proc_handles
