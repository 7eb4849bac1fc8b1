// The install path contract as an extension module, so the application, the farm
// plugin and Nuke reach the same folders as the launcher.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "core/py.hpp"
#include "launcher/twk_paths.hpp"
#include "twk_paths_docs.hpp"

namespace pyb = pybind11;
namespace tp = twk::twk_paths;

namespace {

using OptEnviron = std::optional<tp::Environ>;

const tp::Environ* ptr(const OptEnviron& environ) { return environ ? &*environ : nullptr; }

}  // namespace

PYBIND11_MODULE(twk_paths, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  m.doc() = "Tarnwick install path contract: runtime, models, projects and service folders.";

  m.attr("PRODUCT_DIRNAME") = tp::PRODUCT_DIRNAME;
  m.attr("LAUNCHER_EXE") = tp::LAUNCHER_EXE;
  m.attr("PROJECT_FILE_TYPE") = tp::PROJECT_FILE_TYPE;
  m.attr("SERVICE_DIRNAME") = tp::SERVICE_DIRNAME;
  m.attr("MACHINE_CONFIG_SUBDIR") = tp::MACHINE_CONFIG_SUBDIR;
  m.attr("MACHINE_CONFIG_FILENAME") = tp::MACHINE_CONFIG_FILENAME;
  m.attr("MACHINE_CONFIG_RUNTIME_KEY") = tp::MACHINE_CONFIG_RUNTIME_KEY;
  m.attr("MACHINE_CONFIG_MODELS_KEY") = tp::MACHINE_CONFIG_MODELS_KEY;
  m.attr("USER_MODELS_CONFIG_FILENAME") = tp::USER_MODELS_CONFIG_FILENAME;
  m.attr("USER_OVERRIDE_MACHINE_KEY") = tp::USER_OVERRIDE_MACHINE_KEY;
  m.attr("ENV_RUNTIME") = tp::ENV_RUNTIME;
  m.attr("ENV_MODELS") = tp::ENV_MODELS;
  m.attr("ENV_PROJECTS") = tp::ENV_PROJECTS;
  m.attr("ENV_MODELS_MIRROR") = tp::ENV_MODELS_MIRROR;
  m.attr("ENV_COMFY") = tp::ENV_COMFY;
  m.attr("COMFY_RUNTIME_DIRNAME") = tp::COMFY_RUNTIME_DIRNAME;
  m.attr("COMFY_SETUP_HINT") = tp::COMFY_SETUP_HINT;
  pyb::tuple shared(tp::WORKTREE_SHARED_DIRS.size());
  for (std::size_t i = 0; i < tp::WORKTREE_SHARED_DIRS.size(); ++i) {
    shared[i] = pyb::str(std::string(tp::WORKTREE_SHARED_DIRS[i]));
  }
  m.attr("WORKTREE_SHARED_DIRS") = shared;

  pyb::class_<tp::ResolvedPaths>(m, "ResolvedPaths", docs("ResolvedPaths"))
      .def_readonly("runtime", &tp::ResolvedPaths::runtime)
      .def_readonly("models", &tp::ResolvedPaths::models)
      .def_readonly("projects", &tp::ResolvedPaths::projects)
      .def("__repr__", [](pyb::object self) {
        return pyb::str("ResolvedPaths(runtime={!r}, models={!r}, projects={!r})")
            .format(self.attr("runtime"), self.attr("models"), self.attr("projects"));
      });

  const auto environ_arg = pyb::arg("environ") = pyb::none();
  const auto shipped_arg = pyb::arg("shipped") = pyb::none();

  m.def("service_dir", &tp::service_dir, pyb::arg("folder"), pyb::arg("create") = true,
        docs("service_dir"));
  m.def(
      "machine_config_path", [](const OptEnviron& e) { return tp::machine_config_path(ptr(e)); },
      environ_arg, docs("machine_config_path"));
  m.def(
      "user_home_dir", [](const OptEnviron& e) { return tp::user_home_dir(ptr(e)); }, environ_arg,
      docs("user_home_dir"));
  m.def(
      "user_models_config_path",
      [](const OptEnviron& e) { return tp::user_models_config_path(ptr(e)); }, environ_arg,
      docs("user_models_config_path"));
  m.def(
      "configured_runtime_dir",
      [](const OptEnviron& e) { return tp::configured_runtime_dir(ptr(e)); }, environ_arg,
      docs("configured_runtime_dir"));
  m.def(
      "configured_models_dir",
      [](const OptEnviron& e) { return tp::configured_models_dir(ptr(e)); }, environ_arg,
      docs("configured_models_dir"));
  m.def("main_checkout_of", &tp::main_checkout_of, pyb::arg("app_root"), docs("main_checkout_of"));
  m.def("shared_checkout_dir", &tp::shared_checkout_dir, pyb::arg("app_root"), pyb::arg("rel"),
        docs("shared_checkout_dir"));
  m.def("sources_dir", &tp::sources_dir, pyb::arg("app_root"), docs("sources_dir"));
  m.def(
      "runtime_dir",
      [](const tp::stdfs::path& root, const OptEnviron& e) {
        return tp::runtime_dir(root, ptr(e));
      },
      pyb::arg("app_root"), environ_arg, docs("runtime_dir"));
  m.def(
      "comfy_dir",
      [](const tp::stdfs::path& root, const OptEnviron& e) { return tp::comfy_dir(root, ptr(e)); },
      pyb::arg("app_root"), environ_arg, docs("comfy_dir"));
  m.def(
      "is_shipped_root",
      [](const tp::stdfs::path& root, const OptEnviron& e) {
        return tp::is_shipped_root(root, ptr(e));
      },
      pyb::arg("app_root"), environ_arg, docs("is_shipped_root"));
  m.def(
      "projects_dir",
      [](const tp::stdfs::path& root, const OptEnviron& e, std::optional<bool> shipped) {
        return tp::projects_dir(root, ptr(e), shipped);
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, docs("projects_dir"));
  m.def(
      "resolve_paths",
      [](const tp::stdfs::path& root, const OptEnviron& e, std::optional<bool> shipped) {
        return tp::resolve_paths(root, ptr(e), shipped);
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, docs("resolve_paths"));
  m.def(
      "apply_environment",
      [](const tp::stdfs::path& root, const OptEnviron& e, std::optional<bool> shipped,
         std::optional<std::string> runtime_fallback, std::optional<std::string> models_fallback,
         std::optional<std::string> projects_fallback) {
        return tp::apply_environment(root, ptr(e),
                                     {.shipped = shipped,
                                      .runtime_fallback = std::move(runtime_fallback),
                                      .models_fallback = std::move(models_fallback),
                                      .projects_fallback = std::move(projects_fallback)});
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, pyb::arg("runtime_fallback") = pyb::none(),
      pyb::arg("models_fallback") = pyb::none(), pyb::arg("projects_fallback") = pyb::none(),
      docs("apply_environment"));
}
