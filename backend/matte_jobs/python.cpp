// The matting pipelines' planning as the extension module `matte_jobs`: the
// public names, the job methods' host, and for the application's tests the run
// request, the Edge Light hashes and the pass marks under their own names.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/py.hpp"
#include "matte_jobs_docs.hpp"

namespace pyb = pybind11;
namespace mj = twk::matte_jobs;
using namespace pybind11::literals;
using twk::Json;

namespace {

// A hash parameter as JSON; a value JSON cannot hold stands as its text (a path
// as its path text), as the application's writer gives it.
Json hash_value(pyb::handle value) {
  if (pyb::isinstance<pyb::dict>(value)) {
    Json map = Json::object();
    for (const auto& [key, item] : pyb::reinterpret_borrow<pyb::dict>(value)) {
      map[twk::py::key_text(key)] = hash_value(item);
    }
    return map;
  }
  if (pyb::isinstance<pyb::list>(value) || pyb::isinstance<pyb::tuple>(value)) {
    Json list = Json::array();
    for (const pyb::handle item : value) list.push_back(hash_value(item));
    return list;
  }
  const bool plain = value.is_none() || pyb::isinstance<pyb::bool_>(value) ||
                     pyb::isinstance<pyb::int_>(value) || pyb::isinstance<pyb::float_>(value) ||
                     pyb::isinstance<pyb::str>(value);
  return plain ? twk::py::from_python(value) : Json(pyb::str(value).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(matte_jobs, m) {
  twk::py::bind_errors(m);
  const twk::py::Docs docs = header_docs();
  m.doc() = "The matting pipelines' planning functions and their host.";

  m.attr("BASE_DIR") = mj::base_dir().string();

  pyb::class_<mj::MaskSummary>(m, "MaskSummary", docs("MaskSummary"))
      .def(pyb::init([](const std::vector<bool>& nonempty, const std::map<long long, mj::Box>& boxes) {
             return mj::MaskSummary(nonempty, boxes);
           }),
           "nonempty"_a, "boxes"_a, docs("MaskSummary.MaskSummary"))
      .def_static("of", &mj::MaskSummary::of, "answers"_a, docs("MaskSummary.of"))
      .def_property_readonly("nonempty", &mj::MaskSummary::nonempty, docs("MaskSummary.nonempty"))
      .def_property_readonly("boxes", &mj::MaskSummary::boxes, docs("MaskSummary.boxes"))
      .def_property_readonly("empty", &mj::MaskSummary::empty, docs("MaskSummary.empty"))
      .def("__len__", &mj::MaskSummary::size)
      .def("sliced", &mj::MaskSummary::sliced, "positions"_a, docs("MaskSummary.sliced"));

  m.def("mask_coverage_range", &mj::mask_coverage_range, "layer_masks"_a,
        docs("mask_coverage_range"));
  m.def("beyond_coverage", &mj::beyond_coverage, "summary"_a, "names"_a, docs("beyond_coverage"));

  m.def(
      "_edge_light_params_hash",
      [](const pyb::kwargs& params) { return mj::detail::_edge_light_params_hash(hash_value(params)); },
      docs("_edge_light_params_hash"));
  m.def(
      "_edge_light_settings_hash",
      [](const pyb::dict& hash_params) {
        return mj::detail::_edge_light_settings_hash(hash_value(hash_params));
      },
      "hash_params"_a, docs("_edge_light_settings_hash"));

  using mj::detail::PassMarks;
  pyb::class_<PassMarks>(m, "_PassMarks", docs("PassMarks"))
      .def(pyb::init<mj::ProgressContext&, const Json&, const Json&>(), "ctx"_a, "layer_id"_a,
           "indices"_a, pyb::keep_alive<1, 2>(), docs("PassMarks.PassMarks"))
      .def("_index", &PassMarks::_index, "position"_a, docs("PassMarks._index"))
      .def("reached", &PassMarks::reached, "done"_a, docs("PassMarks.reached"))
      .def("stage", &PassMarks::stage, "done"_a, "total"_a, docs("PassMarks.stage"))
      .def("span", &PassMarks::span, docs("PassMarks.span"))
      .def("piece", &PassMarks::piece, "data"_a, docs("PassMarks.piece"))
      .def("end", &PassMarks::end, docs("PassMarks.end"))
      .def_property_readonly("_done", &PassMarks::_done, docs("PassMarks._done"))
      .def_property_readonly("_lit", &PassMarks::_lit, docs("PassMarks._lit"));

  pyb::class_<mj::MattingPipelinesHost>(m, "MattingPipelinesHost", docs("MattingPipelinesHost"));
  pyb::class_<mj::MattingPipelinesMixin>(m, "MattingPipelinesMixin", docs("MattingPipelinesMixin"))
      .def(pyb::init<mj::MattingPipelinesHost&>(), "service"_a, pyb::keep_alive<1, 2>(),
           docs("MattingPipelinesMixin.MattingPipelinesMixin"));
}
