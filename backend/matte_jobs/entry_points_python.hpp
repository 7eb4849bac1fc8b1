#pragma once
// The matting entry points as methods of an extension module's class, one
// binder for both modules that offer them (matte_jobs' MattingPipelinesMixin,
// twk_app's VorlaneService): the clip and session by position or name, every
// option by name only, read by the options' own tables, so the defaults and
// the refusals are the structs' in both.

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/py.hpp"
#include "core/py_docs.hpp"

namespace twk::matte_jobs::python {

// Binds run_mematte, run_per_object_edge_light and run_per_object_mematte on
// `cls`, documented as `doc_class`'s methods; the runs release the GIL.
template <class Self, class Class>
void bind_matting_entry_points(Class& cls, const py::Docs& docs, std::string_view doc_class) {
  namespace pyb = pybind11;
  using namespace pybind11::literals;
  using clip_status::ClipEntry;
  const auto doc = [&](std::string_view method) { return docs(std::string(doc_class) + "." + std::string(method)); };
  cls.def(
      "run_mematte",
      [](Self& self, ClipEntry& clip, ProgressContext* ctx, const pyb::kwargs& kwargs) {
        MEMatteRunOptions options = MEMatteRunOptions::from_call(py::keyword_values(kwargs));
        options.ctx = ctx;
        pyb::gil_scoped_release released;
        self.run_mematte(clip, options);
      },
      "clip"_a, pyb::kw_only(), "ctx"_a = pyb::none(), doc("run_mematte"));
  cls.def(
      "run_per_object_edge_light",
      [](Self& self, ClipEntry& clip, SegSession& session, ProgressContext* ctx, const pyb::kwargs& kwargs) {
        EdgeLightRunOptions options = EdgeLightRunOptions::from_call(py::keyword_values(kwargs));
        options.ctx = ctx;
        pyb::gil_scoped_release released;
        return self.run_per_object_edge_light(clip, session, options);
      },
      "clip"_a, "session"_a, pyb::kw_only(), "ctx"_a = pyb::none(), doc("run_per_object_edge_light"));
  cls.def(
      "run_per_object_mematte",
      [](Self& self, ClipEntry& clip, SegSession& session, ProgressContext* ctx, const pyb::kwargs& kwargs) {
        PerObjectMEMatteOptions options = PerObjectMEMatteOptions::from_call(py::keyword_values(kwargs));
        options.ctx = ctx;
        pyb::gil_scoped_release released;
        return self.run_per_object_mematte(clip, session, options);
      },
      "clip"_a, "session"_a, pyb::kw_only(), "ctx"_a = pyb::none(), doc("run_per_object_mematte"));
}

}  // namespace twk::matte_jobs::python
