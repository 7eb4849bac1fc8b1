/*
 * Works out folders from the environment and the program's path. The logs and cache lookups go
 * from the application's own variable to the XDG one, then HOME, then the temporary folder, and
 * create nothing. Only keep_temp_and_caches_ours makes a folder and changes the environment; once
 * it has run, that last fallback lies under the new TMPDIR.
 */
#include "app/app_paths.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "core/env.hpp"
#include "core/errors.hpp"

namespace twk::app::app_paths {
namespace {

std::filesystem::path env_path(std::string_view name) { return env::text(name, ""); }

}  // namespace

std::filesystem::path app_root_of(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(program), ec);
  // Two parent steps drop the file name and its folder: /a/build/bin/host gives /a/build.
  return (ec ? std::filesystem::absolute(program).lexically_normal() : real).parent_path().parent_path();
}

std::filesystem::path logs_dir() {
  if (auto own = env_path(LOGS_DIR_ENV); !own.empty()) return own;
  if (auto state = env_path("XDG_STATE_HOME"); !state.empty()) return state / "tarnwick" / "logs";
  if (auto home = env_path("HOME"); !home.empty()) {
    return home / ".local" / "state" / "tarnwick" / "logs";
  }
  return std::filesystem::temp_directory_path() / "tarnwick" / "logs";
}

std::filesystem::path cache_root() {
  if (auto own = env_path(CACHE_DIR_ENV); !own.empty()) return own;
  if (auto cache = env_path("XDG_CACHE_HOME"); !cache.empty()) return cache / "tarnwick";
  if (auto home = env_path("HOME"); !home.empty()) return home / ".cache" / "tarnwick";
  return std::filesystem::temp_directory_path() / "tarnwick" / "cache";
}

void keep_temp_and_caches_ours() {
  std::filesystem::path base = std::filesystem::temp_directory_path().lexically_normal();
  // A trailing slash leaves an empty file name, which would defeat the check below.
  if (!base.has_filename()) base = base.parent_path();  // "/tmp/" as "/tmp"
  const std::string own_name = "tarnwick-" + std::to_string(::getuid());
  // With uid 1000, a base of /tmp/tarnwick-1000/tmp is already the application's own; without this
  // return each call would nest another folder inside it.
  if (base.filename() == "tmp" && base.parent_path().filename() == own_name) return;
  const std::filesystem::path own = base / own_name / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(own, ec);
  if (ec) throw OSError("Cannot make the temporary folder " + own.string() + ": " + ec.message(), ec);
  ::setenv("TMPDIR", own.c_str(), 1);
}

}  // namespace twk::app::app_paths
