/*
 * Runs the process's start-up sequence once and keeps the result in a function-local static that
 * the rest of the host reads. host_startup builds the configuration through start on its first
 * call, while host only reads it and throws RuntimeError when nothing is stored, so phase_sync
 * also depends on host_startup having run. The configuration carries what later work shares: the
 * lookup folders, the protocol stream with the emitter that writes to it, the device name and the
 * switches. Diagnostic lines go straight to core/diagnostics and need no start-up.
 */
#include "cli/sam3_host/host_startup.hpp"

#include <ATen/Context.h>

#include <algorithm>

#include "app/allocator_env.hpp"
#include "app/app_paths.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/payload_bool.hpp"
#include "core/diagnostics.hpp"
#include "launcher/twk_paths.hpp"
#include "models/runtime/card.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
namespace emit_channel = app::engine_host::emit_channel;
using app::payload_bool::env_switch;

std::optional<HostConfig>& config_slot() {
  static std::optional<HostConfig> held;
  return held;
}

// The error_code overload answers false for a path that cannot be examined instead of throwing, so
// load_names simply goes on to its next candidate.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// A folder already listed keeps its place; it is not moved to the front.
void put_first(std::vector<std::string>& listed, const std::string& folder) {
  if (std::find(listed.begin(), listed.end(), folder) == listed.end()) {
    listed.insert(listed.begin(), folder);
  }
}

// The closure shares ownership of the stream, so an emitter copied elsewhere keeps the stream
// alive.
Emit make_emitter(std::shared_ptr<emit_channel::EmitChannel> stream) {
  return [stream = std::move(stream)](const Json& message) {
    // Each message is one JSON text ended by a newline, and a failed write becomes an exception so
    // that a lost reply is not taken for a sent one.
    if (!stream->write_line(json::dumps(message, {.ensure_ascii = false}) + "\n")) {
      throw OSError("the protocol stream is closed: the parent no longer reads",
                    std::make_error_code(std::errc::broken_pipe));
    }
  };
}

HostConfig start() {
  HostConfig config;
  config.app_root = app::app_paths::app_root_of("/proc/self/exe");
  config.runtime_dir = twk_paths::runtime_dir(config.app_root);
  config.component_lookup = component_lookup(config.app_root, config.runtime_dir);
  config.emit_stream = emit_channel::install_emit_channel();
  // Before anything heavy: a host without its naming component ends here.
  config.names = load_names(config.app_root);
  app::allocator_env::configure_allocator(ALLOCATOR_CONFIG);
  app::engine_host::base_server::start_parent_watchdog(WATCHDOG_NAME);
  if (models::runtime::device_present()) {
    config.device_type = "cuda";
    at::globalContext().setAllowTF32CuBLAS(true);
    at::globalContext().setAllowTF32CuDNN(true);
  } else {
    config.device_type = "cpu";
  }
  config.emit = make_emitter(config.emit_stream);
  config.switches = read_switches();
  config.frame_margin = app::frame_margin::NO_MARGIN;
  return config;
}

}  // namespace

Switches read_switches() {
  Switches switches;
  switches.seg_latency_sync = env_switch("TARNWICK_SEG_LATENCY", false);
  switches.support_capture = env_switch("TARNWICK_SAM3_SUPPORT", true);
  switches.vram_census = env_switch("TARNWICK_SAM3_VRAM_CENSUS", false);
  switches.keep_idle_model = env_switch("TARNWICK_SAM3_KEEP_IDLE_MODEL", true);
  switches.keep_ram_original = env_switch("TARNWICK_SAM3_KEEP_RAM_ORIGINAL", true);
  switches.verify_ram_original = env_switch("TARNWICK_SAM3_VERIFY_RAM_ORIGINAL", false);
  return switches;
}

NamesComponent load_names(const std::filesystem::path& app_root) {
  const stdfs::path base = app_root / "backend";
  if (regular_file(base / "names.py")) return {base / "names.py", true};
  if (regular_file(base / "names.so")) return {base / "names.so", false};
  throw ImportError("backend/names not found next to " + app_root.string());
}

std::vector<std::string> component_lookup(const std::filesystem::path& app_root,
                                          const std::filesystem::path& runtime_dir,
                                          std::vector<std::string> listed) {
  // Each call inserts at the front, so the folder put last leads: from an empty list the result is
  // the runtime folder, then the root. Swapping the two calls would swap the lookup order.
  put_first(listed, app_root.string());
  put_first(listed, runtime_dir.string());
  return listed;
}

const HostConfig& host_startup() {
  std::optional<HostConfig>& held = config_slot();
  // The slot is filled only after start returns, so a start-up that throws leaves it empty and
  // host keeps refusing.
  if (!held) held = start();
  return *held;
}

const HostConfig& host() {
  const std::optional<HostConfig>& held = config_slot();
  if (!held) throw RuntimeError("the host's start-up has not run");
  return *held;
}

void debug(std::string_view text) { diagnostics::write_line(TAG, text); }

void plain_line(std::string_view text) { diagnostics::write_line({}, text); }

void phase_sync() {
  if (!host().switches.seg_latency_sync) return;
  if (!models::runtime::device_present()) return;
  models::runtime::synchronize();
}

}  // namespace twk::sam3_host
