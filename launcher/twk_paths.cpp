/*
 * Turns an app root and an environment map into folders by trying sources in a fixed order: a
 * settings file where the folder has one, then a variable, then a default place. Folder values
 * from JSON and from variables both pass through detail::path_value, so blank text counts as
 * absent in either. A public function that needs several lookups fixes one environment first and
 * hands its address down, so one answer rests on one snapshot of the variables. apply_environment
 * sits on top: it fills gaps, resolves, and writes the result back as variables. Only service_dir
 * changes the disk.
 */
#include "launcher/twk_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace twk::twk_paths {

namespace {

// The launcher compiles this file into itself with this definition, which is how
// the contract knows that the calling process is the packaged launcher.
#ifdef TWK_PATHS_IN_LAUNCHER
constexpr bool IN_LAUNCHER = true;
#else
constexpr bool IN_LAUNCHER = false;
#endif

// Returns a reference to the caller's map or to `own`, so `own` must be declared in the calling
// function and live as long as the result. With a map given, nothing is copied and `own` stays
// empty.
const Environ& environment(const Environ* environ, Environ& own) {
  if (environ) return *environ;
  own = process::current_environment();
  return own;
}

std::optional<stdfs::path> env_path(std::string_view name, const Environ& env) {
  return detail::path_value(detail::env_get(env, name));
}

// The calling process's own home folder, never one from a caller's map.
std::string user_home() {
  if (std::string home = env::text("HOME", ""); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Strict UTF-8, as a text decoder that refuses bad bytes reads it: no overlong
// forms, no surrogates, nothing past U+10FFFF. Decoding turns any ill-formed
// sequence into U+FFFD, so only valid text survives the round trip unchanged.
bool is_valid_utf8(std::string_view s) { return text::to_utf8(text::to_u32(s)) == s; }

// A path as a path library reads it: empty and "." parts dropped, so a trailing
// separator does not leave an empty last name.
stdfs::path pure_path(const stdfs::path& p) {
  // For "/a/.git/worktrees/wt/" the parts end with an empty one after "wt". Dropping it makes
  // parent_path() give the worktrees folder instead of "wt" again. Parts named ".." are kept.
  stdfs::path out;
  for (const stdfs::path& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? stdfs::path(".") : out;
}

// Absolute, with links resolved as far as they exist; the path need not exist.
std::optional<stdfs::path> resolved(const stdfs::path& p) {
  std::error_code ec;
  // Made absolute first, because weakly_canonical leaves a relative path relative when not even
  // its first part exists.
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) return std::nullopt;
  stdfs::path out = stdfs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return out;
}

stdfs::path made_absolute(const stdfs::path& p) {
  if (auto r = resolved(p)) return *r;
  return p;
}

// Fills `name` only when the map has no usable value for it, so a fallback never
// overrides what the environment already says.
void set_fallback(Environ& env, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  const std::optional<stdfs::path> path = detail::path_value(*value);
  if (!path) return;
  if (!text::trim(detail::env_get(env, name)).empty()) return;
  // Written under the exact name, which env_get looks up first, so a blank key in another letter
  // case cannot hide the new value. Such a key stays in the map until set_env_path or
  // remove_env_key clears it.
  env[std::string(name)] = stdfs::path(*path).make_preferred().string();
}

// Clears the name in every letter case before writing, so a child does not receive both
// "tarnwick_runtime_path" and "TARNWICK_RUNTIME_PATH" with different folders.
void set_env_path(Environ& env, std::string_view name, const stdfs::path& value) {
  detail::remove_env_key(env, name);
  env[std::string(name)] = stdfs::path(value).make_preferred().string();
}

}  // namespace

namespace detail {

std::string env_get(const Environ& env, std::string_view name, std::string_view fallback, Os os) {
  // An exact match wins even with an empty value; the fallback is for a name that is absent.
  if (const auto it = env.find(std::string(name)); it != env.end()) return it->second;
  if (os == Os::Windows) {
    const std::string wanted = text::upper(name);
    for (const auto& [key, value] : env) {
      if (text::upper(key) == wanted) return value;
    }
  }
  return std::string(fallback);
}

stdfs::path program_data_default(Os os) {
  return os == Os::Windows ? stdfs::path("C:\\ProgramData") : stdfs::path("/etc");
}

Json read_json_object(const stdfs::path& path) {
  try {
    const std::string bytes = fs::read_file(path);
    // The file is judged as a whole: one bad byte in one value discards the other settings too,
    // and the caller goes on to its next source.
    if (!is_valid_utf8(bytes)) return Json::object();
    Json doc = json::parse(bytes);
    return doc.is_object() ? doc : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::optional<stdfs::path> path_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // Only a lone "~" or a leading "~/" is expanded; "~name/x" stays literal text. With the home
  // "/h/", the last slash is dropped and "~/rt" becomes "/h" + "/rt".
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    std::string home = user_home();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    trimmed = home + trimmed.substr(1);
  }
  return stdfs::path(trimmed);
}

bool missing_or_empty(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_directory(path, ec)) return true;
  const stdfs::directory_iterator it(path, ec);
  // A folder that cannot be listed counts as present.
  if (ec) return false;
  // An iterator that failed to open also equals the end iterator, so this test means "empty" only
  // after the error check above.
  return it == stdfs::directory_iterator();
}

void remove_env_key(Environ& env, std::string_view name) {
  const std::string wanted = text::upper(name);
  std::erase_if(env, [&](const auto& item) { return text::upper(item.first) == wanted; });
}

}  // namespace detail

stdfs::path service_dir(const stdfs::path& folder, bool create) {
  // An empty path would be the working folder.
  if (folder.empty()) throw ValueError("folder: empty path");
  stdfs::path path = folder / SERVICE_DIRNAME;
  if (!create) return path;
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return path;
  // Never the parent: a deleted project must stay deleted. The leading dot is
  // what hides the folder here.
  if (::mkdir(path.c_str(), 0777) == 0) return path;
  // Saved at once, before another library call can change errno.
  const int err = errno;
  if (err == EEXIST) return path;
  raise_os_error(err, path);
}

stdfs::path machine_config_path(const Environ* environ) {
  Environ own;
  const Environ& env = environment(environ, own);
  // Taken as it stands, without path_value: no trimming, no "~", and a variable that is present
  // but empty suppresses the default.
  const stdfs::path program_data =
      detail::env_get(env, "ProgramData", detail::program_data_default().string());
  return program_data / PRODUCT_DIRNAME / MACHINE_CONFIG_SUBDIR / MACHINE_CONFIG_FILENAME;
}

stdfs::path user_home_dir(const Environ* environ) {
  Environ own;
  const Environ& env = environment(environ, own);
  if (auto home = env_path("TARNWICK_HOME", env)) return *home;
  // A caller's map can move this folder through TARNWICK_HOME alone; a HOME entry in that map has
  // no effect.
  return stdfs::path(user_home()) / SERVICE_DIRNAME;
}

stdfs::path user_models_config_path(const Environ* environ) {
  return user_home_dir(environ) / USER_MODELS_CONFIG_FILENAME;
}

std::optional<stdfs::path> configured_runtime_dir(const Environ* environ) {
  Environ own;
  const Environ& env = environment(environ, own);
  const Json config = detail::read_json_object(machine_config_path(&env));
  if (const auto it = config.find(MACHINE_CONFIG_RUNTIME_KEY); it != config.end()) {
    if (auto path = detail::path_value(*it)) return path;
  }
  return env_path(ENV_RUNTIME, env);
}

std::optional<stdfs::path> configured_models_dir(const Environ* environ) {
  Environ own;
  const Environ& env = environment(environ, own);
  const Json user = detail::read_json_object(user_models_config_path(&env));
  const auto override_it = user.find(USER_OVERRIDE_MACHINE_KEY);
  const bool override_machine = override_it != user.end() && override_it->is_boolean() &&
                                override_it->get<bool>();
  // One file is chosen, the two are not merged. With {"override_machine": true} and no folder in
  // the user file, a machine setting of "/m/cfg" is passed over and the variable decides next.
  const Json config =
      override_machine ? user : detail::read_json_object(machine_config_path(&env));
  if (const auto it = config.find(MACHINE_CONFIG_MODELS_KEY); it != config.end()) {
    if (auto path = detail::path_value(*it)) return path;
  }
  return env_path(ENV_MODELS, env);
}

std::optional<stdfs::path> main_checkout_of(const stdfs::path& app_root) {
  const stdfs::path dot_git = app_root / ".git";
  if (!fs::is_file(dot_git)) return std::nullopt;
  std::string raw;
  try {
    raw = fs::read_file(dot_git);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!is_valid_utf8(raw)) return std::nullopt;
  const std::string content = text::trim(raw);
  if (!content.starts_with("gitdir:")) return std::nullopt;
  stdfs::path git_dir =
      pure_path(text::trim(std::string_view(content).substr(content.find(':') + 1)));
  if (git_dir.is_relative()) git_dir = app_root / git_dir;
  const stdfs::path worktrees = git_dir.parent_path();
  // Two levels above the entry must be ".git": "/w/main/.git/worktrees/wt" leads to "/w/main",
  // while a submodule's "/w/main/.git/modules/y" stops here.
  if (worktrees.filename() != "worktrees" || worktrees.parent_path().filename() != ".git") {
    return std::nullopt;
  }
  stdfs::path main = worktrees.parent_path().parent_path();
  const auto main_abs = resolved(main);
  const auto root_abs = resolved(app_root);
  // The resolved forms serve this comparison only. The result keeps its computed spelling, such as
  // "/w/app/../main", and a checkout that points back at itself gives none.
  if (!main_abs || !root_abs || *main_abs == *root_abs) return std::nullopt;
  return main;
}

stdfs::path shared_checkout_dir(const stdfs::path& app_root, const stdfs::path& rel) {
  stdfs::path own = app_root / rel;
  if (!detail::missing_or_empty(own)) return own;
  // The main checkout's folder is returned without a look at whether it exists. Without a main
  // checkout the install's own path is the answer, even when missing.
  if (auto main = main_checkout_of(app_root)) return *main / rel;
  return own;
}

stdfs::path sources_dir(const stdfs::path& app_root) {
  return shared_checkout_dir(app_root, "src");
}

stdfs::path runtime_dir(const stdfs::path& app_root, const Environ* environ) {
  if (auto configured = configured_runtime_dir(environ)) return *configured;
  return shared_checkout_dir(app_root, "runtime");
}

stdfs::path comfy_dir(const stdfs::path& app_root, const Environ* environ) {
  Environ own;
  const Environ& env = environment(environ, own);
  if (auto comfy = env_path(ENV_COMFY, env)) return made_absolute(*comfy);
  return made_absolute(runtime_dir(app_root, &env) / COMFY_RUNTIME_DIRNAME);
}

bool is_shipped_root(const stdfs::path& app_root, const Environ* environ) {
  if (IN_LAUNCHER) return true;
  Environ own;
  const Environ& env = environment(environ, own);
  return detail::env_get(env, "TARNWICK_BUILD") == "1" ||
         fs::is_file(app_root / "build.marker") || fs::is_file(app_root / "main.pyc");
}

stdfs::path projects_dir(const stdfs::path& app_root, const Environ* environ,
                         std::optional<bool> shipped) {
  Environ own;
  const Environ& env = environment(environ, own);
  if (auto projects = env_path(ENV_PROJECTS, env)) return *projects;
  if (!shipped) shipped = is_shipped_root(app_root, &env);
  return *shipped ? user_home_dir(&env) / "Projects" : app_root / "Projects";
}

ResolvedPaths resolve_paths(const stdfs::path& app_root, const Environ* environ,
                            std::optional<bool> shipped) {
  Environ own;
  const Environ& env = environment(environ, own);
  ResolvedPaths paths;
  paths.runtime = runtime_dir(app_root, &env);
  paths.models = configured_models_dir(&env);
  paths.projects = projects_dir(app_root, &env, shipped);
  return paths;
}

Environ apply_environment(const stdfs::path& app_root, const Environ* environ,
                          const ApplyOptions& options) {
  Environ own;
  // A copy by value, so the edits below reach neither the caller's map nor `own`.
  Environ out = environment(environ, own);
  // The fallbacks go in before resolving, which ranks them as variables: a machine setting of
  // "/r/cfg" still beats a runtime fallback of "/r/fallback".
  set_fallback(out, ENV_RUNTIME, options.runtime_fallback);
  set_fallback(out, ENV_MODELS, options.models_fallback);
  set_fallback(out, ENV_PROJECTS, options.projects_fallback);
  const ResolvedPaths paths = resolve_paths(app_root, &out, options.shipped);
  set_env_path(out, ENV_RUNTIME, paths.runtime);
  set_env_path(out, ENV_PROJECTS, paths.projects);
  if (paths.models) {
    set_env_path(out, ENV_MODELS, *paths.models);
  } else {
    // With no models folder, blank or differently cased leftovers go too, so the child sees the
    // variable as unset.
    detail::remove_env_key(out, ENV_MODELS);
  }
  return out;
}

}  // namespace twk::twk_paths
