// The engine link as an extension module. Callbacks given from Python run on the
// thread that called request, with the GIL held; every wait releases it.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/log.hpp"
#include "core/py.hpp"
#include "engine_link_docs.hpp"

namespace pyb = pybind11;
using twk::Json;
using twk::engine_link::EngineLink;
using twk::engine_link::EngineLinkConfig;
using twk::engine_link::RequestOptions;

// Exposes EngineLink to Python as a thin layer that converts the arguments, lets go of the GIL and
// calls the C++ method of the same name. Methods that take only plain values release the GIL
// through a call guard, which acts once the arguments are converted. request and
// leave_first_request release it by hand instead, because they first have to handle Python
// objects. The plain queries env and has_live_child keep it throughout.
PYBIND11_MODULE(engine_link, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m);
  twk::py::make_error_class(m, "ServerError", PyExc_RuntimeError, docs("ServerError"));
  m.doc() = "Tarnwick engine link: runs an engine host as a child process and talks to it.";

  pyb::class_<EngineLink> link(m, "EngineLink", docs("EngineLink"));
  // A copy made when the module is loaded: assigning to it from Python does not change the timeout
  // that request falls back on.
  link.attr("DEFAULT_TIMEOUT") = EngineLink::DEFAULT_TIMEOUT;
  // Every argument is keyword-only. python_exe may be None but has no default, so a caller has to
  // pass it; an extra_env of None becomes an empty map in the config.
  link.def(pyb::init([](std::string env, const pyb::object& python_exe,
                        const pyb::object& server_script, const pyb::object& repo_root,
                        double startup_timeout,
                        std::optional<std::map<std::string, std::string>> extra_env,
                        std::string display_name) {
             return std::make_unique<EngineLink>(EngineLinkConfig{
                 .env = std::move(env),
                 .python_exe = twk::py::optional_fs_path(python_exe, "python_exe"),
                 .server_script = twk::py::fs_path(server_script, "server_script"),
                 .repo_root = twk::py::fs_path(repo_root, "repo_root"),
                 .startup_timeout = startup_timeout,
                 .extra_env = extra_env.value_or(std::map<std::string, std::string>{}),
                 .display_name = std::move(display_name)});
           }),
           pyb::kw_only(), pyb::arg("env"), pyb::arg("python_exe").none(true),
           pyb::arg("server_script"), pyb::arg("repo_root"), pyb::arg("startup_timeout") = 60.0,
           pyb::arg("extra_env") = pyb::none(), pyb::arg("display_name") = "")
      .def_property_readonly("env", &EngineLink::env)
      .def("has_live_child", &EngineLink::has_live_child, docs("EngineLink.has_live_child"))
      .def(
          "request",
          [](EngineLink& self, std::string_view command, const Json& params,
             const pyb::object& on_progress, const pyb::object& on_stage,
             const pyb::object& on_artifact, std::optional<double> timeout,
             const pyb::object& on_shortage) {
            // Built while the GIL is still held, since wrapping the callbacks touches Python
            // objects. Being declared before the release, it is also destroyed after the GIL has
            // been taken back, when references to Python objects may be dropped.
            const RequestOptions options{
                .on_progress = twk::py::callback<long long, long long, const std::string&>(on_progress),
                .on_stage = twk::py::callback<const std::string&>(on_stage),
                .on_artifact = twk::py::callback<const Json&>(on_artifact),
                .timeout = timeout,
                .on_shortage = twk::py::callback<const Json&>(on_shortage)};
            // The result is a C++ value until this guard has ended, so its conversion to a Python
            // object happens with the GIL held again.
            pyb::gil_scoped_release released;
            return self.request(command, params, options);
          },
          pyb::arg("command"), pyb::arg("params") = pyb::none(), pyb::kw_only(),
          pyb::arg("on_progress") = pyb::none(), pyb::arg("on_stage") = pyb::none(),
          pyb::arg("on_artifact") = pyb::none(), pyb::arg("timeout") = pyb::none(),
          pyb::arg("on_shortage") = pyb::none(), docs("EngineLink.request"))
      .def("close", &EngineLink::close, pyb::arg("timeout") = 5.0,
           pyb::call_guard<pyb::gil_scoped_release>(), docs("EngineLink.close"))
      .def(
          "abort", [](EngineLink& self, std::string_view reason) { self.abort(reason); },
          pyb::kw_only(), pyb::arg("reason") = "cancelled",
          pyb::call_guard<pyb::gil_scoped_release>(), docs("EngineLink.abort"))
      .def(
          "try_unload",
          [](EngineLink& self, double lock_timeout, double request_timeout) {
            // The call guard has already released the GIL here, so this body may wait but must not
            // touch a Python object.
            return self.try_unload({.lock_timeout = lock_timeout, .request_timeout = request_timeout});
          },
          pyb::kw_only(), pyb::arg("lock_timeout") = 0.25, pyb::arg("request_timeout") = 60.0,
          pyb::call_guard<pyb::gil_scoped_release>(), docs("EngineLink.try_unload"))
      .def("request_in_flight", &EngineLink::request_in_flight, pyb::kw_only(),
           pyb::arg("lock_timeout") = 0.25, pyb::call_guard<pyb::gil_scoped_release>(),
           docs("EngineLink.request_in_flight"))
      .def(
          "leave_first_request",
          [](EngineLink& self, const pyb::object& payload) -> std::optional<std::string> {
            Json value;
            try {
              // Needs the GIL, which is why this method has no call guard.
              value = twk::py::from_python(payload);
            } catch (const twk::TypeError& e) {
              // A payload that cannot be converted ends like a note that cannot be written: a
              // debug line and None instead of an exception.
              twk::log::get("backend.engine_host.engine_link")
                  ->debug("{}: the first request was not left for the child\n{}", self.label(),
                          e.what());
              return std::nullopt;
            }
            // The payload is a C++ value by now, so writing the file needs no GIL.
            pyb::gil_scoped_release released;
            return self.leave_first_request(value);
          },
          pyb::arg("payload"), docs("EngineLink.leave_first_request"));
}
