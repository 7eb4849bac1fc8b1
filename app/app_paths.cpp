#include "app/app_paths.hpp"

#include <cstdlib>
#include <string>

namespace twk::app::app_paths {
namespace {

std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path logs_dir() {
  if (auto own = env_path(std::string(LOGS_DIR_ENV).c_str()); !own.empty()) return own;
  if (auto state = env_path("XDG_STATE_HOME"); !state.empty()) return state / "tarnwick" / "logs";
  if (auto home = env_path("HOME"); !home.empty()) {
    return home / ".local" / "state" / "tarnwick" / "logs";
  }
  return std::filesystem::temp_directory_path() / "tarnwick" / "logs";
}

}  // namespace twk::app::app_paths
