// The job dispatch as an extension module. The service may be any Python
// object with the service's methods: each call goes to its method by name,
// with the job's own clip, session and context objects. A parameter map's
// "_edit_lease" may be any object with current() and publishing(); the keys
// the dispatch writes appear in the caller's dict after the call, whether it
// ends well or not. A failure a Python service raises reaches the caller as
// that very exception; the application's JobCancelledError and SupersededEdit
// (the classes of twk_errors, which twk_app offers too) are seen by their kind
// on the way.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "app/errors.hpp"
#include "backend/job_router/job_router.hpp"
#include "core/py.hpp"
#include "job_router_docs.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using twk::Json;
namespace jr = twk::job_router;

namespace {

// A failure a Python service raised, carried through the dispatch as the kind
// it is and raised again as itself.
class PythonOrigin {
 public:
  explicit PythonOrigin(pyb::error_already_set error) : error_(std::move(error)) {}
  virtual ~PythonOrigin() = default;
  void restore() { error_.restore(); }

 private:
  pyb::error_already_set error_;
};

template <class Kind>
class FromPython : public Kind, public PythonOrigin {
 public:
  FromPython(const std::string& text, pyb::error_already_set error)
      : Kind(text), PythonOrigin(std::move(error)) {}
};

pyb::object app_module() { return pyb::module_::import("twk_app"); }

pyb::handle error_class(const char* kind) { return twk::py::error_classes().at(kind); }

void set_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (PythonOrigin& e) {
    e.restore();
  } catch (pyb::error_already_set& e) {
    e.restore();
  } catch (const twk::KeyError& e) {
    twk::py::set_key_error(e);
  } catch (const twk::Error& e) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (nested != nullptr && nested->nested_ptr()) {
      set_error(nested->nested_ptr());
      pyb::raise_from(twk::py::class_of(e), e.what());
    } else {
      twk::py::set_error(twk::py::class_of(e), e.what());
    }
  } catch (const twk::Interrupt& e) {
    PyErr_SetString(PyExc_KeyboardInterrupt, e.reason.c_str());
  } catch (const std::filesystem::filesystem_error& e) {
    twk::py::set_filesystem_error(e);
  } catch (const std::exception& e) {
    twk::py::set_error(PyExc_RuntimeError, e.what());
  }
}

// A failure of a Python service call: a stop or an overtaken edit as its
// kind, anything else as the Python error it is.
[[noreturn]] void rethrow_service_error(pyb::error_already_set& error) {
  const std::string text = pyb::str(error.value());
  if (error.matches(error_class("JobCancelledError"))) {
    throw FromPython<twk::app::JobCancelledError>(text, std::move(error));
  }
  if (error.matches(error_class("SupersededEdit"))) {
    throw FromPython<twk::app::SupersededEdit>(text, std::move(error));
  }
  throw;
}

// The job's objects as the caller gave them.
struct JobObjects {
  pyb::object clip;
  pyb::object session;
  pyb::object ctx;
};

class PythonService : public jr::PipelineService {
 public:
  PythonService(pyb::object service, JobObjects objects)
      : service_(std::move(service)), objects_(std::move(objects)) {}

  Json call(const jr::ServiceCall& call) override {
    pyb::gil_scoped_acquire gil;
    pyb::list args;
    for (const jr::Arg& arg : call.args) args.append(to_python(arg));
    pyb::dict kwargs;
    for (const auto& [name, arg] : call.kwargs) kwargs[pyb::str(name)] = to_python(arg);
    try {
      pyb::object result = service_.attr(call.method.c_str())(*args, **kwargs);
      // Only merge_layers' result is read; the others' may be anything.
      return call.method == "merge_layers" ? twk::py::from_python(result) : Json();
    } catch (pyb::error_already_set& error) {
      rethrow_service_error(error);
    }
  }

 private:
  pyb::object to_python(const jr::Arg& arg) const {
    if (const Json* value = std::get_if<Json>(&arg)) return twk::py::to_python(*value);
    if (std::holds_alternative<twk::clip_status::ClipEntry*>(arg)) return objects_.clip;
    if (const auto* session = std::get_if<twk::seg_session::SegSession*>(&arg)) {
      return *session != nullptr ? objects_.session : pyb::none();
    }
    return std::get<twk::app::progress_context::ProgressContext*>(arg) != nullptr ? objects_.ctx : pyb::none();
  }

  pyb::object service_;
  JobObjects objects_;
};

// An edit lease of the application's own edit history.
class PythonLease : public twk::app::edit_history::EditLease {
 public:
  explicit PythonLease(const pyb::object& lease)
      : EditLease(pyb::str(pyb::getattr(lease, "target", pyb::str("")))), lease_(twk::py::hold(lease)) {}

  bool current() const override {
    pyb::gil_scoped_acquire gil;
    try {
      return pyb::bool_(lease_->attr("current")()).cast<bool>();
    } catch (pyb::error_already_set& error) {
      rethrow_service_error(error);
    }
  }

  void publish(const std::function<void()>& body) override {
    pyb::gil_scoped_acquire gil;
    pyb::object guard;
    try {
      guard = lease_->attr("publishing")();
      guard.attr("__enter__")();
    } catch (pyb::error_already_set& error) {
      rethrow_service_error(error);
    }
    std::exception_ptr failure;
    {
      pyb::gil_scoped_release released;
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    try {
      guard.attr("__exit__")(pyb::none(), pyb::none(), pyb::none());
    } catch (pyb::error_already_set& error) {
      if (!failure) rethrow_service_error(error);
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::shared_ptr<pyb::object> lease_;
};

jr::JobTypeValue job_type_of(const pyb::object& job_type) {
  if (pyb::isinstance<pyb::str>(job_type)) return job_type.cast<std::string>();
  if (pyb::isinstance(job_type, app_module().attr("JobType"))) return job_type.cast<twk::app::job_queue::JobType>();
  throw twk::TypeError("job_type must be a JobType member or a member's value, not " +
                       twk::py::type_name(job_type));
}

// The parameter map without its lease, and the lease.
jr::JobParams job_params(const pyb::dict& params) {
  jr::JobParams out;
  twk::json::ObjectBuilder values;
  for (const auto& [key, value] : params) {
    const std::string name = twk::py::key_text(key);
    if (name == "_edit_lease") {
      if (!value.is_none()) out.edit_lease = std::make_shared<PythonLease>(pyb::reinterpret_borrow<pyb::object>(value));
      continue;
    }
    values.put(name, twk::py::from_python(value));
  }
  out.values = values.take();
  return out;
}

void run_pipeline_job(const pyb::object& service, const pyb::object& job_type, const pyb::object& clip,
                      const pyb::object& session, const pyb::dict& params, const pyb::object& ctx) {
  jr::JobTypeValue type = job_type_of(job_type);
  auto& entry = clip.cast<twk::clip_status::ClipEntry&>();
  auto* seg = session.is_none() ? nullptr : session.cast<twk::seg_session::SegSession*>();
  auto* progress = ctx.is_none() ? nullptr : ctx.cast<twk::app::progress_context::ProgressContext*>();
  jr::JobParams job = job_params(params);
  PythonService adapter(service, {clip, session, ctx});
  std::exception_ptr failure;
  {
    pyb::gil_scoped_release released;
    try {
      jr::run_pipeline_job(adapter,
                           {.job_type = std::move(type), .clip = entry, .session = seg, .params = job, .ctx = progress});
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const std::string_view key : {jr::EDIT_SUPERSEDED, jr::TRACK_ROLLED_BACK}) {
    const auto it = job.values.find(std::string(key));
    if (it != job.values.end() && *it == true) params[pyb::str(std::string(key))] = true;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

PYBIND11_MODULE(job_router, m) {
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m, {"twk_errors", "engine_link"});
  pyb::register_local_exception_translator([](std::exception_ptr failure) {
    if (failure) set_error(failure);
  });
  m.doc() = "Tarnwick job dispatch: one GPU job of a routed type run on the pipeline service, inside a "
            "snapshot of the earlier output it may rewrite.";
  pyb::module_::import("twk_app");
  pyb::module_::import("clip_status");
  pyb::module_::import("seg_session");

  m.attr("TRACK_ROLLED_BACK") = std::string(jr::TRACK_ROLLED_BACK);
  m.attr("EDIT_SUPERSEDED") = std::string(jr::EDIT_SUPERSEDED);
  pyb::tuple void_keys(jr::detail::VOID_KEYS.size());
  for (std::size_t i = 0; i < jr::detail::VOID_KEYS.size(); ++i) {
    void_keys[i] = pyb::str(std::string(jr::detail::VOID_KEYS[i]));
  }
  m.attr("_VOID_KEYS") = void_keys;

  m.def("run_pipeline_job", &run_pipeline_job, "service"_a, pyb::kw_only(), "job_type"_a, "clip"_a, "session"_a,
        "params"_a, "ctx"_a, docs("run_pipeline_job"));
  m.def(
      "_count_frames",
      [](const pyb::object& frames_dir) {
        return jr::detail::_count_frames(twk::py::fs_path(frames_dir, "frames_dir"));
      },
      "frames_dir"_a, docs("_count_frames"));
  m.def(
      "_with_soft_rollback",
      [](const twk::clip_status::ClipEntry& clip, const twk::seg_session::SegSession* session, const pyb::object& rels,
         const pyb::object& folders) {
        const auto [kept, rolled_back] = jr::detail::_with_soft_rollback(
            clip, session, twk::py::fs_path_list(rels, "rels"),
            folders.is_none() ? std::nullopt : std::optional(twk::py::fs_path_list(folders, "folders")));
        return pyb::make_tuple(twk::py::fs_text_list(kept),
                               rolled_back ? pyb::object(twk::py::fs_text_list(*rolled_back)) : pyb::none());
      },
      "clip"_a, "session"_a, "rels"_a, "folders"_a, docs("_with_soft_rollback"));
}
