#pragma once
// Stands for the application's app_paths module: where its own files go.

#include <filesystem>
#include <string_view>

namespace twk::app::app_paths {

// The application root of the program at `program`: the parent of the folder
// that holds it, links and relative parts resolved (build/ for the built
// build/bin/sam3_host). A path that cannot be resolved is taken as written.
std::filesystem::path app_root_of(const std::filesystem::path& program);

// Names the logs folder in place of the default (tests, relocated installs).
inline constexpr std::string_view LOGS_DIR_ENV = "TARNWICK_LOGS_DIR";

// The application's logs folder, which need not exist yet: TARNWICK_LOGS_DIR when
// set, else "tarnwick/logs" in the user's state folder ($XDG_STATE_HOME, or
// ~/.local/state).
std::filesystem::path logs_dir();

// Names the cache folder in place of the default.
inline constexpr std::string_view CACHE_DIR_ENV = "TARNWICK_CACHE_DIR";

// The application's cache folder, which need not exist yet: TARNWICK_CACHE_DIR
// when set, else "tarnwick" in the user's cache folder ($XDG_CACHE_HOME, or
// ~/.cache).
std::filesystem::path cache_root();

// Points this process's temporary folder (TMPDIR, which its children inherit)
// at "tarnwick-<uid>/tmp" under the system's temporary folder, made when missing,
// so what it and its engines leave behind sits in a folder of the application's
// own rather than among every other program's files. Calling it again, or in a
// child that inherited the setting, keeps the folder as it is. OSError when the
// folder cannot be made.
void keep_temp_and_caches_ours();

}  // namespace twk::app::app_paths
