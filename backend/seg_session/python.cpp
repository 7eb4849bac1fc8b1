// The session records as an extension module: records cross as dicts through
// to_dict / from_dict, with the module's constants and colour allocation.

#include <pybind11/stl.h>

#include "backend/seg_session/seg_session.hpp"
#include "core/py.hpp"

namespace pyb = pybind11;
namespace ss = twk::seg_session;

namespace {

// A Python object with random() and uniform(low, high) as the random source.
class PythonRandom final : public ss::RandomSource {
 public:
  explicit PythonRandom(pyb::object source) : source_(std::move(source)) {}
  double random() override { return source_.attr("random")().cast<double>(); }
  double uniform(double low, double high) override {
    return source_.attr("uniform")(low, high).cast<double>();
  }

 private:
  pyb::object source_;
};

template <class T>
void bind_dict_form(pyb::class_<T>& cls) {
  cls.def("to_dict", &T::to_dict)
      .def_static("from_dict", &T::from_dict, pyb::arg("d"))
      .def(
          "__eq__", [](const T& a, const T& b) { return a == b; }, pyb::is_operator());
}

}  // namespace

PYBIND11_MODULE(seg_session, m) {
  twk::py::bind_errors(m);
  m.doc() = "Tarnwick session records: prompt blocks, keyframes, tracked objects and layers.";

  m.attr("SESSION_FORMAT_VERSION") = ss::SESSION_FORMAT_VERSION;
  m.attr("MIN_SUPPORTED_SESSION_VERSION") = ss::MIN_SUPPORTED_SESSION_VERSION;
  pyb::list colours;
  for (std::string_view colour : ss::LAYER_COLORS)
    colours.append(pyb::str(colour.data(), colour.size()));
  m.attr("LAYER_COLORS") = colours;
  m.attr("OVERLAY_FILL_ALPHA") = ss::OVERLAY_FILL_ALPHA;
  m.attr("DEFAULT_GROUP_NAME") = std::string(ss::DEFAULT_GROUP_NAME);
  m.attr("_HAS_QT") = ss::detail::HAS_QT;
  m.attr("_RUN_ID_RE") = std::string(ss::detail::RUN_ID_RE);
  m.attr("_MIN_HUE_GAP") = ss::detail::MIN_HUE_GAP;
  m.attr("_SAT_RANGE") = ss::detail::SAT_RANGE();
  m.attr("_VAL_RANGE") = ss::detail::VAL_RANGE();
  m.attr("_THUMB_MIN_KEPT") = ss::detail::THUMB_MIN_KEPT;

  m.def("new_run_id", &ss::new_run_id);
  m.def("normalize_run_id", &ss::normalize_run_id, pyb::arg("value") = pyb::none());
  m.def(
      "allocate_layer_color",
      [](const std::vector<std::optional<std::string>>& used_colors, pyb::object rng) {
        if (rng.is_none()) return ss::allocate_layer_color(used_colors);
        PythonRandom source(std::move(rng));
        return ss::allocate_layer_color(used_colors, &source);
      },
      pyb::arg("used_colors"), pyb::kw_only(), pyb::arg("rng") = pyb::none());
  m.def("_merge_purpose_from", &ss::detail::_merge_purpose_from, pyb::arg("record"));

  pyb::class_<ss::PromptBlock> prompt(m, "PromptBlock");
  prompt.def(pyb::init<>())
      .def_readwrite("texts", &ss::PromptBlock::texts)
      .def_readwrite("points", &ss::PromptBlock::points)
      .def_readwrite("labels", &ss::PromptBlock::labels)
      .def_readwrite("box", &ss::PromptBlock::box)
      .def_property("mask_path", &ss::PromptBlock::mask_path, &ss::PromptBlock::set_mask_path)
      .def_readwrite("mask_signature", &ss::PromptBlock::mask_signature)
      .def("has_authored_prompts", &ss::PromptBlock::has_authored_prompts)
      .def("is_empty", &ss::PromptBlock::is_empty)
      .def("can_anchor", &ss::PromptBlock::can_anchor)
      .def("summary", &ss::PromptBlock::summary);
  bind_dict_form(prompt);

  pyb::class_<ss::Keyframe> keyframe(m, "Keyframe");
  keyframe.def(pyb::init<long long>(), pyb::arg("frame_index"))
      .def_readwrite("frame_index", &ss::Keyframe::frame_index)
      .def_readwrite("prompt", &ss::Keyframe::prompt)
      .def_readwrite("is_corrective", &ss::Keyframe::is_corrective)
      .def_readwrite("is_resume_checkpoint", &ss::Keyframe::is_resume_checkpoint)
      .def_readwrite("resume_direction", &ss::Keyframe::resume_direction)
      .def_property_readonly("is_authored", &ss::Keyframe::is_authored)
      .def_property_readonly("searches", &ss::Keyframe::searches);
  bind_dict_form(keyframe);

  pyb::class_<ss::ObjectMeta> object(m, "ObjectMeta");
  object
      .def(pyb::init<long long, std::optional<std::string>>(), pyb::arg("sam3_obj_id"),
           pyb::arg("instance_uid") = pyb::none())
      .def_readwrite("sam3_obj_id", &ss::ObjectMeta::sam3_obj_id)
      .def_readwrite("label", &ss::ObjectMeta::label)
      .def_readwrite("origin_frame", &ss::ObjectMeta::origin_frame)
      .def_readwrite("origin_kind", &ss::ObjectMeta::origin_kind)
      .def_readwrite("parent_layer_id", &ss::ObjectMeta::parent_layer_id)
      .def_readwrite("instance_uid", &ss::ObjectMeta::instance_uid)
      .def_property_readonly("keyframe_frames",
                             [](const ss::ObjectMeta& o) { return o.keyframes.keys(); });
  bind_dict_form(object);

  pyb::class_<ss::Layer> layer(m, "Layer");
  layer
      .def(pyb::init<long long, std::string, std::string, std::optional<std::string>>(),
           pyb::arg("object_id"), pyb::arg("name"), pyb::arg("color"),
           pyb::arg("artifact_uid") = pyb::none())
      .def_readwrite("object_id", &ss::Layer::object_id)
      .def_readwrite("name", &ss::Layer::name)
      .def_readwrite("color", &ss::Layer::color)
      .def_readwrite("artifact_uid", &ss::Layer::artifact_uid)
      .def_readwrite("visible", &ss::Layer::visible)
      .def_readwrite("locked", &ss::Layer::locked)
      .def_readwrite("overlay_alpha", &ss::Layer::overlay_alpha)
      .def_readwrite("member_obj_ids", &ss::Layer::member_obj_ids)
      .def_readwrite("source", &ss::Layer::source)
      .def_readwrite("effect_rects", &ss::Layer::effect_rects)
      .def_readwrite("masks_dir_str", &ss::Layer::masks_dir_str)
      .def_readwrite("is_group", &ss::Layer::is_group)
      .def_readwrite("group_id", &ss::Layer::group_id)
      .def_property_readonly("declares_mask_artifact", &ss::Layer::declares_mask_artifact)
      .def("effect_rects_for_frame", &ss::Layer::effect_rects_for_frame, pyb::arg("frame"))
      .def("set_effect_rect_keyframe", &ss::Layer::set_effect_rect_keyframe, pyb::arg("rect_idx"),
           pyb::arg("frame"), pyb::arg("bbox"))
      .def("remove_effect_rect_keyframe", &ss::Layer::remove_effect_rect_keyframe,
           pyb::arg("rect_idx"), pyb::arg("frame"))
      .def("effect_rect_keyframe_frames", &ss::Layer::effect_rect_keyframe_frames)
      .def("prompt_counts", &ss::Layer::prompt_counts);
  bind_dict_form(layer);
}
