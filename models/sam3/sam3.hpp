#pragma once
// libsam3: our stand-in for the SAM 3 model package, built as its own library
// that the segmentation host does not link: it loads it with dlopen at first
// need and reaches it only through the entry table twk_sam3_package() returns
// (package.hpp), the virtual members below and the data members of its
// classes. Everything else here is defined inside the library.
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
#include "models/sam3/package.hpp"

namespace twk::models::sam3 {

// The type name of the video tracker's class, whose device move a build may
// switch off for a while (nn::class_to_slots()).
inline constexpr std::string_view VIDEO_DEMO_CLASS = "Sam3VideoTrackingMultiplexDemo";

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

// The video tracker's session state. Maps the host reads and prunes are plain
// members; an output entry is a map of tensors by name.
//
// Output entry: "pred_masks" (objects x 1 x h x w mask logits on the low
// resolution grid), "pred_masks_high_res" (objects x 1 x H x W logits on the
// working grid), "object_score_logits" (objects x 1) and the heavy memory
// fields the host may drop: "maskmem_features" (objects x H x W, 8-bit 0/1:
// the mask the next frame is carried from), "maskmem_pos_enc" (objects x 4:
// each mask's bounds as fractions), "image_features" (1 x H x W, 8-bit grey:
// the frame the flow starts from) and "image_pos_enc" (1 x 2: the working
// grid's scale of the video frame). A stripped entry is decoded again from its
// logits and the frame file.
using OutputEntry = nn::TensorMap;
using FrameEntries = std::map<std::int64_t, std::shared_ptr<OutputEntry>>;
struct OutputDict {
  FrameEntries cond_frame_outputs;      // the frames prompted
  FrameEntries non_cond_frame_outputs;  // the frames tracked
};
struct InputBatch {
  std::vector<std::string> find_text_batch;
};
struct InferenceState;
struct ObjectMemory;
class Backdrop;
// One bucket of objects (the classical tracker keeps one object a bucket).
struct TrackingState {
  std::vector<std::int64_t> obj_ids;  // by object index
  std::shared_ptr<OutputDict> output_dict = std::make_shared<OutputDict>();
  // The pins prompted per frame, (x, y) in pixels of the working grid and their labels.
  std::map<std::int64_t, std::vector<std::pair<std::array<double, 2>, int>>> pins;
  // The session it belongs to, whose frames it reads.
  std::weak_ptr<InferenceState> session;
  // The tracker's memory of the object: how it looks and its shape on the
  // last frame it was prompted on or sure of. Kept apart from the entries,
  // which the host may strip or drop.
  std::shared_ptr<ObjectMemory> memory;
};
// Asked before each frame's inference with the frame index and whether the
// walk runs backward; true ends the stream.
using FrameGuard = std::function<bool(std::int64_t frame_idx, bool reverse)>;
// The frame guard's entry is kept under this key (the application's frame guard's key).
inline constexpr std::string_view FRAME_GUARD_ENTRY = "external_frame_guard";
struct InferenceState : std::enable_shared_from_this<InferenceState> {
  std::int64_t num_frames = 0;
  std::optional<std::string> device;  // where the session's tensors are
  // The detector's map; the tracked objects' entries are in the buckets.
  std::shared_ptr<OutputDict> output_dict = std::make_shared<OutputDict>();
  // Frame -> object id -> the entry the last stream gave.
  std::map<std::int64_t, std::map<std::int64_t, std::shared_ptr<OutputEntry>>> cached_frame_outputs;
  // Frame -> its prepared features ("grey", "bgr" on the working grid).
  std::map<std::int64_t, nn::TensorMap> feature_cache;
  std::vector<std::shared_ptr<TrackingState>> sam2_inference_states;
  std::optional<std::string> text_prompt;
  std::shared_ptr<InputBatch> input_batch = std::make_shared<InputBatch>();
  std::map<std::string, std::shared_ptr<FrameGuard>> hooks;
  // The tracker's own: the session's frame files in order and the video frame's size.
  std::vector<std::string> frame_paths;
  std::int64_t video_width = 0;
  std::int64_t video_height = 0;
  // The clip's still background, made when a walk first needs it.
  std::shared_ptr<Backdrop> backdrop;
};

// The masks of one frame: out_binary_masks (objects x H x W booleans at the
// video frame's size), out_obj_ids, and out_probs (one per object).
struct FrameOutputs {
  at::Tensor out_binary_masks;
  std::vector<std::int64_t> out_obj_ids;
  at::Tensor out_probs;
};

// _run_single_frame_inference's named arguments.
struct SingleFrameArgs {
  std::shared_ptr<OutputDict> output_dict;
  std::int64_t frame_idx = 0;
  std::int64_t batch_size = 1;
  bool is_init_cond_frame = false;
  std::optional<at::Tensor> point_inputs;
  std::optional<at::Tensor> mask_inputs;
  bool reverse = false;
  bool run_mem_encoder = false;
};

// tracker.model: the grid the tracker sees and the operations on its buckets.
class TrackerModel {
 public:
  virtual ~TrackerModel() = default;
  std::int64_t image_size = 1008;
  std::int64_t backbone_stride = 14;
  std::int64_t num_maskmem = 7;
  std::int64_t max_obj_ptrs_in_encoder = 16;
  virtual std::int64_t _get_obj_num(const TrackingState& state) const;
  virtual std::int64_t _obj_idx_to_id(const TrackingState& state, std::int64_t obj_idx) const;
  // (low-resolution logits, logits at the video frame's size).
  virtual std::pair<at::Tensor, at::Tensor> _get_orig_video_res_output(const TrackingState& state,
                                                                       const at::Tensor& masks) const;
  // The frame tracked from the stored entries nearest to it on either side,
  // their carried masks fused; nothing is stored. (entry, its pred_masks).
  virtual std::pair<OutputEntry, at::Tensor> _run_single_frame_inference(TrackingState& inference_state,
                                                                         const SingleFrameArgs& args);
};

// The tracker half; its class defines its own device move, which notes the device.
class Sam3VideoTrackingMultiplexDemo : public nn::Module {
 public:
  explicit Sam3VideoTrackingMultiplexDemo(const Config& config);
  std::int64_t image_size;
  std::int64_t backbone_stride;
  std::string device = "cpu";
  std::shared_ptr<TrackerModel> model;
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
  // Set by the application's frame guard when it hooks in.
  bool supports_external_frame_guard = false;
  // Asked for every tracked object on every frame a stream walks, with its
  // bucket, its index there, the frame and the pixels its mask covers on the
  // video frame: false keeps the object out of that frame's outputs (its
  // memory stays). Unset: every object is kept. The size gate sets it.
  std::function<bool(const TrackingState& state, std::int64_t obj_idx, std::int64_t frame, double video_pixels)>
      presence_gate;
  // Makes `mask` (2-D, foreground above 0.5, at the video frame's size) the
  // object's conditioning on the frame.
  virtual void add_sam2_new_mask(InferenceState& state, std::int64_t frame_idx, std::int64_t obj_id,
                                 const at::Tensor& mask);
  // Readies the frame's features in the state's feature_cache.
  virtual void _prepare_backbone_feats(InferenceState& state, std::int64_t frame_idx, bool reverse);
  virtual std::string device() const;
};

struct SessionEntry {
  std::shared_ptr<InferenceState> state;
};

// One record of a propagation stream.
struct StreamRecord {
  std::int64_t frame_index = 0;
  FrameOutputs outputs;
};
// A propagation, pulled frame by frame; close ends it early.
class PropagationStream {
 public:
  virtual ~PropagationStream() = default;
  virtual std::optional<StreamRecord> next() = 0;
  virtual void close() = 0;
};

// A request's answer: its keys ("session_id"; "frame_index" and "obj_id" of
// a prompt) and, for a prompt, the frame's outputs.
struct TrackerAnswer {
  Json data = Json::object();
  std::optional<FrameOutputs> outputs;
};

class Sam3VideoPredictor {
 public:
  virtual ~Sam3VideoPredictor() = default;
  std::shared_ptr<Sam3VideoModel> model;
  // The named options it was built with.
  Json options;
  // "start_session" (resource_path, offload_video_to_cpu), "add_prompt"
  // (session_id, frame_index; text, points, point_labels, clear_old_points,
  // obj_id), "reset_session", "close_session" (session_id) and
  // "remove_object" (session_id, obj_id). ValueError for another type.
  virtual TrackerAnswer handle_request(const Json& request);
  // "propagate_in_video": session_id, propagation_direction ("forward",
  // "backward") and start_frame_index (else the first or last prompted frame).
  // RuntimeError holding "no prompts" when no frame is prompted.
  virtual std::unique_ptr<PropagationStream> handle_stream_request(const Json& request);
  std::map<std::string, SessionEntry> _all_inference_states;
  int world_size = 1;
};

// The module sam3_interactive_head: the head's attachment and the rules that
// rank, choose, clean and clip its candidates. Masks are 2-D tensors (bool,
// 8-bit or float, foreground above 0.5 for float); pins are (x, y) pixels.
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

// The package's two helper modules (interactive_head.cpp, mask_refine.cpp).
const InteractiveHeadModule& interactive_head_module();
const MaskRefineModule& mask_refine_module();

}  // namespace twk::models::sam3
