// The package's entries: the two builders, the replaceable tracker builder,
// the processor, and the tracker class's own device move.

#include <ATen/ATen.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/safetensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

namespace tensors = runtime::tensors;

// Turns JSON options into ready models and hands the builders out through one C entry point. Each
// builder first refuses options it doesn't know and requests to download, then settles the Config,
// constructs the model from it and loads the checkpoint's matching tensors if one was given. The
// predictor builder goes through a replaceable slot for its video model, so the slot, the build
// counters and the device-move registration are the state shared across calls. Without a
// checkpoint the model keeps the values it was constructed with.
constexpr std::string_view CONFIG_METADATA = "sam3_config";

// Raised as the last step before a builder returns, so a build that throws is not counted. Atomic,
// since builds may run on several threads.
std::atomic<std::int64_t> image_builds{0};
std::atomic<std::int64_t> predictor_builds{0};

// Throws on the first name outside `known`, prefixed with the calling builder's name. Null options
// pass as an empty set.
void refuse_unknown(const Json& options, std::string_view function,
                    std::initializer_list<std::string_view> known) {
  if (options.is_null()) return;  // no options given
  if (!options.is_object()) throw TypeError(std::string(function) + "() takes named options");
  for (const auto& [name, value] : options.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw TypeError(std::string(function) + "() got an unexpected keyword argument " +
                      text::repr(name));
    }
  }
}

// Only a truthy value is refused, so build_predictor can pass an explicit false on to the video
// builder.
void refuse_download(const Json& options) {
  const Json* hub = json::find(options, "load_from_HF");
  if (hub != nullptr && values::truthy(*hub)) {
    throw RuntimeError("load_from_HF is not offered: this SAM 3 package never downloads weights; "
                       "give checkpoint_path");
  }
}

// An absent key and an explicit null both mean no checkpoint; any other value that isn't text
// throws.
std::optional<std::string> checkpoint_of(const Json& options, std::string_view function) {
  const Json* given = json::find(options, "checkpoint_path");
  if (given == nullptr || given->is_null()) return std::nullopt;
  if (!given->is_string()) {
    throw TypeError(std::string(function) + "(): checkpoint_path must be a text or None");
  }
  return given->get<std::string>();
}

std::string device_of(const Json& options) {
  const Json* given = json::find(options, "device");
  if (given != nullptr && given->is_string()) return given->get<std::string>();
  return runtime::device_present() ? "cuda" : "cpu";
}

// The sizes come from the JSON text stored in the checkpoint's own metadata, so a file without
// that entry is refused before any module is built.
Config config_of(const std::string& checkpoint) {
  const runtime::safetensors::SafeOpen file(checkpoint);
  const auto found = file.metadata().find(std::string(CONFIG_METADATA));
  if (found == file.metadata().end()) {
    throw ValueError(checkpoint + ": no " + text::repr(CONFIG_METADATA) +
                     " metadata; not a checkpoint of this SAM 3 package");
  }
  return Config::from_json(json::parse(found->second));
}

// Loads the entries the model has names for (the file's other entries belong
// to the other model), with strict off, through the module base's state load.
nn::LoadResult load_checkpoint(nn::Module& model, const std::string& checkpoint) {
  const runtime::safetensors::SafeOpen file(checkpoint);
  // Parameters and buffers share one set, so a name is looked up in the file once.
  std::set<std::string> names;
  for (const auto& [name, tensor] : model.named_parameters()) names.insert(name);
  for (const auto& [name, tensor] : model.named_buffers()) names.insert(name);
  nn::StateDict state;
  for (const std::string& name : names) {
    // A name the file lacks is left out of the state; with strict off, that tensor keeps its
    // constructed value.
    if (file.contains(name)) state.emplace(name, tensors::to_tensor(file, name));
  }
  return model.load_state_dict(state, /*strict=*/false);
}

std::shared_ptr<Sam3ImageModel> build_image_model(const Json& options) {
  constexpr std::string_view function = "build_sam3_image_model";
  refuse_unknown(options, function, {"device", "checkpoint_path", "load_from_HF", "eval_mode"});
  refuse_download(options);
  const std::optional<std::string> checkpoint = checkpoint_of(options, function);
  // The Config has to be known before construction, because the checkpoint's tensors are then
  // loaded into the modules built from it.
  auto model = std::make_shared<Sam3ImageModel>(checkpoint ? config_of(*checkpoint) : Config{});
  if (checkpoint) model->checkpoint_report = load_checkpoint(*model, *checkpoint);
  model->to(device_of(options));
  if (json::get_bool(options, "eval_mode", true)) model->eval();
  ++image_builds;
  return model;
}

std::shared_ptr<Sam3VideoModel> build_video_model(const Json& options) {
  constexpr std::string_view function = "build_sam3_multiplex_video_model";
  refuse_unknown(options, function, {"checkpoint_path", "load_from_HF", "config", "device"});
  refuse_download(options);
  const std::optional<std::string> checkpoint = checkpoint_of(options, function);
  const Json* sizes = json::find(options, "config");
  // An explicit config wins over the checkpoint's metadata, and defaults come last.
  // build_predictor always passes one, so the metadata is not read a second time here.
  const Config config = sizes != nullptr && !sizes->is_null() ? Config::from_json(*sizes)
                        : checkpoint                          ? config_of(*checkpoint)
                                                              : Config{};
  auto model = std::make_shared<Sam3VideoModel>(config);
  // Moves the tracker alone; build_predictor moves the whole model once the weights are in.
  model->tracker->to(device_of(options));
  if (checkpoint) model->checkpoint_report = load_checkpoint(*model, *checkpoint);
  return model;
}

// Returns a reference to one static, so assigning through it changes the builder that later
// build_predictor calls use.
VideoModelBuilder& video_model_slot() {
  static VideoModelBuilder held = &build_video_model;
  return held;
}

std::shared_ptr<Sam3VideoPredictor> build_predictor(const std::optional<std::string>& checkpoint,
                                                    const Json& options) {
  constexpr std::string_view function = "build_sam3_predictor";
  // The checkpoint arrives as its own argument here, so the key would give it twice. Checked
  // before refuse_unknown, which would otherwise report it as an unexpected name.
  if (options.is_object() && options.contains("checkpoint_path")) {
    throw TypeError("build_sam3_predictor() got multiple values for argument 'checkpoint_path'");
  }
  refuse_unknown(options, function,
                 {"version", "max_num_objects", "default_output_prob_thresh", "use_fa3",
                  "use_rope_real", "device", "load_from_HF"});
  refuse_download(options);
  const std::string version = json::get_str(options, "version", "sam3.1");
  if (version != "sam3.1") {
    throw ValueError("build_sam3_predictor(): version " + text::repr(version) +
                     " is not offered; this package has 'sam3.1'");
  }
  const Config config = checkpoint ? config_of(*checkpoint) : Config{};
  const std::string device = device_of(options);
  const VideoModelBuilder& builder = video_model_slot();
  std::shared_ptr<Sam3VideoModel> model =
      builder({{"checkpoint_path", checkpoint ? Json(*checkpoint) : Json(nullptr)},
               {"load_from_HF", false},
               {"config", config.to_json()},
               {"device", device}});
  if (!model) throw RuntimeError("build_sam3_multiplex_video_model returned no model");
  // The default builder has already loaded the weights and left a report. A replacement that left
  // none gets them loaded here, so they are not loaded twice.
  if (checkpoint && !model->checkpoint_report) {
    model->checkpoint_report = load_checkpoint(*model, *checkpoint);
  }
  model->to(device);
  // Written whether or not the option was given, so the defaults 16 and 0.5 replace whatever the
  // builder had set.
  model->settings["max_num_objects"] = json::get_int(options, "max_num_objects", 16);
  model->settings["output_prob_thresh"] = json::get_float(options, "default_output_prob_thresh", 0.5);
  auto predictor = std::make_shared<Sam3VideoPredictor>();
  predictor->model = std::move(model);
  predictor->options = options;
  ++predictor_builds;
  return predictor;
}

// The tracker class defines its own device move: the move, and a note of where it went.
const bool tracker_moves_itself = [] {
  // Registered while static objects are initialised; the bool exists only to run this. The cast
  // below requires that modules under this class name really are Sam3VideoTrackingMultiplexDemo.
  nn::class_to_slots()[std::string(VIDEO_DEMO_CLASS)] = [](nn::Module& module,
                                                          std::string_view device) {
    // The move comes first, so if it throws, the noted device stays as it was.
    nn::default_to(module, device);
    static_cast<Sam3VideoTrackingMultiplexDemo&>(module).device = std::string(device);
  };
  return true;
}();

}  // namespace

Config scale_config(std::string_view scale) {
  if (scale == "tiny") return Config{};
  if (scale == "bench") {
    // Fields not listed keep their Config defaults.
    return Config{.image_size = 256, .patch_size = 16, .embed_dim = 1024, .depth = 4,
                  .mlp_dim = 4096, .vocab_size = 1024, .text_dim = 256, .memory_dim = 256};
  }
  throw ValueError("unknown scale " + text::repr(scale) + "; the scales are 'tiny' and 'bench'");
}

}  // namespace twk::models::sam3

extern "C" const twk::models::sam3::Package* twk_sam3_package() {
  using namespace twk::models::sam3;
  // A static initialiser runs once per process, so the notice is printed on the first call only.
  static const bool said = [] {
    std::fputs("[sam3] classical default: no SAM 3 weights; masks from the pixels and prompts alone (a colour "
               "lexicon for phrases, GrabCut for pins and rectangles); the checkpoint only builds the modules\n",
               stderr);
    return std::fflush(stderr) == 0;
  }();
  static_cast<void>(said);
  // Built once and kept until exit, so callers get the same pointer each time and must not free
  // it.
  static const Package package{
      .build_sam3_image_model = &build_image_model,
      .build_sam3_predictor = &build_predictor,
      .build_sam3_multiplex_video_model = &video_model_slot(),
      .make_processor = [](std::shared_ptr<Sam3ImageModel> model) {
        return std::make_shared<Sam3Processor>(std::move(model));
      },
      .sam3_interactive_head = &interactive_head_module(),
      .sam3_mask_refine = &mask_refine_module(),
      .image_builds = [] { return image_builds.load(); },
      .predictor_builds = [] { return predictor_builds.load(); },
  };
  return &package;
}
