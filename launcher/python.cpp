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

using twk::py::fs_path;
using twk::py::fs_text;

// An environment as os.environ holds one: any mapping of names to values, each
// the bytes the system keeps, given as str (through the file-system encoding)
// or bytes; none for None.
class OptEnviron {
 public:
  // None leaves environ_ empty, so get() returns null and the contract reads the process
  // environment. An empty mapping is different: it gives a present map with no names, and a lookup
  // in it falls to its default instead of the process's value.
  explicit OptEnviron(const pyb::object& mapping) {
    if (mapping.is_none()) return;
    if (!pyb::hasattr(mapping, "items")) {
      throw twk::TypeError("environ must be a mapping or None, not " + twk::py::type_name(mapping));
    }
    // The map is made before the loop, so that {} still ends as a present, empty environment and
    // not as none.
    environ_.emplace();
    for (const pyb::handle item : mapping.attr("items")()) {
      const pyb::object name = item[pyb::int_(0)];
      const pyb::object value = item[pyb::int_(1)];
      // Names that differ in Python, such as 'A' and b'A', become the same bytes here; the
      // assignment below then keeps the value that items() yields last.
      const std::string key = fs_path(name, "environ").native();
      (*environ_)[key] = fs_path(value, "environ[" + twk::py::repr_text(name) + "]").native();
    }
  }
  // The pointer reaches into this object and dies with it. The bindings build the OptEnviron
  // inside the call expression, where the temporary lives until the whole expression, and so the
  // contract's work, is finished.
  const tp::Environ* get() const { return environ_ ? &*environ_ : nullptr; }

 private:
  std::optional<tp::Environ> environ_;
};

// Names and values go through fs_text because an environment may hold bytes that are not UTF-8,
// and pybind11's own conversion of std::string to str throws on those.
pyb::dict environ_dict(const tp::Environ& env) {
  pyb::dict out;
  for (const auto& [name, value] : env) out[fs_text(name)] = fs_text(value);
  return out;
}

// None becomes no fallback at all. A blank value needs no check here, since set_fallback in the
// contract ignores it.
std::optional<std::string> fallback_of(const pyb::object& value, std::string_view name) {
  const auto path = twk::py::optional_fs_path(value, name);
  return path ? std::optional(path->native()) : std::nullopt;
}

// A folder of the install at `app_root`, as the environment resolves it.
template <class Answer>
auto of_install(Answer (*query)(const tp::stdfs::path&, const tp::Environ*)) {
  // The lambda holds a copy of the function pointer, so it stays valid after of_install returns.
  // Answer is deduced, which lets one helper serve runtime_dir, with a path, and is_shipped_root,
  // with a bool. A function with a further parameter, such as projects_dir, does not match and
  // needs its own lambda.
  return [query](const pyb::object& app_root, const pyb::object& env) {
    return query(fs_path(app_root, "app_root"), OptEnviron(env).get());
  };
}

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

  // The class is registered ahead of resolve_paths, whose generated signature can then show the
  // Python type name. No constructor is bound and the fields are read-only, so Python gets these
  // objects from resolve_paths and cannot assign to their fields.
  pyb::class_<tp::ResolvedPaths>(m, "ResolvedPaths", docs("ResolvedPaths"))
      .def_readonly("runtime", &tp::ResolvedPaths::runtime)
      .def_readonly("models", &tp::ResolvedPaths::models)
      .def_readonly("projects", &tp::ResolvedPaths::projects)
      .def("__repr__", [](pyb::object self) {
        // The format runs on the Python attributes, so the text shows what a caller would see:
        // models=None when no models folder is configured.
        return pyb::str("ResolvedPaths(runtime={!r}, models={!r}, projects={!r})")
            .format(self.attr("runtime"), self.attr("models"), self.attr("projects"));
      });

  const auto environ_arg = pyb::arg("environ") = pyb::none();
  const auto shipped_arg = pyb::arg("shipped") = pyb::none();

  m.def(
      "service_dir",
      [](const pyb::object& folder, bool create) {
        return tp::service_dir(fs_path(folder, "folder"), create);
      },
      pyb::arg("folder"), pyb::arg("create") = true, docs("service_dir"));
  m.def(
      "machine_config_path",
      [](const pyb::object& e) { return tp::machine_config_path(OptEnviron(e).get()); },
      environ_arg, docs("machine_config_path"));
  m.def(
      "user_home_dir", [](const pyb::object& e) { return tp::user_home_dir(OptEnviron(e).get()); },
      environ_arg, docs("user_home_dir"));
  m.def(
      "user_models_config_path",
      [](const pyb::object& e) { return tp::user_models_config_path(OptEnviron(e).get()); },
      environ_arg, docs("user_models_config_path"));
  m.def(
      "configured_runtime_dir",
      [](const pyb::object& e) { return tp::configured_runtime_dir(OptEnviron(e).get()); },
      environ_arg, docs("configured_runtime_dir"));
  m.def(
      "configured_models_dir",
      [](const pyb::object& e) { return tp::configured_models_dir(OptEnviron(e).get()); },
      environ_arg, docs("configured_models_dir"));
  m.def(
      "main_checkout_of",
      [](const pyb::object& app_root) {
        return tp::main_checkout_of(fs_path(app_root, "app_root"));
      },
      pyb::arg("app_root"), docs("main_checkout_of"));
  m.def(
      "shared_checkout_dir",
      [](const pyb::object& app_root, const pyb::object& rel) {
        return tp::shared_checkout_dir(fs_path(app_root, "app_root"), fs_path(rel, "rel"));
      },
      pyb::arg("app_root"), pyb::arg("rel"), docs("shared_checkout_dir"));
  m.def(
      "sources_dir",
      [](const pyb::object& app_root) { return tp::sources_dir(fs_path(app_root, "app_root")); },
      pyb::arg("app_root"), docs("sources_dir"));
  m.def("runtime_dir", of_install(&tp::runtime_dir), pyb::arg("app_root"), environ_arg,
        docs("runtime_dir"));
  m.def("comfy_dir", of_install(&tp::comfy_dir), pyb::arg("app_root"), environ_arg,
        docs("comfy_dir"));
  m.def("is_shipped_root", of_install(&tp::is_shipped_root), pyb::arg("app_root"), environ_arg,
        docs("is_shipped_root"));
  // A std::optional<bool> keeps None apart from False: None lets is_shipped_root decide, while
  // False asks for the folder in the install even where a marker is present. Neither matters once
  // the projects variable is set.
  m.def(
      "projects_dir",
      [](const pyb::object& app_root, const pyb::object& e, std::optional<bool> shipped) {
        return tp::projects_dir(fs_path(app_root, "app_root"), OptEnviron(e).get(), shipped);
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, docs("projects_dir"));
  m.def(
      "resolve_paths",
      [](const pyb::object& app_root, const pyb::object& e, std::optional<bool> shipped) {
        return tp::resolve_paths(fs_path(app_root, "app_root"), OptEnviron(e).get(), shipped);
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, docs("resolve_paths"));
  // The result is a new dict meant to stand in for the old environment, not to be merged into it.
  // The contract may have removed the models variable, and an update() of the old mapping would
  // leave the stale entry there.
  m.def(
      "apply_environment",
      [](const pyb::object& app_root, const pyb::object& e, std::optional<bool> shipped,
         const pyb::object& runtime_fallback, const pyb::object& models_fallback,
         const pyb::object& projects_fallback) {
        return environ_dict(tp::apply_environment(
            fs_path(app_root, "app_root"), OptEnviron(e).get(),
            {.shipped = shipped,
             .runtime_fallback = fallback_of(runtime_fallback, "runtime_fallback"),
             .models_fallback = fallback_of(models_fallback, "models_fallback"),
             .projects_fallback = fallback_of(projects_fallback, "projects_fallback")}));
      },
      pyb::arg("app_root"), environ_arg, shipped_arg, pyb::arg("runtime_fallback") = pyb::none(),
      pyb::arg("models_fallback") = pyb::none(), pyb::arg("projects_fallback") = pyb::none(),
      docs("apply_environment"));
}
