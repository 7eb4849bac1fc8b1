/*
 * Builds and ends an EngineLink; no process is started here. The constructor checks the required
 * paths, then fixes the settings, the label and the log path for the link's life. The destructor
 * aborts a host that is still alive.
 */
#include "backend/engine_host/engine_link/engine_link.hpp"

#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {
namespace {

namespace stdfs = std::filesystem;

const EngineLinkConfig& checked(const EngineLinkConfig& config) {
  for (const auto& [name, value] :
       {std::pair{"server_script", &config.server_script}, {"repo_root", &config.repo_root}}) {
    // Only the two paths are required; an empty env passes.
    if (value->empty()) {
      throw TypeError(std::string("EngineLink() missing required argument: '") + name + "'");
    }
  }
  return config;
}

// Fixed for the link's life: every child of the link writes into it.
stdfs::path stderr_log_path(const stdfs::path& server_script, const std::string& env) {
  return app::engine_host::stderr_tail::stderr_log_path(server_script.stem().string() + "_" + env);
}

}  // namespace

// Members are set in the order of their declaration, so the check in env_ runs before anything is
// moved out of config. The label reads _server_script because config's path is already moved:
// "engine.py" with env "ltx" gives "engine[ltx]".
EngineLink::EngineLink(EngineLinkConfig config)
    : env_(checked(config).env),
      _python_exe(std::move(config.python_exe)),
      _server_script(std::move(config.server_script)),
      _repo_root(std::move(config.repo_root)),
      _label(_server_script.stem().string() + "[" + env_ + "]"),
      _display_name(config.display_name.empty() ? env_ : config.display_name),
      _startup_timeout(config.startup_timeout),
      _extra_env(std::move(config.extra_env)),
      _poll_interval_sec(detail::env_float(POLL_INTERVAL_ENV, 1.0, 0.05)),
      _stall_policy(config.stall_policy ? std::move(*config.stall_policy) : stall_policy_for(env_)),
      shared_(std::make_shared<detail::Shared>(_label, stderr_log_path(_server_script, env_))) {}

EngineLink::~EngineLink() {
  // An exception leaving a destructor would end the whole program, so it stops here.
  try {
    if (has_live_child()) abort();
  } catch (...) {
    // Nothing can be reported from here; the host's own watchdog ends it.
  }
}

bool EngineLink::has_live_child() const {
  return shared_->live_child();
}

}  // namespace twk::engine_link
