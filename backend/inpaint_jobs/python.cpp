// The inpainting pipeline's planning as the extension module `inpaint_jobs`:
// the run defaults and phase costs, and the planning functions and the pass
// cost model under the application's own names.

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/fs.hpp"
#include "core/py.hpp"
#include "inpaint_jobs_docs.hpp"

namespace pyb = pybind11;
namespace ij = twk::inpaint_jobs;
namespace ijd = twk::inpaint_jobs::detail;
using namespace pybind11::literals;

namespace {

// Python receives copies: rebinding one of these attributes there does not change the value that
// the C++ planning uses.
void bind_constants(pyb::module_& m) {
  m.attr("_DEFAULT_FPS") = ijd::DEFAULT_FPS;
  m.attr("_DEFAULT_DILATE_PX") = ijd::DEFAULT_DILATE_PX;
  m.attr("_DEFAULT_SAMPLE_SIZE") = std::string(ijd::DEFAULT_SAMPLE_SIZE);
  m.attr("_DEFAULT_STEPS") = ijd::DEFAULT_STEPS;
  m.attr("_DEFAULT_GUIDANCE") = ijd::DEFAULT_GUIDANCE;
  m.attr("_DEFAULT_TEMPORAL") = ijd::DEFAULT_TEMPORAL;
  m.attr("_DEFAULT_MAX_FRAMES") = ijd::DEFAULT_MAX_FRAMES;
  m.attr("_DEFAULT_GPU_MODE") = std::string(ijd::DEFAULT_GPU_MODE);
  m.attr("_DEFAULT_CROP_PADDING") = ijd::DEFAULT_CROP_PADDING;
  m.attr("_DEFAULT_FEATHER_PX") = ijd::DEFAULT_FEATHER_PX;
  m.attr("_COST_PLATE_MOVIE") = ijd::COST_PLATE_MOVIE;
  m.attr("_COST_MASK_MOVIE") = ijd::COST_MASK_MOVIE;
  m.attr("_COST_MODEL_WAIT") = ijd::COST_MODEL_WAIT;
  m.attr("_COST_ENCODE") = ijd::COST_ENCODE;
  m.attr("_COST_STEP") = ijd::COST_STEP;
  m.attr("_COST_DECODE") = ijd::COST_DECODE;
  m.attr("_COST_NOISE_WARP") = ijd::COST_NOISE_WARP;
  m.attr("_COST_PREVIEW") = ijd::COST_PREVIEW;
}

void bind_pass_progress(pyb::module_& m, const twk::py::Docs& docs) {
  // The docs keys are the C++ names, without the leading underscore that the Python names carry.
  // The properties have no setters; Python feeds progress in through stage and stepped, then reads
  // the outcome back from the properties.
  pyb::class_<ijd::PassProgress>(m, "_PassProgress", docs("PassProgress"))
      .def(pyb::init<long long, double, std::string>(), "steps"_a, "lead_in"_a = ijd::COST_ENCODE,
           "lead_in_name"_a = std::string(twk::app::progress_texts::PACKING_FRAMES))
      .def_property_readonly("cost", &ijd::PassProgress::cost, docs("PassProgress.cost"))
      .def_property_readonly("part", &ijd::PassProgress::part, docs("PassProgress.part"))
      .def_property_readonly("silent", &ijd::PassProgress::silent, docs("PassProgress.silent"))
      .def_property_readonly("shares", &ijd::PassProgress::shares, docs("PassProgress.shares"))
      .def_property_readonly("until", &ijd::PassProgress::until, docs("PassProgress.until"))
      .def_property_readonly("done", &ijd::PassProgress::done)
      .def("stage", &ijd::PassProgress::stage, "line"_a, docs("PassProgress.stage"))
      .def("stepped", &ijd::PassProgress::stepped, "current"_a, "total"_a, docs("PassProgress.stepped"));

  // No constructor is bound, so Python cannot build a phase itself and gets them from
  // _phase_table. Both classes are registered before that function so that its generated signature
  // can name the Python types.
  pyb::class_<ijd::Phase>(m, "_Phase", docs("Phase"))
      .def_readonly("name", &ijd::Phase::name)
      .def_readonly("cost", &ijd::Phase::cost)
      .def_readonly("silent", &ijd::Phase::silent)
      .def_readonly("said", &ijd::Phase::said)
      .def_property_readonly("stage", &ijd::Phase::stage);

  // pass2 is a pointer so that None can stand for a run without a second pass; it arrives as
  // nullptr. It has no default, so a caller must name both passes by keyword, even when the second
  // is None.
  m.def(
      "_phase_table",
      [](const ijd::PassProgress& pass1, const ijd::PassProgress* pass2) {
        // The cast of the phases gives a list; wrapping it in a tuple keeps callers from changing
        // the table's order or length.
        return pyb::tuple(pyb::cast(ijd::phase_table(pass1, pass2)));
      },
      pyb::kw_only(), "pass1"_a, "pass2"_a, docs("phase_table"));
}

using twk::py::fs_path;

// Converts by hand because the filesystem caster included above would turn each path into a
// pathlib.Path, while these callers get what fs_text makes of it.
pyb::list path_texts(const std::vector<std::filesystem::path>& paths) {
  pyb::list texts;
  for (const auto& path : paths) texts.append(twk::py::fs_text(path));
  return texts;
}

void bind_plate(pyb::module_& m, const twk::py::Docs& docs) {
  // Folder arguments in these bindings are taken as plain objects and go through fs_path, so that
  // one set of conversion rules holds for them instead of the caster's.
  m.def(
      "_probe_plate_dimensions",
      [](const pyb::object& plate_src_dir) {
        return ijd::probe_plate_dimensions(fs_path(plate_src_dir, "plate_src_dir"));
      },
      "plate_src_dir"_a, docs("probe_plate_dimensions"));
  m.def(
      "_selected_void_mask_frames",
      [](const pyb::object& masks_dir, std::optional<std::pair<long long, long long>> frame_range,
         long long start_frame) {
        ijd::MaskSelection selection =
            ijd::selected_void_mask_frames(fs_path(masks_dir, "masks_dir"), frame_range, start_frame);
        // A pair of parallel lists: the index at a position belongs to the path at the same
        // position.
        return pyb::make_tuple(path_texts(selection.frames), selection.frame_indices);
      },
      "masks_dir"_a, "frame_range"_a, "start_frame"_a = 0, docs("selected_void_mask_frames"));
  m.def(
      "_is_whole_result",
      [](const pyb::object& frames_dir, const twk::Json& count) {
        return ijd::is_whole_result(fs_path(frames_dir, "frames_dir"), count);
      },
      "frames_dir"_a, "count"_a, docs("is_whole_result"));
  // The clip is the clip record, or any object with its root folder as `root_path`.
  m.def(
      "_plate_frame_size",
      [](const pyb::object& plate_dir, const pyb::object& clip) {
        // An object without root_path does not raise AttributeError here; the plate folder can
        // still give the size, and the root matters only when its pictures do not.
        const pyb::object root = pyb::getattr(clip, "root_path", pyb::str(""));
        return ijd::plate_frame_size(fs_path(plate_dir, "plate_dir"), fs_path(root, "clip.root_path"));
      },
      "plate_dir"_a, "clip"_a, docs("plate_frame_size"));
  // pybind11 can convert a class argument only once its type has been registered. Importing
  // seg_session first makes that module's types known before the binding below takes a SegSession.
  pyb::module_::import("seg_session");
  m.def(
      "_resolve_void_effect_rects",
      [](const twk::py::Record<twk::seg_session::Layer>& layer, const std::vector<long long>& frame_indices,
         const twk::seg_session::SegSession* session) {
        // A session of None arrives as nullptr. The tuple's order is what Python callers unpack,
        // so a new field belongs at the end and needs the callers changed with it.
        ijd::EffectRects rects = ijd::resolve_void_effect_rects(layer.get(), frame_indices, session);
        return pyb::make_tuple(rects.effect_rects_static, rects.effect_rects_per_frame, rects.any_rects,
                               rects.kf_animated, rects.effect_rects_for_crop);
      },
      "layer"_a, "frame_indices"_a, "session"_a = pyb::none(), docs("resolve_void_effect_rects"));
}

}  // namespace

PYBIND11_MODULE(inpaint_jobs, m) {
  twk::py::bind_errors(m, {"twk_errors"});
  const twk::py::Docs docs = header_docs();
  m.doc() = "The clean-up job's defaults, progress model and planning rules.";
  m.attr("LOGGER_NAME") = std::string(ij::LOGGER_NAME);
  bind_constants(m);
  bind_pass_progress(m, docs);

  m.def("_padded_length", &ijd::padded_length, "n_real"_a, docs("padded_length"));
  // The default ceiling is the same constant that Python sees as _DEFAULT_TEMPORAL, so a call with
  // one argument fits the length to the default window.
  m.def("_fit_temporal_window", &ijd::fit_temporal_window, "n_real"_a,
        "ceiling"_a = ijd::DEFAULT_TEMPORAL, docs("fit_temporal_window"));
  m.def(
      "_coerce_norm_bbox",
      [](pyb::handle bbox) -> pyb::object {
        // Any iterable of four numbers; the C++ reader takes a list.
        if (bbox.is_none() || pyb::isinstance<pyb::str>(bbox) || !pyb::hasattr(bbox, "__iter__")) {
          return pyb::none();
        }
        twk::Json items = twk::Json::array();
        // Copying item by item lets a tuple, an array or a generator through; a generator is used
        // up by it. Whatever coerce_norm_bbox turns down also comes back as None, so callers have
        // one value to test for.
        for (const pyb::handle item : bbox) items.push_back(twk::py::from_python(item));
        const auto box = ijd::coerce_norm_bbox(items);
        if (!box) return pyb::none();
        return pyb::make_tuple((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
      },
      "bbox"_a, docs("coerce_norm_bbox"));
  // Takes the source first and the destination second, as the C++ function does.
  m.def(
      "_move_replace",
      [](const pyb::object& src, const pyb::object& dst) {
        twk::fs::move_replace(fs_path(src, "src"), fs_path(dst, "dst"));
      },
      "src"_a, "dst"_a, docs("move_replace"));
  bind_plate(m, docs);
}
