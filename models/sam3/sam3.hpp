#pragma once
// libsam3: our stand-in for the SAM 3 model package, built as its own library
// that the segmentation host does not link: it loads it with dlopen at first
// need and reaches it only through the entry table twk_sam3_package() returns,
// the virtual members below and the data members of its classes. Everything
// else here is defined inside the library.
//
// The models are twk_nn module trees computed with LibTorch's functional ops:
// every parameter is registered through the module base's registration slot,
// every weight initialised through the initialiser table, and the checkpoint
// loaded through the module base's state load with strict off, so a build
// scope of the host reaches each of those calls. Their sizes come from the
// checkpoint's metadata (sam3_make_checkpoint writes tiny ones for tests and
// large ones for benchmarks). What the image model computes is a deterministic
// image encoding from the weights and the pixels; the masks come from the
// classical default of classical.hpp, from the pixels and the prompts alone.
//
// Named options are JSON objects (a call's keyword arguments, in order).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/nn/module.hpp"
#include "models/runtime/torch/tensors.hpp"

namespace twk::models::sam3 {

// The type name of the video tracker's class, whose device move a build may
// switch off for a while (nn::class_to_slots()).
inline constexpr std::string_view VIDEO_DEMO_CLASS = "Sam3VideoTrackingMultiplexDemo";

// The sizes of both models, from the checkpoint's metadata.
struct Config {
  std::int64_t image_size = 32;   // the side of the square picture the backbone sees
  std::int64_t patch_size = 8;    // the backbone's stride
  std::int64_t embed_dim = 16;
  std::int64_t depth = 2;         // backbone blocks
  std::int64_t mlp_dim = 32;
  std::int64_t vocab_size = 64;   // text encoder tokens
  std::int64_t text_dim = 8;
  std::int64_t memory_dim = 16;   // the tracker's memory
  Json to_json() const;
  // ValueError naming the entry that is missing or no positive whole number.
  static Config from_json(const Json& values);
};

// What the image encoder gives for one picture.
struct EncoderState {
  nn::TensorMap backbone_out;  // "vision_features", "vision_pos_enc"
  std::int64_t original_width = 0;
  std::int64_t original_height = 0;
  // Entries callers add (the interactive head's features).
  std::map<std::string, nn::TensorMap> more;
  // The picture as encoded (HxWx3, 8-bit RGB, in host memory), which the
  // classical default reads its masks from.
  at::Tensor picture;
  // The phrase prompted last; reset_all_prompts clears it.
  std::optional<std::string> text_prompt;
};

// The sine positional grid of a feature map, kept in cache() by size on the
// device of the input it was made for.
class PositionEmbeddingSine : public nn::Module {
 public:
  explicit PositionEmbeddingSine(std::int64_t channels);
  virtual at::Tensor forward(const at::Tensor& features);
  std::int64_t channels;
};

// Patch embedding, pre-norm MLP blocks, a 1x1 neck; pixel mean and deviation as buffers.
class Sam3Backbone : public nn::Module {
 public:
  explicit Sam3Backbone(const Config& config);
  // The picture (1x3xHxW, values 0..1, at image_size) to its feature map.
  virtual at::Tensor forward(const at::Tensor& pixels);
  // The text encoder's features of each phrase on `device`:
  // "language_features" (words x phrases x embed_dim) and "language_mask"
  // (phrases x words, true at padding).
  virtual nn::TensorMap forward_text(const std::vector<std::string>& phrases, const std::string& device);
  std::shared_ptr<PositionEmbeddingSine> pos_embed;
  // The image model's text encoder, which forward_text runs.
  std::shared_ptr<nn::Module> text_encoder;
  Config config;
};

// sam3_interactive_head's InteractiveHead: armed before an encoder pass, it
// keeps what that pass saw, and decodes pins and a rectangle into candidates.
class InteractiveHead {
 public:
  virtual ~InteractiveHead() = default;
  virtual void arm() = 0;
  // What the pass after arm() saw; empty when none was seen.
  virtual nn::TensorMap take_features() = 0;
  // Called by the processor with every picture it encodes (HxWx3 8-bit RGB).
  virtual void saw(const at::Tensor& /*picture*/) {}
  struct Decoded {
    std::vector<at::Tensor> masks;  // h x w booleans, at least one
    std::vector<double> scores;     // one per mask
  };
  // Candidates on the encoded (w, h) picture from pins in its pixels (label 1
  // plus, any other minus), an optional rectangle (x0, y0, x1, y1) and an
  // optional prior mask of the picture.
  virtual Decoded decode(const nn::TensorMap& features, std::pair<int, int> size,
                         const std::vector<std::array<double, 2>>& points, const std::vector<int>& labels,
                         const std::optional<std::array<double, 4>>& box,
                         const std::optional<at::Tensor>& prior) = 0;
};

class Sam3ImageModel : public nn::Module {
 public:
  explicit Sam3ImageModel(const Config& config);
  // The attribute InteractiveHeadModule::ATTR names; null until one is attached.
  std::shared_ptr<InteractiveHead> interactive_head;
  std::shared_ptr<Sam3Backbone> backbone;
  std::shared_ptr<nn::Module> text_encoder;
  std::shared_ptr<nn::Module> mask_head;
  Config config;
  // What the checkpoint load did not match; none when no checkpoint was loaded.
  std::optional<nn::LoadResult> checkpoint_report;
};

class Sam3Processor {
 public:
  explicit Sam3Processor(std::shared_ptr<Sam3ImageModel> model);
  virtual ~Sam3Processor() = default;
  // The encoder state of an 8-bit RGB picture (HxWx3), computed from the
  // weights and the pixels alone; its tensors are on the model's device.
  virtual EncoderState set_image(const at::Tensor& rgb8);
  // The phrase's detections on the state's picture with a score of at least
  // confidence_threshold (all when none): "masks" (N x 1 x H x W, float 0/1
  // at the encoded size), "scores" (N) and "boxes" (N x 4, x0 y0 x1 y1 in
  // pixels, the far corner exclusive). ValueError for a state set_image did
  // not make.
  virtual nn::TensorMap set_text_prompt(EncoderState& state, const std::string& prompt);
  virtual void reset_all_prompts(EncoderState& state);
  // Where the model's weights are ("cuda" or "cpu").
  virtual std::string device() const;
  std::shared_ptr<Sam3ImageModel> model;
  std::optional<double> confidence_threshold = 0.5;
};

class Sam3Detector : public nn::Module {
 public:
  explicit Sam3Detector(const Config& config);
  // "cuda" or "cpu": where the backbone's first weight is.
  std::string device() const {
    const auto named = backbone->named_parameters();
    return named.empty() ? "cpu" : runtime::tensors::device_of(named.front().second);
  }
  std::shared_ptr<Sam3Backbone> backbone;
};

// The tracker half; its class defines its own device move, which notes the device.
class Sam3VideoTrackingMultiplexDemo : public nn::Module {
 public:
  explicit Sam3VideoTrackingMultiplexDemo(const Config& config);
  std::int64_t image_size;
  std::int64_t backbone_stride;
  std::string device = "cpu";
};

class Sam3VideoModel : public nn::Module {
 public:
  explicit Sam3VideoModel(const Config& config);
  std::shared_ptr<Sam3Detector> detector;
  std::shared_ptr<Sam3VideoTrackingMultiplexDemo> tracker;
  std::int64_t image_size;
  bool use_stateless_refinement = true;
  // The tracker's tunable settings by name ("fill_hole_area", ...), which the
  // host's model settings set.
  Json settings;
  Config config;
  std::optional<nn::LoadResult> checkpoint_report;
};

class Sam3VideoPredictor {
 public:
  virtual ~Sam3VideoPredictor() = default;
  std::shared_ptr<Sam3VideoModel> model;
  // The named options it was built with.
  Json options;
};

// The module sam3_interactive_head: the head's attachment and the rules that
// rank, choose, clean and clip its candidates. Masks are 2-D tensors (bool,
// 8-bit or float, foreground above 0.5 for float); pins are (x, y) pixels.
using Pin = std::array<double, 2>;
using Box = std::array<double, 4>;  // x0, y0, x1, y1
struct InteractiveHeadModule {
  std::string_view ATTR;
  double CROP_PADDING;
  double TEXT_NMS_IOU;
  // attach(image model, checkpoint path): the head, left on the model under ATTR.
  std::function<std::shared_ptr<InteractiveHead>(Sam3ImageModel& model, const std::string& checkpoint)> attach;
  // 0 (fine), 1 (medium, also for null and what reads as no level) or 2 (coarse).
  std::function<int(const Json& level)> normalize_detail_level;
  // The rectangle grown over the plus pins; none without a rectangle.
  std::function<std::optional<Box>(const std::optional<Box>& box, const std::vector<Pin>& points,
                                   const std::vector<int>& labels)>
      grown_box;
  // The window (x0, y0, x1, y1) widened about its centre to the head's native
  // side, within the plate; none stays none (the whole plate).
  std::function<std::optional<Box>(const std::optional<Box>& window, int plate_width, int plate_height)>
      widen_to_native;
  // Greedy suppression: positions kept, best score first.
  std::function<std::vector<std::size_t>(const std::vector<at::Tensor>& masks, const std::vector<double>& scores,
                                         double iou)>
      mask_nms;
  // Entry i: candidate i when it covers every plus pin, else the first
  // candidate after it that does, else candidate i.
  std::function<std::vector<at::Tensor>(const std::vector<at::Tensor>& candidates, const std::vector<Pin>& plus)>
      prefer_covering;
  // The candidate of `level`, else the nearest level not refused; none when all are.
  std::function<std::optional<std::size_t>(const std::vector<at::Tensor>& candidates, int level,
                                           const std::function<bool(std::size_t)>& refuse)>
      pick_candidate;
  // Over 90 % of the picture, or of the rectangle when one is given.
  std::function<bool(const at::Tensor& mask, const std::optional<Box>& box)> is_background;
  // Only the pieces holding plus pins (all when there are none), minus discs taken out.
  std::function<at::Tensor(const at::Tensor& mask, const std::vector<Pin>& plus, const std::vector<Pin>& minus)>
      clean_mask;
  // Within the rectangle, plus the pieces at the keep points.
  std::function<at::Tensor(const at::Tensor& mask, const Box& box, const std::vector<Pin>& keep_points)> clip_to_box;
};

// The module sam3_mask_refine: masks of the plate edited pin by pin.
struct MaskRefineModule {
  // The mask picture as 8-bit grey levels at the plate's (width, height).
  std::function<at::Tensor(const std::string& path, std::pair<int, int> plate)> load_mask_plate;
  // The stored mask as booleans (above 127) on the plate's grid.
  std::function<at::Tensor(const std::string& path, std::pair<int, int> plate)> load_base_mask;
  // The plate picture's features: "image" (RGB), "lab" (CIE Lab, float) and "gradient".
  std::function<nn::TensorMap(nn::Module* tracker_model, const std::string& path)> frame_features;
  // Gives the mask to apply for the first pin of `points`: (current mask, pins, labels).
  using Decode = std::function<at::Tensor(const at::Tensor& current, const std::vector<Pin>& points,
                                          const std::vector<int>& labels)>;
  struct Edited {
    at::Tensor mask;            // of the base's shape and element type
    std::vector<bool> applied;  // per pin: it ended on its side
  };
  // Pin by pin: a plus pin outside the mask adds the piece found at it, a
  // minus pin inside takes its region away. With `decode` the pieces come from
  // it; without, from GrabCut on the features in a window around the pin.
  std::function<Edited(nn::Module* tracker_model, const nn::TensorMap* features, const at::Tensor& base,
                       const std::vector<Pin>& points, const std::vector<int>& labels, const Decode& decode)>
      edit_mask;
};

// build_sam3_multiplex_video_model's signature: named options "checkpoint_path"
// (null: none loaded), "load_from_HF", "config" (sizes; else the checkpoint's),
// "device".
using VideoModelBuilder = std::function<std::shared_ptr<Sam3VideoModel>(const Json& options)>;

// The package's entries. Failures are twk errors of the kinds a call with bad
// arguments raises (TypeError for an unknown or doubled option, ValueError,
// FileNotFoundError, RuntimeError).
struct Package {
  // sam3.model_builder.build_sam3_image_model: named options "device" ("cuda"
  // when there is a card, else "cpu"), "checkpoint_path" (null: not loaded),
  // "load_from_HF" (true fails: this package never downloads), "eval_mode" (true).
  std::function<std::shared_ptr<Sam3ImageModel>(const Json& options)> build_sam3_image_model;
  // sam3.build_sam3_predictor: the checkpoint and named options "version"
  // ("sam3.1"), "max_num_objects", "default_output_prob_thresh", "use_fa3",
  // "use_rope_real", "device", "load_from_HF". It builds the video model through
  // *build_sam3_multiplex_video_model, read at call time, loads the checkpoint
  // into it when that builder did not, and moves it to the device.
  std::function<std::shared_ptr<Sam3VideoPredictor>(const std::optional<std::string>& checkpoint_path,
                                                    const Json& options)>
      build_sam3_predictor;
  // The replaceable entry sam3.model_builder.build_sam3_multiplex_video_model.
  VideoModelBuilder* build_sam3_multiplex_video_model;
  // sam3.model.sam3_image_processor.Sam3Processor(model).
  std::function<std::shared_ptr<Sam3Processor>(std::shared_ptr<Sam3ImageModel> model)> make_processor;
  const InteractiveHeadModule* sam3_interactive_head;
  const MaskRefineModule* sam3_mask_refine;
  // Test counters: image models and predictors built since the library loaded.
  std::function<std::int64_t()> image_builds;
  std::function<std::int64_t()> predictor_builds;
};

// What sam3_make_checkpoint writes: a checkpoint of both models at `config`'s
// sizes, its values drawn from `seed`, with the last `drop_image_keys` names of
// the image model and the last `drop_video_keys` of the video model left out.
struct FixtureOptions {
  Config config;
  std::uint64_t seed = 0;
  std::int64_t drop_image_keys = 0;
  std::int64_t drop_video_keys = 0;
};
// The names left out.
struct FixtureReport {
  std::vector<std::string> dropped_image_keys;
  std::vector<std::string> dropped_video_keys;
};
// The sizes of "tiny" (tests) and "bench" (benchmarks); ValueError otherwise.
Config scale_config(std::string_view scale);
FixtureReport write_checkpoint(const std::filesystem::path& path, const FixtureOptions& options);

// The package's two helper modules (interactive_head.cpp, mask_refine.cpp).
const InteractiveHeadModule& interactive_head_module();
const MaskRefineModule& mask_refine_module();

}  // namespace twk::models::sam3

// The entry the host looks up after dlopen.
extern "C" const twk::models::sam3::Package* twk_sam3_package();
