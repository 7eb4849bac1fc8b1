#include "app/app_paths.hpp"

#include <string_view>

#include "core/env.hpp"

namespace twk::app::app_paths {
namespace {

std::filesystem::path env_path(std::string_view name) { return env::text(name, ""); }

}  // namespace

std::filesystem::path logs_dir() {
  if (auto own = env_path(LOGS_DIR_ENV); !own.empty()) return own;
  if (auto state = env_path("XDG_STATE_HOME"); !state.empty()) return state / "tarnwick" / "logs";
  if (auto home = env_path("HOME"); !home.empty()) {
    return home / ".local" / "state" / "tarnwick" / "logs";
  }
  return std::filesystem::temp_directory_path() / "tarnwick" / "logs";
}

}  // namespace twk::app::app_paths
