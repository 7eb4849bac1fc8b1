// A layer's outputs and their guarded deletes as the extension module
// `layer_results`. Layers cross as their dict form (or any object with
// `to_dict`), jobs as dicts with "label", "clip_name" and "stores".

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/layer_results/layer_results.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/fs.hpp"
#include "core/py.hpp"
#include "layer_results_docs.hpp"

namespace pyb = pybind11;
namespace lr = twk::layer_results;
using namespace pybind11::literals;
using twk::Json;
using twk::app::deletion::RunningJob;

namespace {

using twk::py::fs_path;

// Gives a C++ copy of the layer, or nothing for None. Because the copy no longer depends on the
// Python object, callers may use it after releasing the interpreter lock.
std::optional<twk::seg_session::Layer> layer_of(const pyb::object& layer) {
  if (layer.is_none()) return std::nullopt;
  // An object that offers to_dict is asked for its dict form; anything else is taken to be that
  // form already.
  const pyb::object dict = pyb::hasattr(layer, "to_dict") ? layer.attr("to_dict")() : layer;
  return twk::seg_session::Layer::from_dict(twk::py::from_python(dict));
}

// A text is iterable letter by letter: where a list belongs it is refused,
// naming the argument, before any letter is taken as an entry.
void refuse_text(const pyb::iterable& items, const char* argument) {
  // bytes are refused along with str, since iterating them would give single numbers, which would
  // then pass as uids.
  if (pyb::isinstance<pyb::str>(items) || pyb::isinstance<pyb::bytes>(items)) {
    throw pyb::type_error(std::string(argument) + " must be a list, not " +
                          std::string(pyb::str(pyb::type::of(items).attr("__name__"))));
  }
}

// Absent entries are dropped; the rest are taken as their text.
std::vector<std::string> uids_of(const pyb::iterable& live_uids) {
  refuse_text(live_uids, "live_uids");
  std::vector<std::string> out;
  for (const pyb::handle uid : live_uids) {
    // None is skipped before the conversion, because str(None) would otherwise add the uid "None".
    // Other values go through str(), so the number 7 becomes "7".
    if (!uid.is_none()) out.push_back(twk::py::text_arg(pyb::str(uid), "live_uids"));
  }
  return out;
}

// Turns each job dict into a RunningJob. A missing label or clip_name becomes empty text and
// missing stores an empty list, so a partial dict is still accepted as a job.
std::vector<RunningJob> jobs_of(const pyb::iterable& jobs) {
  refuse_text(jobs, "jobs");
  std::vector<RunningJob> out;
  for (const pyb::handle job : jobs) {
    const Json j = twk::py::from_python(job);
    RunningJob running{
        twk::json::get_str(j, "label", ""), twk::json::get_str(j, "clip_name", ""), {}};
    if (const Json* stores = twk::json::find(j, "stores")) {
      for (const Json& store : *stores) running.stores.push_back(store.get<std::string>());
    }
    out.push_back(std::move(running));
  }
  return out;
}

// What the deletes take besides the clip root and the target.
struct Call {
  // The members are initialised in this order, whatever the constructor writes: uids, jobs, then
  // layer. `options` is filled last, because it points into `layer`.
  std::vector<std::string> uids;
  std::vector<RunningJob> jobs;
  std::optional<twk::seg_session::Layer> layer;
  lr::DeleteOptions options;

  // Does all conversion from Python up front, so it must run while the interpreter lock is held.
  // Afterwards the deletes need only the C++ values kept here.
  Call(const pyb::iterable& live_uids, const pyb::iterable& running, const pyb::object& layer_obj,
       const pyb::object& trash_root, const std::optional<std::string>& clip_name)
      : uids(uids_of(live_uids)), jobs(jobs_of(running)), layer(layer_of(layer_obj)) {
    // Points at this object's own `layer`. A copied or moved Call would still point into the one
    // it came from, so the bindings keep it as a local constant and pass it on in place.
    options.layer = layer ? &*layer : nullptr;
    options.trash_root = twk::py::optional_fs_path(trash_root, "trash_root");
    options.clip_name = clip_name;
  }
};

}  // namespace

PYBIND11_MODULE(layer_results, m) {
  // The docstrings are looked up by function name, so the name given to docs() has to match the
  // function being bound.
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m, {"twk_errors"});
  m.doc() =
      "A layer's outputs per engine, and the guarded deletes of outputs, reviews, "
      "cleanup runs and the SAM working area.";
  m.attr("REVIEW_FIX_SOURCE") = std::string(lr::REVIEW_FIX_SOURCE);

  m.def(
      "scan_layer_results",
      [](const pyb::object& clip_root, const Json& object_id, const pyb::object& layer) {
        // Held in a local variable because the scan receives only a pointer to it; it has to
        // outlive the call below.
        const auto record = layer_of(layer);
        const auto root = fs_path(clip_root, "clip_root");
        std::vector<lr::OutputRow> rows;
        {
          // The disk scan runs without the interpreter lock, so other Python threads can go on.
          // The inner block ends the release before the list is built, since creating Python
          // objects needs the lock again.
          pyb::gil_scoped_release release;
          rows = lr::scan_layer_results(root, object_id, record ? &*record : nullptr);
        }
        pyb::list out;
        for (const lr::OutputRow& row : rows) out.append(twk::py::to_python(row.to_dict()));
        return out;
      },
      "clip_root"_a, "object_id"_a, pyb::kw_only(), "layer"_a = pyb::none(),
      docs("scan_layer_results"));
  m.def(
      "output_label_for_dir",
      [](const pyb::object& dir_name) {
        // The function takes a view of the path's text. The temporary path lives until the whole
        // expression ends, and the label comes back as its own string, so nothing dangles.
        return twk::py::fs_text(lr::output_label_for_dir(fs_path(dir_name, "dir_name").native()));
      },
      "dir_name"_a, docs("output_label_for_dir"));

  m.def(
      "delete_layer_output",
      [](const pyb::object& clip_root, const Json& object_id, const pyb::object& dir_name,
         const pyb::iterable& live_uids, const pyb::iterable& jobs, const pyb::object& layer,
         const pyb::object& trash_root, const std::optional<std::string>& clip_name) {
        // Built before the lock is released: reading the iterables, the layer and the options
        // touches Python objects, and a bad argument raises its error here, before anything is
        // deleted.
        const Call call(live_uids, jobs, layer, trash_root, clip_name);
        const auto root = fs_path(clip_root, "clip_root");
        // An owned string rather than a view, because the path returned by fs_path is gone at the
        // end of this line.
        const std::string folder = fs_path(dir_name, "dir_name").native();
        // Declared last, so it is destroyed first: the lock is held again before the other locals
        // go and before the result becomes a Python bool.
        pyb::gil_scoped_release release;
        return lr::delete_layer_output(root, object_id, folder, call.uids, call.jobs, call.options);
      },
      "clip_root"_a, "object_id"_a, "dir_name"_a, pyb::kw_only(), "live_uids"_a, "jobs"_a,
      "layer"_a = pyb::none(), "trash_root"_a = pyb::none(), "clip_name"_a = pyb::none(),
      docs("delete_layer_output"));
  m.def(
      "delete_review_output",
      [](const pyb::object& clip_root, const Json& object_id, const pyb::iterable& live_uids,
         const pyb::iterable& jobs, const pyb::object& layer, const pyb::object& trash_root,
         const std::optional<std::string>& clip_name) {
        const Call call(live_uids, jobs, layer, trash_root, clip_name);
        const auto root = fs_path(clip_root, "clip_root");
        // From here on only C++ values are used, so a slow delete does not hold up other Python
        // threads.
        pyb::gil_scoped_release release;
        return lr::delete_review_output(root, object_id, call.uids, call.jobs, call.options);
      },
      "clip_root"_a, "object_id"_a, pyb::kw_only(), "live_uids"_a, "jobs"_a,
      "layer"_a = pyb::none(), "trash_root"_a = pyb::none(), "clip_name"_a = pyb::none(),
      docs("delete_review_output"));
  m.def(
      "delete_cleanup_run",
      [](const pyb::object& clip_root, const pyb::object& run_dir, const pyb::iterable& jobs,
         const pyb::object& layer, const pyb::object& trash_root,
         const std::optional<std::string>& clip_name) {
        // Deleting a cleanup run takes no live uids, so an empty list fills that place and
        // call.uids is not passed on.
        const Call call(pyb::list(), jobs, layer, trash_root, clip_name);
        const auto root = fs_path(clip_root, "clip_root");
        // The run folder crosses as a path and not as a layer number, and is converted before the
        // lock is released, like the root.
        const auto run = fs_path(run_dir, "run_dir");
        pyb::gil_scoped_release release;
        return lr::delete_cleanup_run(root, run, call.jobs, call.options);
      },
      "clip_root"_a, "run_dir"_a, pyb::kw_only(), "jobs"_a, "layer"_a = pyb::none(),
      "trash_root"_a = pyb::none(), "clip_name"_a = pyb::none(), docs("delete_cleanup_run"));
  m.def(
      "wipe_sam_working_area",
      [](const pyb::object& clip_root) {
        const auto root = fs_path(clip_root, "clip_root");
        pyb::gil_scoped_release release;
        // Returns the count of removed entries as a plain int, where the other deletes answer true
        // or false.
        return lr::wipe_sam_working_area(root);
      },
      "clip_root"_a, docs("wipe_sam_working_area"));
}
