#pragma once
// The install path contract: where an install keeps its runtime, models, projects,
// ComfyUI tree and developer sources, where the machine configuration and the
// per-user settings lie, and how a project's hidden service folder is named and
// made. The launcher, the application, the farm plugin and Nuke must reach the same
// answers, so this depends on nothing but the platform. It holds no state: every
// call reads the environment and the settings files afresh.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::twk_paths {

namespace stdfs = std::filesystem;

// An environment: variable name to value.
using Environ = std::map<std::string, std::string>;

enum class Os { Windows, Posix };
#ifdef _WIN32
inline constexpr Os BUILD_OS = Os::Windows;
#else
inline constexpr Os BUILD_OS = Os::Posix;
#endif

inline constexpr std::string_view PRODUCT_DIRNAME = "Tarnwick";
inline constexpr std::string_view LAUNCHER_EXE = "Tarnwick.exe";
inline constexpr std::string_view PROJECT_FILE_TYPE = "Tarnwick.Project";
inline constexpr std::string_view SERVICE_DIRNAME = ".tarnwick";
inline constexpr std::string_view MACHINE_CONFIG_SUBDIR = "Config";
inline constexpr std::string_view MACHINE_CONFIG_FILENAME = "config.json";
inline constexpr std::string_view MACHINE_CONFIG_RUNTIME_KEY = "runtime_dir";
inline constexpr std::string_view MACHINE_CONFIG_MODELS_KEY = "models_dir";
inline constexpr std::string_view USER_MODELS_CONFIG_FILENAME = "models_dir.json";
inline constexpr std::string_view USER_OVERRIDE_MACHINE_KEY = "override_machine";
inline constexpr std::string_view ENV_RUNTIME = "TARNWICK_RUNTIME_PATH";
inline constexpr std::string_view ENV_MODELS = "TARNWICK_MODELS_PATH";
inline constexpr std::string_view ENV_PROJECTS = "TARNWICK_PROJECTS_PATH";
inline constexpr std::string_view ENV_MODELS_MIRROR = "TARNWICK_MODELS_MIRROR_PATH";
inline constexpr std::string_view ENV_COMFY = "TARNWICK_COMFY_DIR";
inline constexpr std::string_view COMFY_RUNTIME_DIRNAME = "ComfyUI-nightly";
inline constexpr std::string_view COMFY_SETUP_HINT =
    "ComfyUI is not installed: run the ComfyUI set-up script in the install's deploy "
    "folder, or set TARNWICK_COMFY_DIR to an existing nightly ComfyUI tree.";
inline constexpr std::array<std::string_view, 3> WORKTREE_SHARED_DIRS = {"runtime", "src",
                                                                         "tools/ffmpeg"};

// `<folder>/.tarnwick`. With `create`, makes that one folder when it is not
// there (never its parent, so a deleted project stays deleted: FileNotFoundError).
// A name that already exists (a racing process made it, or a file is there)
// returns the path at once; other failures raise OSError.
stdfs::path service_dir(const stdfs::path& folder, bool create = true);

// Every operation below reads `environ` when given, else the process environment.

// The machine configuration file: <ProgramData>/Tarnwick/Config/config.json.
stdfs::path machine_config_path(const Environ* environ = nullptr);
// The per-user settings folder: TARNWICK_HOME when set, else ~/.tarnwick.
stdfs::path user_home_dir(const Environ* environ = nullptr);
// The per-user models setting, models_dir.json in the user's settings folder.
stdfs::path user_models_config_path(const Environ* environ = nullptr);
// The runtime folder the machine configuration names, else TARNWICK_RUNTIME_PATH;
// none without either.
std::optional<stdfs::path> configured_runtime_dir(const Environ* environ = nullptr);
// The models folder the user's setting (when it overrides the machine's) or the machine
// configuration names, else TARNWICK_MODELS_PATH; none without any.
std::optional<stdfs::path> configured_models_dir(const Environ* environ = nullptr);

// The main checkout of a linked git worktree at `app_root`; none otherwise.
std::optional<stdfs::path> main_checkout_of(const stdfs::path& app_root);
// `<app_root>/<rel>`, or the main checkout's when a worktree's own is missing or empty.
stdfs::path shared_checkout_dir(const stdfs::path& app_root, const stdfs::path& rel);
// The developer sources, "src" of the install (or of the main checkout).
stdfs::path sources_dir(const stdfs::path& app_root);

// The configured runtime folder, else "runtime" of the install (or of the main checkout).
stdfs::path runtime_dir(const stdfs::path& app_root, const Environ* environ = nullptr);
// Always absolute.
stdfs::path comfy_dir(const stdfs::path& app_root, const Environ* environ = nullptr);
// Whether the install is a shipped build: the launcher's process, TARNWICK_BUILD=1,
// or a build.marker or main.pyc in the install.
bool is_shipped_root(const stdfs::path& app_root, const Environ* environ = nullptr);
// `shipped` none: decided by is_shipped_root. Nothing is created.
stdfs::path projects_dir(const stdfs::path& app_root, const Environ* environ = nullptr,
                         std::optional<bool> shipped = std::nullopt);

// The three folders of the contract as one install resolves them.
struct ResolvedPaths {
  stdfs::path runtime;
  std::optional<stdfs::path> models;
  stdfs::path projects;
};
// The runtime, models and projects folders of the install, resolved now.
ResolvedPaths resolve_paths(const stdfs::path& app_root, const Environ* environ = nullptr,
                            std::optional<bool> shipped = std::nullopt);

struct ApplyOptions {
  std::optional<bool> shipped;
  // Fill a variable only when it is unset or blank.
  std::optional<std::string> runtime_fallback;
  std::optional<std::string> models_fallback;
  std::optional<std::string> projects_fallback;
};
// A copy of the environment that exports one resolved contract to a child; the
// given map is never changed.
Environ apply_environment(const stdfs::path& app_root, const Environ* environ = nullptr,
                          const ApplyOptions& options = {});

namespace detail {

// The value under exactly `name`; else, on Windows, under the first key equal to it
// without regard to case; else `fallback`.
std::string env_get(const Environ& env, std::string_view name, std::string_view fallback = "",
                    Os os = BUILD_OS);
// Where the machine's "ProgramData" folder is when the variable is absent.
stdfs::path program_data_default(Os os = BUILD_OS);
// A settings file as a JSON object; empty on any failure or a non-object document.
Json read_json_object(const stdfs::path& path);
// Text that is not blank after trimming, trimmed, with a leading "~" expanded;
// anything but text counts as absent.
std::optional<stdfs::path> path_value(const Json& value);
bool missing_or_empty(const stdfs::path& path);
// Removes every key equal to `name` without regard to case.
void remove_env_key(Environ& env, std::string_view name);

}  // namespace detail
}  // namespace twk::twk_paths
