// The matting pipelines' planning as the extension module `matte_jobs`: the
// public names, the job methods' host, and for the application's tests the run
// request, the Edge Light hashes and the pass marks under their own names.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <set>

#include "app/run_mode.hpp"
#include "backend/matte_jobs/entry_points_python.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/py.hpp"
#include "matte_jobs_docs.hpp"

namespace pyb = pybind11;
namespace mj = twk::matte_jobs;
using namespace pybind11::literals;
using twk::Json;
using stdfs_path = std::filesystem::path;

namespace {

// A hash parameter as JSON; a value JSON cannot hold stands as its text (a path
// as its path text), as the application's writer gives it.
Json hash_value(pyb::handle value) {
  // Walks containers recursively, so {"a": (1, Path("x"))} becomes {"a": [1, "x"]}. The JSON
  // handed to the hash functions is built from this result, so a change in how a type is written
  // here changes the input of each hash that holds such a value.
  if (pyb::isinstance<pyb::dict>(value)) {
    Json map = Json::object();
    for (const auto& [key, item] : pyb::reinterpret_borrow<pyb::dict>(value)) {
      // Two keys with the same text share one entry, and the one later in the dict's order wins.
      map[twk::py::key_text(key)] = hash_value(item);
    }
    return map;
  }
  // A tuple and a list with equal items give the same JSON, so (1, 2) and [1, 2] cannot be told
  // apart by a hash.
  if (pyb::isinstance<pyb::list>(value) || pyb::isinstance<pyb::tuple>(value)) {
    Json list = Json::array();
    for (const pyb::handle item : value) list.push_back(hash_value(item));
    return list;
  }
  // Other types, a set for example, go through Python's str() in the line below instead of failing
  // the conversion.
  const bool plain = value.is_none() || pyb::isinstance<pyb::bool_>(value) ||
                     pyb::isinstance<pyb::int_>(value) || pyb::isinstance<pyb::float_>(value) ||
                     pyb::isinstance<pyb::str>(value);
  return plain ? twk::py::from_python(value) : twk::py::from_python(pyb::str(value));
}

using twk::py::fs_path;
using twk::py::optional_fs_path;

// A list whose entries are paths (or file names) and None. A text or bytes is
// refused, naming the argument: walked, it would be taken letter by letter.
std::optional<std::vector<std::optional<stdfs_path>>> optional_paths(pyb::handle value, std::string_view name) {
  // None means the list was not given and yields no value; an empty list yields an empty vector,
  // so the two stay distinct for the caller.
  if (value.is_none()) return std::nullopt;
  if (pyb::isinstance<pyb::str>(value) || pyb::isinstance<pyb::bytes>(value)) {
    throw twk::TypeError(std::string(name) + " must be a list, not " + twk::py::type_name(value));
  }
  std::vector<std::optional<stdfs_path>> entries;
  // A None item becomes an empty entry instead of being dropped, so entry i still belongs to item
  // i. Other iterables than lists pass too, since the value is only walked, and a generator is
  // used up by it.
  for (const pyb::handle item : value) entries.push_back(optional_fs_path(item, name));
  return entries;
}

// Relies on optional_paths for the None case and for refusing a bare text, then turns each path
// into its native text. Empty entries are carried over so positions still match. native() is a
// std::string only where paths are narrow, as on POSIX.
std::optional<std::vector<std::optional<std::string>>> optional_names(pyb::handle value, std::string_view name) {
  const auto paths = optional_paths(value, name);
  if (!paths) return std::nullopt;
  std::vector<std::optional<std::string>> names;
  for (const auto& path : *paths) names.push_back(path ? std::optional(path->native()) : std::nullopt);
  return names;
}

// The run request from the keywords of the application's call. Crop windows
// cross in their JSON form (None for a frame without one).
Json host_run_request(const pyb::kwargs& kwargs) {
  // The two sets are the signature of this call, since the binding takes bare keywords. A new
  // keyword needs an entry in one of them and a read further down: without the entry it is
  // refused, without the read it is accepted and has no effect.
  static const std::set<std::string> required = {"frames_dir", "frame_names", "out_dir",
                                                 "plate_size", "crop_windows", "decode"};
  static const std::set<std::string> optional = {
      "masks_dir",  "mask_names", "hint_dir",    "mask_threshold", "mask_preprocess", "mask_policy",
      "mask_morph", "marks_dir",  "mark_names", "trimap_bases",   "local_margin",    "lower_to_fit"};
  // Holds borrowed handles with no reference of their own. They stay valid because the keyword
  // dict keeps the values alive until the call ends, so the map must not outlive this function.
  std::map<std::string, pyb::handle> given;
  for (const auto& [key, value] : kwargs) {
    const std::string name = twk::py::text_arg(key, "keyword");
    // Raises TypeError, as a Python function with named keywords would. Without this check a
    // misspelt optional keyword would quietly fall back to its default.
    if (!required.contains(name) && !optional.contains(name)) {
      throw pyb::type_error("_host_run_request() got an unexpected keyword argument '" + name + "'");
    }
    given.emplace(name, value);
  }
  // The set is sorted, so the first missing name in alphabetical order is reported: a call with no
  // keywords at all complains about 'crop_windows'.
  for (const std::string& name : required) {
    if (!given.contains(name)) {
      throw pyb::type_error("_host_run_request() missing required keyword argument '" + name + "'");
    }
  }
  // An absent optional keyword reads as None, so leaving it out and passing None come to the same
  // thing below. The lookup is made only for names already present and therefore adds nothing to
  // the map.
  auto get = [&](const std::string& name) { return given.contains(name) ? given[name] : pyb::handle(Py_None); };
  const auto masks_dir = optional_fs_path(get("masks_dir"), "masks_dir");
  // Designated initialisers have to follow the order in which HostRunArgs declares its fields.
  // Crop windows, hint and marks folders, trimap bases and local margin are left at their defaults
  // here and filled in afterwards. lower_to_fit takes Python truthiness, so an absent one, read as
  // None, is false.
  mj::detail::HostRunArgs args{
      .frames_dir = fs_path(get("frames_dir"), "frames_dir"),
      .frame_names = twk::py::fs_path_list(get("frame_names"), "frame_names"),
      .out_dir = fs_path(get("out_dir"), "out_dir"),
      .plate_size = twk::py::from_python(get("plate_size")),
      .decode = twk::py::from_python(get("decode")),
      .masks_dir = masks_dir ? std::optional(masks_dir->native()) : std::nullopt,
      .mask_names = optional_names(get("mask_names"), "mask_names"),
      .mask_threshold = twk::py::from_python(get("mask_threshold")),
      .mask_preprocess = twk::py::from_python(get("mask_preprocess")),
      .mask_policy = twk::py::from_python(get("mask_policy")),
      .mask_morph = twk::py::from_python(get("mask_morph")),
      .mark_names = optional_names(get("mark_names"), "mark_names"),
      .lower_to_fit = PyObject_IsTrue(get("lower_to_fit").ptr()) == 1,
  };
  // The keyword is required but its value may be None, which leaves the field as it was. An empty
  // list, by contrast, sets the field to an empty list of windows.
  if (const pyb::handle windows = get("crop_windows"); !windows.is_none()) {
    args.crop_windows.emplace();
    for (const pyb::handle window : windows) {
      args.crop_windows->push_back(twk::app::crop_window::window_from_json(twk::py::from_python(window)));
    }
  }
  args.hint_dir = optional_fs_path(get("hint_dir"), "hint_dir");
  args.marks_dir = optional_fs_path(get("marks_dir"), "marks_dir");
  args.trimap_bases = optional_paths(get("trimap_bases"), "trimap_bases");
  // The struct's own default stands unless a number is given; casting None to double would raise.
  if (!get("local_margin").is_none()) args.local_margin = get("local_margin").cast<double>();
  return mj::detail::_host_run_request(args);
}

// The job methods the application and the job dispatch call, with the keyword
// names they use; the long ones run without the interpreter lock.
void bind_job_methods(pyb::class_<mj::MattingPipelinesMixin>& mixin, const twk::py::Docs& docs) {
  using Mixin = mj::MattingPipelinesMixin;
  mj::python::bind_matting_entry_points<Mixin>(mixin, docs, "MattingPipelinesMixin");
  // The call guard gives up the interpreter lock only once the arguments are converted, and takes
  // it back before the result is converted. The method body itself must therefore not touch Python
  // objects without acquiring the lock first.
  mixin.def("load_mematte_ahead", &Mixin::load_mematte_ahead, "job_params"_a,
            pyb::call_guard<pyb::gil_scoped_release>(), docs("MattingPipelinesMixin.load_mematte_ahead"));
  mixin.def("let_matting_engine_go", &Mixin::let_matting_engine_go, "next_engine"_a,
            pyb::call_guard<pyb::gil_scoped_release>(), docs("MattingPipelinesMixin.let_matting_engine_go"));
  mixin.def("start_smooth_flow", &Mixin::start_smooth_flow, "clip"_a, "session"_a, "selected_layer_ids"_a,
            "radius"_a, pyb::call_guard<pyb::gil_scoped_release>(),
            docs("MattingPipelinesMixin.start_smooth_flow"));
  mixin.def("drop_smooth_flow", &Mixin::drop_smooth_flow, "clip"_a, pyb::call_guard<pyb::gil_scoped_release>(),
            docs("MattingPipelinesMixin.drop_smooth_flow"));
  mixin.def(
      "compute_trimap_flow",
      [](Mixin& self, const Json& jobs, const Json& size, const pyb::object& on_progress) {
        // Stays empty when no callback is given, and is passed on in that state.
        twk::engine_link::ProgressCallback relay;
        if (!on_progress.is_none()) {
          // Borrowed: the argument outlives the call, and copies of the relay
          // may go without the interpreter lock.
          relay = [callable = pyb::handle(on_progress)](long long done, long long total,
                                                        const std::string& message) {
            // The relay is called while the lock is released below, so it has to take the lock
            // before it builds the Python arguments and calls. The object the callback returns is
            // dropped in this scope too, still under the lock.
            pyb::gil_scoped_acquire gil;
            callable(done, total, message);
          };
        }
        // Released by hand and not by a call guard, because the callback object above has to be
        // inspected while the lock is held. The result is computed without the lock, which is back
        // before the result becomes a Python object.
        pyb::gil_scoped_release released;
        return self.compute_trimap_flow(jobs, size, relay);
      },
      "jobs"_a, pyb::kw_only(), "size"_a, "on_progress"_a = pyb::none(),
      docs("MattingPipelinesMixin.compute_trimap_flow"));
  mixin.def(
      "compute_trimap_guarded_walks",
      [](Mixin& self, const Json& walks, const Json& frames, const Json& size, const pyb::object& cache_dir,
         const pyb::object& out_dir) {
        // Both folders are read from Python objects, so they are turned into plain text before the
        // lock goes.
        const std::string cache = fs_path(cache_dir, "cache_dir").native();
        const std::string out = fs_path(out_dir, "out_dir").native();
        pyb::gil_scoped_release released;
        return self.compute_trimap_guarded_walks(walks, frames, size, cache, out);
      },
      "walks"_a, pyb::kw_only(), "frames"_a, "size"_a, "cache_dir"_a, "out_dir"_a,
      docs("MattingPipelinesMixin.compute_trimap_guarded_walks"));
}

}  // namespace

PYBIND11_MODULE(matte_jobs, m) {
  twk::py::bind_errors(m, {"twk_errors", "engine_link"});
  const twk::py::Docs docs = header_docs();
  m.doc() = "The matting pipelines' planning functions and their host.";

  // Computed once at import and stored as text; a later change of the base folder does not reach
  // this attribute.
  m.attr("BASE_DIR") = mj::base_dir().string();
  pyb::list modes;
  // Keeps the order of RUN_MODES; the tuple made from the list cannot be altered by Python code.
  for (const std::string_view mode : twk::app::run_mode::RUN_MODES) modes.append(pyb::str(std::string(mode)));
  m.attr("MATTE_MODES") = pyb::tuple(modes);
  m.def("normalize_matte_mode", &mj::normalize_matte_mode, "matte_mode"_a = pyb::none(),
        docs("normalize_matte_mode"));
  m.def("mematte_run_arguments", &mj::mematte_run_arguments, "params"_a, docs("mematte_run_arguments"));
  // Clips and layers cross as the clip record's and the session's own types.
  pyb::module_::import("clip_status");
  // Importing a module registers its bound types with pybind11. published_smoothing takes a clip
  // and a layer from these modules, so they are loaded before the function is defined.
  pyb::module_::import("seg_session");
  m.def(
      "published_smoothing",
      [](const twk::clip_status::ClipEntry& clip, const twk::py::Record<twk::seg_session::Layer>& layer) {
        return mj::published_smoothing(clip, layer.get());
      },
      "clip"_a, "layer"_a, docs("published_smoothing"));
  // Bound with keywords only, so a positional argument is refused by pybind11 before
  // host_run_request runs and checks the names itself.
  m.def("_host_run_request", &host_run_request, docs("_host_run_request"));

  // No __bool__ is defined, so Python falls back on __len__: a summary whose size is 0 counts as
  // false in a condition.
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

  // Takes the parameters as keywords, while _edge_light_settings_hash takes them as one dict. Both
  // pass through hash_value, so paths and tuples are written the same way for either hash.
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
  // The constructor takes the progress context by reference, so keep_alive ties the context's life
  // to the marks object; without it Python could free the context while the marks still exist.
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

  // Bound without a constructor, so Python cannot create one through this class alone. It is
  // registered ahead of the mixin, whose constructor takes it, so that signature can show the
  // Python name.
  pyb::class_<mj::MattingPipelinesHost>(m, "MattingPipelinesHost", docs("MattingPipelinesHost"));
  pyb::class_<mj::MattingPipelinesMixin> mixin(m, "MattingPipelinesMixin", docs("MattingPipelinesMixin"));
  // The service is taken by reference and kept alive for as long as the mixin object lives.
  mixin.def(pyb::init<mj::MattingPipelinesHost&>(), "service"_a, pyb::keep_alive<1, 2>(),
            docs("MattingPipelinesMixin.MattingPipelinesMixin"));
  bind_job_methods(mixin, docs);
}
