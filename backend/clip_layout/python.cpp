// The clip folder layout as the extension module `clip_layout`.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "clip_layout_docs.hpp"
#include "core/py.hpp"
#include "core/values.hpp"

namespace pyb = pybind11;
namespace cl = twk::clip_layout;

namespace {

// Copies the array in its order into a Python tuple, which callers cannot change in place. Pointer
// and length are passed together because a string_view need not end in a null character.
template <std::size_t N>
pyb::tuple to_tuple(const std::array<std::string_view, N>& items) {
  pyb::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = pyb::str(items[i].data(), items[i].size());
  return out;
}

// A Python dict keeps insertion order, so iterating over it gives the rows in the order of the C++
// table. If a key occurred twice, the later row would win.
template <std::size_t N>
pyb::dict to_dict(const std::array<std::pair<std::string_view, std::string_view>, N>& items) {
  pyb::dict out;
  for (const auto& [key, value] : items) {
    out[pyb::str(key.data(), key.size())] = pyb::str(value.data(), value.size());
  }
  return out;
}

// Builds one inner dict per engine, keyed by engine id. The result is a copy: editing it from
// Python does not change the registry that the C++ functions read.
pyb::dict engines_dict() {
  pyb::dict out;
  for (const auto& [id, row] : cl::ALPHA_ENGINES()) {
    pyb::dict fields;
    fields["label"] = row.label;
    // An unset optional field is left out of the dict instead of being stored as None, so Python
    // code has to test for the key or use get(). The label is the one field that is always there.
    if (row.folder) fields["folder"] = *row.folder;
    if (row.fmt) fields["fmt"] = *row.fmt;
    if (row.spectrum) fields["spectrum"] = *row.spectrum;
    if (row.runs) fields["runs"] = *row.runs;
    if (row.kept) fields["kept"] = *row.kept;
    out[pyb::str(id)] = fields;
  }
  return out;
}

using twk::py::fs_path;

// A run-version query of a layer folder, answered without the GIL.
template <class Answer>
auto of_layer_dir(Answer (*query)(const std::filesystem::path&)) {
  // The order inside matters. The path is read from a Python object and needs the GIL, so it is
  // converted before the release. The query then works on plain C++ data, and the GIL is taken
  // back when the guard is destroyed, before pybind11 converts the result. A query passed here
  // must therefore not touch Python objects.
  return [query](const pyb::object& layer_dir) {
    const std::filesystem::path folder = fs_path(layer_dir, "layer_dir");
    pyb::gil_scoped_release release;
    return query(folder);
  };
}

// A path of the clip root `root`.
auto of_root(std::filesystem::path (*query)(const std::filesystem::path&)) {
  // Unlike of_layer_dir, this keeps the GIL for the whole call. The argument is always labelled
  // "root", so a function whose argument has another name needs its own lambda.
  return [query](const pyb::object& root) { return query(fs_path(root, "root")); };
}

using ContainerPtr = std::shared_ptr<cl::Container>;

// The Container class is bound with a holder of non-const type, so constness has to be cast away
// before a row can be handed over. The cast shares ownership with the original pointer. Rows stay
// unchangeable from Python because the class binding exposes read-only attributes.
ContainerPtr held(std::shared_ptr<const cl::Container> row) {
  return std::const_pointer_cast<cl::Container>(std::move(row));
}

}  // namespace

PYBIND11_MODULE(clip_layout, m) {
  // Texts are looked up by the C++ name, so a function exported with a leading underscore still
  // asks for its plain name, as _engine_id_from_token does.
  const twk::py::Docs& docs = header_docs();
  twk::py::bind_errors(m, {"twk_errors"});
  m.doc() = "Names of every folder and file of a clip root, the engine registry, "
            "cleanup run versions and the container table.";

  // Each constant is read from its C++ definition, so Python code gets the same spelling without a
  // second copy of the text. A new constant reaches Python only when it gets a row here.
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string_view>>{
           {"SOURCE", cl::SOURCE},
           {"ALPHA", cl::ALPHA},
           {"REVIEW", cl::REVIEW},
           {"EDGE_EXTEND", cl::EDGE_EXTEND},
           {"CLEANUP", cl::CLEANUP},
           {"MATTES", cl::MATTES},
           {"SERVICE", cl::SERVICE},
           {"CACHE", cl::CACHE},
           {"VIDEO_METADATA_FILE", cl::VIDEO_METADATA_FILE},
           {"MASK_MANIFEST_FILE", cl::MASK_MANIFEST_FILE},
           {"EXPORT_VERSIONS_FILE", cl::EXPORT_VERSIONS_FILE},
           {"NUKE_EXPORTS_FILE", cl::NUKE_EXPORTS_FILE},
           {"TRASH", cl::TRASH},
           {"ORIGINAL_INPUT", cl::ORIGINAL_INPUT},
           {"MERGE_STAGING", cl::MERGE_STAGING},
           {"RAW", cl::RAW},
           {"INFLIGHT", cl::INFLIGHT},
           {"PROMPTS", cl::PROMPTS},
           {"PREVIEW", cl::PREVIEW},
           {"THUMBNAILS", cl::THUMBNAILS},
           {"AUTO_MASKS", cl::AUTO_MASKS},
           {"FOREIGN", cl::FOREIGN},
           {"PROJECTS_TRASH", cl::PROJECTS_TRASH},
           {"CLEANUP_RUNS_SEEN", cl::CLEANUP_RUNS_SEEN},
           {"MEMATTE_VIEW_TRIMAP", cl::MEMATTE_VIEW_TRIMAP},
           {"MEMATTE_TRIMAP_BASE", cl::MEMATTE_TRIMAP_BASE},
           {"MEMATTE_CARRIED_MARKS", cl::MEMATTE_CARRIED_MARKS},
           {"MEMATTE_HAND_MARKS", cl::MEMATTE_HAND_MARKS},
           {"MEMATTE_SMOOTHED", cl::MEMATTE_SMOOTHED},
           {"REVIEW_FIX", cl::REVIEW_FIX},
           {"REVIEW_FIX_LABEL", cl::REVIEW_FIX_LABEL},
           {"LAYER_KEYED", cl::LAYER_KEYED},
           {"RUN_KEYED", cl::RUN_KEYED},
           {"CLIP_TRANSIENT", cl::CLIP_TRANSIENT},
           {"SOURCE_CLASS", cl::SOURCE_CLASS},
           {"DELIVERY", cl::DELIVERY},
           {"QUARANTINE", cl::QUARANTINE},
           {"TRASH_CLASS", cl::TRASH_CLASS},
           {"OUT_OF_SCOPE", cl::OUT_OF_SCOPE},
           {"CHILD_DIR", cl::CHILD_DIR},
           {"CHILD_FILE", cl::CHILD_FILE},
           {"CHILD_RUN", cl::CHILD_RUN},
       }) {
    // The length is given explicitly, since a string_view carries no promise of a terminating
    // null.
    m.attr(name) = pyb::str(value.data(), value.size());
  }
  // These containers are built once, when the module is imported. The tuples are fixed, while the
  // dicts can be edited by a caller, but such an edit stays in Python and does not affect the
  // functions bound below.
  m.attr("MEMATTE_VIEWS") = to_tuple(cl::MEMATTE_VIEWS);
  m.attr("MEMATTE_KEPT_PICTURES") = to_tuple(cl::MEMATTE_KEPT_PICTURES);
  m.attr("MEMATTE_RUN_PICTURES") = to_tuple(cl::MEMATTE_RUN_PICTURES);
  m.attr("NOT_EXPORTED_ENGINE_IDS") = to_tuple(cl::NOT_EXPORTED_ENGINE_IDS);
  m.attr("CLEANUP_KINDS") = to_dict(cl::CLEANUP_KINDS);
  m.attr("CLEANUP_DELIVERY") = to_dict(cl::CLEANUP_DELIVERY);
  m.attr("SPECTRUM_HEX") = to_dict(cl::SPECTRUM_HEX);
  m.attr("ALPHA_ENGINES") = engines_dict();

  // Registry and palette.
  m.def("alpha_engine_ids", &cl::alpha_engine_ids, docs("alpha_engine_ids"));
  // The name in pyb::arg is what Python callers use as a keyword. It is independent of the C++
  // parameter name, so changing it here breaks calls such as engine_runs(engine=...).
  m.def("engine_runs", &cl::engine_runs, pyb::arg("engine"), docs("engine_runs"));
  m.def("kept_retired_engine_ids", &cl::kept_retired_engine_ids, docs("kept_retired_engine_ids"));
  m.def("runnable_engine_ids", &cl::runnable_engine_ids, docs("runnable_engine_ids"));
  m.def("export_alpha_engine_ids", &cl::export_alpha_engine_ids, docs("export_alpha_engine_ids"));
  m.def("representative_engine_ids", &cl::representative_engine_ids,
        docs("representative_engine_ids"));
  m.def("cleanup_subdirs", &cl::cleanup_subdirs, docs("cleanup_subdirs"));
  m.def("label_for", &cl::label_for, pyb::arg("engine"), docs("label_for"));
  m.def("id_for_label", &cl::id_for_label, pyb::arg("label"), docs("id_for_label"));
  m.def("fmt_for", &cl::fmt_for, pyb::arg("engine"), docs("fmt_for"));
  m.def("_engine_id_from_token", &cl::detail::engine_id_from_token, pyb::arg("token"),
        docs("engine_id_from_token"));
  // The engine is an optional on the C++ side, so None is accepted. An engine without a token
  // gives None here, while the two hex lookups by engine below give an empty string.
  m.def("spectrum_token_for", &cl::spectrum_token_for, pyb::arg("engine"),
        docs("spectrum_token_for"));
  m.def("spectrum_hex_for", &cl::spectrum_hex_for, pyb::arg("engine"), docs("spectrum_hex_for"));
  // Takes a token such as "SPECTRUM_RED", not an engine id. None and unknown tokens give an empty
  // string.
  m.def("nuke_hex_for_token", &cl::nuke_hex_for_token, pyb::arg("token"),
        docs("nuke_hex_for_token"));
  m.def("spectrum_hex_for_nuke", &cl::spectrum_hex_for_nuke, pyb::arg("engine"),
        docs("spectrum_hex_for_nuke"));

  // Relative spellers.
  m.def(
      "_rel",
      [](const pyb::args& parts) {
        // Joins the parts with slashes: "alpha" and "Hard" give "alpha/Hard", and a call without
        // parts gives an empty string.
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          const std::string item = "sequence item " + std::to_string(i);
          // Only str is accepted, so a pathlib.Path raises TypeError as a number does. The message
          // has the wording of Python's own str.join, for example "sequence item 1: expected str
          // instance, int found", with the index counted from 0.
          if (!pyb::isinstance<pyb::str>(parts[i])) {
            throw twk::TypeError(item + ": expected str instance, " + twk::py::type_name(parts[i]) +
                                 " found");
          }
          // The parts are joined as text and not with the path operator, under which an absolute
          // part would replace everything before it. Appending native() to a std::string relies on
          // narrow native paths, as on POSIX systems.
          out += (i ? "/" : "") + fs_path(parts[i], item).native();
        }
        return twk::py::fs_text(out);
      },
      docs("rel"));
  m.def("alpha_subdir", &cl::alpha_subdir, pyb::arg("engine"), docs("alpha_subdir"));
  // Two overloads share this Python name. pybind11 tries them in the order they are registered, so
  // an int layer id takes this one and a str falls through to the next.
  m.def("alpha_layer_subdir",
        pyb::overload_cast<std::string_view, long long>(&cl::alpha_layer_subdir),
        pyb::arg("engine"), pyb::arg("layer_id"), docs("alpha_layer_subdir"));
  m.def("alpha_layer_subdir",
        pyb::overload_cast<std::string_view, std::string_view>(&cl::alpha_layer_subdir),
        pyb::arg("engine"), pyb::arg("layer_id"), docs("alpha_layer_subdir"));
  m.def("merge_staging_subdir", &cl::merge_staging_subdir, pyb::arg("token") = pyb::none(),
        docs("merge_staging_subdir"));
  m.def("sam3_subsets_subdir", &cl::sam3_subsets_subdir, docs("sam3_subsets_subdir"));
  m.def("sam_subdir", &cl::sam_subdir, docs("sam_subdir"));
  m.def("sam_raw_subdir", &cl::sam_raw_subdir, docs("sam_raw_subdir"));
  m.def("sam_preview_subdir", &cl::sam_preview_subdir, docs("sam_preview_subdir"));
  m.def("sam_thumbnails_subdir", &cl::sam_thumbnails_subdir, docs("sam_thumbnails_subdir"));
  m.def("hard_mask_cache_subdir", &cl::hard_mask_cache_subdir, docs("hard_mask_cache_subdir"));
  m.def("review_subdir", &cl::review_subdir, pyb::arg("layer_id") = pyb::none(),
        docs("review_subdir"));
  m.def("edge_extend_subdir", &cl::edge_extend_subdir, pyb::arg("layer_id") = pyb::none(),
        docs("edge_extend_subdir"));
  m.def("cleanup_subdir", &cl::cleanup_subdir, pyb::arg("kind"), docs("cleanup_subdir"));
  // The version may be a number or a text, chosen by the same overload order as in
  // alpha_layer_subdir. The layer id is a number in both forms.
  m.def("cleanup_run_subdir",
        pyb::overload_cast<std::string_view, long long, long long>(&cl::cleanup_run_subdir),
        pyb::arg("kind"), pyb::arg("layer_id"), pyb::arg("version"), docs("cleanup_run_subdir"));
  m.def("cleanup_run_subdir",
        pyb::overload_cast<std::string_view, long long, std::string_view>(&cl::cleanup_run_subdir),
        pyb::arg("kind"), pyb::arg("layer_id"), pyb::arg("version"), docs("cleanup_run_subdir"));
  m.def("inputs_subdir", &cl::inputs_subdir, docs("inputs_subdir"));
  m.def("input_subdir", &cl::input_subdir, pyb::arg("input_id"), docs("input_subdir"));
  m.def("input_frames_subdir", &cl::input_frames_subdir, pyb::arg("input_id"),
        docs("input_frames_subdir"));
  m.def("input_proxy_subdir", &cl::input_proxy_subdir, pyb::arg("input_id"),
        docs("input_proxy_subdir"));
  m.def("frames_subdir", &cl::frames_subdir, docs("frames_subdir"));
  m.def("proxy_subdir", &cl::proxy_subdir, docs("proxy_subdir"));
  m.def("original_subdir", &cl::original_subdir, docs("original_subdir"));

  // Full paths and clean-up kinds.
  m.def(
      "in_service",
      [](const pyb::object& root, const pyb::object& rel, bool make) {
        return cl::in_service(fs_path(root, "root"), fs_path(rel, "rel").native(), make);
      },
      pyb::arg("root"), pyb::arg("rel"), pyb::arg("make") = false, docs("in_service"));
  // The std::filesystem::path result becomes a pathlib.Path in Python through
  // pybind11/stl/filesystem.h. Without that include the return value could not be converted at
  // call time.
  m.def("cache_dir", of_root(&cl::cache_dir), pyb::arg("root"), docs("cache_dir"));
  m.def("trimap_flow_dir", of_root(&cl::trimap_flow_dir), pyb::arg("root"),
        docs("trimap_flow_dir"));
  m.def("smooth_flow_dir", of_root(&cl::smooth_flow_dir), pyb::arg("root"),
        docs("smooth_flow_dir"));
  m.def(
      "clip_root_of_sam_dir",
      [](const pyb::object& sam_dir) {
        // Has its own lambda so that the argument is labelled "sam_dir", where of_root would call
        // it "root".
        return cl::clip_root_of_sam_dir(fs_path(sam_dir, "sam_dir"));
      },
      pyb::arg("sam_dir"), docs("clip_root_of_sam_dir"));
  m.def(
      "mematte_view_dir",
      [](const pyb::object& alpha_layer_dir, std::string_view kind) {
        return cl::mematte_view_dir(fs_path(alpha_layer_dir, "alpha_layer_dir"), kind);
      },
      pyb::arg("alpha_layer_dir"), pyb::arg("kind"), docs("mematte_view_dir"));
  m.def(
      "cleanup_kind_of_folder",
      [](const pyb::object& folder) {
        // The folder goes through fs_path first and is then passed on as its native text, so the
        // C++ side compares text and needs no Python type.
        return cl::cleanup_kind_of_folder(fs_path(folder, "folder").native());
      },
      pyb::arg("folder"), docs("cleanup_kind_of_folder"));
  m.def("cleanup_delivery_kind", &cl::cleanup_delivery_kind, pyb::arg("kind"),
        docs("cleanup_delivery_kind"));

  // Cleanup run versions.
  m.def("_cleanup_run_versions", of_layer_dir(&cl::detail::cleanup_run_versions),
        pyb::arg("layer_dir"), docs("cleanup_run_versions"));
  // The underscore marks the two functions taken from the detail namespace. They go through the
  // same wrapper as the public pair below, so their layer_dir argument is handled alike.
  m.def("_cleanup_runs_seen", of_layer_dir(&cl::detail::cleanup_runs_seen), pyb::arg("layer_dir"),
        docs("cleanup_runs_seen"));
  m.def("next_cleanup_run", of_layer_dir(&cl::next_cleanup_run), pyb::arg("layer_dir"),
        docs("next_cleanup_run"));
  // The GIL is released during the call, so two Python threads can be inside it at the same time.
  // Holding the GIL in the caller gives no mutual exclusion between claims.
  m.def("claim_cleanup_run", of_layer_dir(&cl::claim_cleanup_run), pyb::arg("layer_dir"),
        docs("claim_cleanup_run"));

  // The constructor sends the root through fs_path, and the root property has no setter, so a
  // layout keeps its root for life. The path methods are bound straight to the C++ members, and a
  // ValueError for a bad run id comes from there.
  pyb::class_<cl::ClipLayout>(m, "ClipLayout", docs("ClipLayout"))
      .def(pyb::init([](const pyb::object& root) { return cl::ClipLayout(fs_path(root, "root")); }),
           pyb::arg("root"))
      .def_property_readonly("root", &cl::ClipLayout::root)
      .def("__repr__",
           [](const cl::ClipLayout& self) {
             // The root is turned into text first and then quoted, so the result reads like the
             // constructor call that would make the layout.
             return "ClipLayout(" + twk::py::repr_text(twk::py::fs_text(self.root())) + ")";
           })
      .def("source_dir", &cl::ClipLayout::source_dir, docs("ClipLayout.source_dir"))
      .def("frames_dir", &cl::ClipLayout::frames_dir, docs("ClipLayout.frames_dir"))
      .def("proxy_dir", &cl::ClipLayout::proxy_dir, docs("ClipLayout.proxy_dir"))
      .def("alpha_root", &cl::ClipLayout::alpha_root, docs("ClipLayout.alpha_root"))
      .def("alpha_dir", &cl::ClipLayout::alpha_dir, pyb::arg("engine"),
           docs("ClipLayout.alpha_dir"))
      .def("alpha_layer_dir", &cl::ClipLayout::alpha_layer_dir, pyb::arg("engine"),
           pyb::arg("layer_id"), docs("ClipLayout.alpha_layer_dir"))
      .def("review_layer_dir", &cl::ClipLayout::review_layer_dir, pyb::arg("layer_id"),
           docs("ClipLayout.review_layer_dir"))
      .def("sam_dir", &cl::ClipLayout::sam_dir, docs("ClipLayout.sam_dir"))
      .def("sam_layer_dir", &cl::ClipLayout::sam_layer_dir, pyb::arg("layer_id"),
           docs("ClipLayout.sam_layer_dir"))
      .def("sam_preview_dir", &cl::ClipLayout::sam_preview_dir, docs("ClipLayout.sam_preview_dir"))
      .def("sam_preview_layer_dir", &cl::ClipLayout::sam_preview_layer_dir, pyb::arg("layer_id"),
           docs("ClipLayout.sam_preview_layer_dir"))
      .def("sam_thumbnails_dir", &cl::ClipLayout::sam_thumbnails_dir,
           docs("ClipLayout.sam_thumbnails_dir"))
      .def("sam_prompts_dir", &cl::ClipLayout::sam_prompts_dir, docs("ClipLayout.sam_prompts_dir"))
      .def("sam_prompts_run_dir", &cl::ClipLayout::sam_prompts_run_dir, pyb::arg("run_id"),
           docs("ClipLayout.sam_prompts_run_dir"))
      .def(
          "sam_prompt_mask_path",
          // The run id is judged before the numbers are converted.
          [](const cl::ClipLayout& self, std::string_view run_id, const twk::Json& layer_id,
             const twk::Json& obj_id, const twk::Json& disk_frame) {
            // Called only for the ValueError it may throw. The arguments of the next call are all
            // evaluated before its body runs, so without this line a bad layer_id would be
            // reported ahead of a bad run id.
            self.sam_prompts_run_dir(run_id);
            // The numbers arrive as Json so that their conversion happens here, in the body. As
            // plain integer parameters they would be converted by pybind11 before the run id could
            // be looked at.
            return self.sam_prompt_mask_path(run_id, twk::values::to_int(layer_id),
                                             twk::values::to_int(obj_id),
                                             twk::values::to_int(disk_frame));
          },
          pyb::arg("run_id"), pyb::arg("layer_id"), pyb::arg("obj_id"), pyb::arg("disk_frame"),
          docs("ClipLayout.sam_prompt_mask_path"))
      .def("sam_support_dir", &cl::ClipLayout::sam_support_dir, pyb::arg("layer_id"),
           docs("ClipLayout.sam_support_dir"))
      .def("sam_raw_dir", &cl::ClipLayout::sam_raw_dir, docs("ClipLayout.sam_raw_dir"))
      .def("sam_raw_obj_dir", &cl::ClipLayout::sam_raw_obj_dir, pyb::arg("obj_id"),
           docs("ClipLayout.sam_raw_obj_dir"))
      .def("mattes_dir", &cl::ClipLayout::mattes_dir, docs("ClipLayout.mattes_dir"))
      .def("cleanup_dir", &cl::ClipLayout::cleanup_dir, pyb::arg("kind"),
           docs("ClipLayout.cleanup_dir"))
      .def("cleanup_layer_dir", &cl::ClipLayout::cleanup_layer_dir, pyb::arg("kind"),
           pyb::arg("layer_id"), docs("ClipLayout.cleanup_layer_dir"));

  // The shared_ptr holder lets a Python object share ownership of memory that C++ allocated, which
  // the rows of containers() depend on. No constructor is bound, so Python code can receive rows
  // but not create them.
  pyb::class_<cl::Container, ContainerPtr>(m, "Container", docs("Container"))
      .def_readonly("rel", &cl::Container::rel)
      .def_readonly("cls", &cl::Container::cls)
      .def_readonly("child", &cl::Container::child)
      .def_readonly("tag", &cl::Container::tag)
      .def_readonly("engine", &cl::Container::engine)
      .def_readonly("note", &cl::Container::note)
      .def_readonly("partial", &cl::Container::partial)
      .def_property_readonly("depth", &cl::Container::depth)
      .def("__repr__", &cl::Container::text);

  m.def(
      "containers",
      [] {
        // This local pointer keeps the table alive while the loop takes the addresses of its rows.
        const std::shared_ptr<const cl::ContainerTable> table = cl::containers();
        pyb::list rows;
        for (const cl::Container& row : *table) {
          // The aliasing constructor makes a pointer to one row that owns the whole table. No row
          // is copied, and a single row still held in Python keeps the full table in memory, so
          // its address stays valid after the list is gone.
          rows.append(held(std::shared_ptr<const cl::Container>(table, &row)));
        }
        return rows;
      },
      docs("containers"));
  m.def(
      "classify",
      [](const pyb::object& rel) -> std::optional<ContainerPtr> {
        auto row = cl::classify(fs_path(rel, "rel").native());
        // A null row has to become an empty optional, which Python sees as None. Callers must test
        // for that before reading an attribute.
        if (!row) return std::nullopt;
        return held(std::move(row));
      },
      pyb::arg("rel"), docs("classify"));
}
