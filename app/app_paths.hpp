#pragma once
// Stands for the application's app_paths module: where its own files go.

#include <filesystem>
#include <string_view>

namespace twk::app::app_paths {

// Names the logs folder in place of the default (tests, relocated installs).
inline constexpr std::string_view LOGS_DIR_ENV = "TARNWICK_LOGS_DIR";

// The application's logs folder, which need not exist yet: TARNWICK_LOGS_DIR when
// set, else "tarnwick/logs" in the user's state folder ($XDG_STATE_HOME, or
// ~/.local/state).
std::filesystem::path logs_dir();

}  // namespace twk::app::app_paths
