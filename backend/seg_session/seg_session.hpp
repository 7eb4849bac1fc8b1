#pragma once
// The segmentation session's data model: the records a session document is
// made of (prompt blocks, keyframes, tracked objects, layers) with their
// forward-compatible JSON forms, the module's constants and palette, layer
// colours, effect-rectangle keyframes and the change notifier; and the session
// store, with the edits of keyframe prompts and trimap marks. The pictures the
// records keep are plain values; thumbnails and anchor masks are made in
// backend/session_pictures.
//
// Every record keeps the keys of its stored object that it does not know and
// writes them back first, so a document written by a newer build survives a
// round trip through this one. Records hold typed values; the readers convert
// what a hand-edited document may hold the way the application's own reader
// does (see core/values.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/clip/deletion.hpp"
#include "app/frame_naming.hpp"
#include "app/layer_sources.hpp"
#include "app/trimap_marks.hpp"
#include "backend/seg_session/session_notifier.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace twk::seg_session {

// ---------------------------------------------------------------- constants

// The "version" the session document is written with, and the oldest read.
inline constexpr long long SESSION_FORMAT_VERSION = 6;
inline constexpr long long MIN_SUPPORTED_SESSION_VERSION = 6;

// The reference palette: it sets the saturation and value ranges and the hue
// gap of generated colours; its first entry colours a stored layer without one.
inline constexpr std::array<std::string_view, 10> LAYER_COLORS = {
    "#FF6B6B", "#6BCB77", "#6B93FF", "#FFC14D", "#B46BFF",
    "#6BE3D5", "#FF85C1", "#C1FF6B", "#FF6BC1", "#6BFF93"};

inline constexpr double OVERLAY_FILL_ALPHA = 0.22;
inline constexpr std::string_view DEFAULT_GROUP_NAME = "Group";

// How a tracked object was founded: one of OBJECT_ORIGINS. Held as text,
// because a stored kind outside the four is kept and written back unchanged.
using ObjectOrigin = std::string;
inline constexpr std::array<std::string_view, 4> OBJECT_ORIGINS = {"text", "point", "mask",
                                                                   "manual"};

namespace detail {

// An acceptable prompt run id, matched against the whole text.
inline constexpr std::string_view RUN_ID_RE = "^[0-9a-f]{8,32}$";
inline constexpr double MIN_HUE_GAP = 1.0 / (2.0 * static_cast<double>(LAYER_COLORS.size()));
// A thumbnail's zoom keeps at least this share of the object in view per axis.
inline constexpr double THUMB_MIN_KEPT = 0.5;

struct Hsv {
  double h = 0.0;
  double s = 0.0;
  double v = 0.0;
};

// The palette as HSV triples, and the ranges of its saturations and values.
const std::vector<Hsv>& PALETTE_HSV();
const std::pair<double, double>& SAT_RANGE();
const std::pair<double, double>& VAL_RANGE();

// The two hex digits at `at` as a number 0-255; ValueError when they are
// missing or not hex digits.
int hex_pair(std::string_view text, std::size_t at);

}  // namespace detail

// The module's logger, "backend.seg_session".
std::shared_ptr<log::Logger> logger();

// ------------------------------------------------- forward-compatible records

namespace detail {

// The entries of `payload` whose keys are neither in `field_names`, nor keys of
// `serialized`, nor `retired`: independent copies, in payload order.
Json unknown_entries(const Json& payload, const Json& serialized,
                     std::span<const std::string_view> field_names,
                     std::span<const std::string_view> retired);
// The integer "version" a payload was read with (the written one when the
// payload has none). ValueError / TypeError when it has no integer value.
long long loaded_version(const Json& payload, const Json& serialized);
// Kept entries first, then `owned` (an owned key takes a kept key's place);
// "version" never drops below `loaded_version`.
Json merge_kept(const Json& unknown_fields, Json owned, std::optional<long long> loaded_version);

// Completes a record its from_dict just built from `payload`: keeps the keys
// the record does not know (and, for a record that writes "version", the
// version it was read with). Keys in `retired` count as known and are dropped.
template <class T>
T& _keep_unknown(T& instance, const Json& payload, std::span<const std::string_view> retired = {}) {
  const Json serialized = instance.to_dict();
  Json unknown = unknown_entries(payload, serialized, T::FIELD_NAMES, retired);
  if constexpr (requires { instance._loaded_format_version; }) {
    if (serialized.contains("version")) {
      instance._loaded_format_version = loaded_version(payload, serialized);
    }
  }
  instance._unknown_fields = std::move(unknown);
  return instance;
}

// The record's complete JSON object: its kept keys, then `owned`.
template <class T>
Json _serialized_fields(const T& instance, Json owned) {
  std::optional<long long> loaded;
  if constexpr (requires { instance._loaded_format_version; }) {
    loaded = instance._loaded_format_version;
  }
  return merge_kept(instance._unknown_fields, std::move(owned), loaded);
}

}  // namespace detail

// A fresh run id: 8 lower-case hexadecimal digits.
std::string new_run_id();
// The run id a stored value stands for: its own text, trimmed and lower-cased,
// when that is a valid run id; a fresh one otherwise. Never fails, so no text
// from a document reaches a folder name unchecked.
std::string normalize_run_id(const Json& value);

// A map from frame index to value that keeps insertion order, the way the
// stored document lists an object's keyframes and a rectangle's keys.
template <class V>
class FrameMap {
 public:
  using value_type = std::pair<long long, V>;

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(long long key) const { return index_.contains(key); }

  const V* find(long long key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(long long key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }

  // A key already there keeps its place and takes the new value.
  V& insert_or_assign(long long key, V value) {
    if (V* held = find(key)) return *held = std::move(value);
    index_.emplace(key, items_.size());
    return items_.emplace_back(key, std::move(value)).second;
  }

  bool erase(long long key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
  }

  // Drops every item `drop(key, value)` picks in one pass, the rest in order.
  template <class Pred>
  void erase_if(Pred drop) {
    std::vector<value_type> kept;
    index_.clear();
    for (value_type& item : items_) {
      if (drop(item.first, std::as_const(item.second))) continue;
      index_.emplace(item.first, kept.size());
      kept.push_back(std::move(item));
    }
    items_ = std::move(kept);
  }

  std::vector<long long> keys() const {
    std::vector<long long> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }

  // Like a dictionary: same keys with equal values, order aside.
  bool operator==(const FrameMap& other) const {
    if (size() != other.size()) return false;
    for (const auto& [key, value] : items_) {
      const V* theirs = other.find(key);
      if (!theirs || !(*theirs == value)) return false;
    }
    return true;
  }

 private:
  std::vector<value_type> items_;
  std::unordered_map<long long, std::size_t> index_;
};

// ---------------------------------------------------------------- pictures

// A picture a record keeps while the application runs (a rendered or cached
// mask, a thumbnail), never written to the document: `rows` x `cols` pixels of
// OpenCV's element `type` (CV_8UC1 is 0), row after row with no gaps.
// backend/session_pictures makes one of a cv::Mat and a cv::Mat of one, so the
// records themselves load no image library. Empty: none.
struct Picture {
  int rows = 0;
  int cols = 0;
  int type = 0;
  std::vector<std::uint8_t> bytes;

  bool empty() const { return bytes.empty(); }
};

// ---------------------------------------------------------------- prompt block

// What the operator placed on one keyframe of one tracked object: phrases,
// pins with the Detail Level each was placed with, at most one rectangle, and
// optionally a mask picture that belongs to the prompt.
class PromptBlock {
 public:
  static constexpr std::array<std::string_view, 9> FIELD_NAMES = {
      "texts",     "points",    "labels",         "point_levels", "box",
      "box_level", "mask_path", "mask_signature", "result_mask"};

  std::vector<std::string> texts;
  std::vector<std::vector<double>> points;  // (x, y) as plate fractions
  std::vector<long long> labels;            // 1 plus pin, 0 minus pin
  std::vector<std::optional<std::string>> point_levels;
  std::optional<std::vector<double>> box;  // (x1, y1, x2, y2)
  std::optional<std::string> box_level;
  std::optional<std::string> mask_signature;
  Picture result_mask;  // runtime only

  Json _unknown_fields;  // kept from the last read (null: never read)

  const std::optional<std::string>& mask_path() const { return mask_path_; }
  // A new mask picture (even the same path again) is no longer the render the
  // signature was stamped for, so the signature goes with it.
  void set_mask_path(std::optional<std::string> path);

  std::string level_of(long long index) const;
  std::vector<std::string> pin_levels() const;
  std::string rectangle_level() const;
  void append_pin(std::array<double, 2> point, bool positive,
                  const std::optional<std::string>& level = std::nullopt);
  void drop_pin_level(long long index);

  // Whether the operator placed a phrase, a pin or a rectangle.
  bool has_authored_prompts() const;
  // Nothing authored and no mask picture.
  bool is_empty() const;
  // Whether the block can start a track: a phrase, a rectangle or a mask picture.
  bool can_anchor() const;
  // A short account for the layer list: the quoted phrases, "mask", "box" and the pin counts.
  std::string summary() const;

  // The stored form, keys in field order (unknown keys kept from the last read).
  Json to_dict() const;
  // The block of a stored form; missing fields take their defaults.
  static PromptBlock from_dict(const Json& d);

  bool operator==(const PromptBlock& other) const;

 private:
  std::optional<std::string> mask_path_;
};

// ---------------------------------------------------------------- keyframe

// One frame of one tracked object on which the operator placed prompts, or a
// resume checkpoint of a track.
class Keyframe {
 public:
  static constexpr std::array<std::string_view, 7> FIELD_NAMES = {
      "frame_index",      "prompt",    "is_corrective", "is_resume_checkpoint",
      "resume_direction", "base_mask", "mask_cache"};

  explicit Keyframe(long long frame, PromptBlock block = {})
      : frame_index(frame), prompt(std::move(block)) {}

  long long frame_index;
  PromptBlock prompt;
  bool is_corrective = false;
  bool is_resume_checkpoint = false;
  std::optional<std::string> resume_direction;
  Picture base_mask;   // runtime only
  Picture mask_cache;  // runtime only

  Json _unknown_fields;

  // The operator's own keyframe with content (not a resume checkpoint).
  bool is_authored() const;
  // The prompt asks the model to find the object (a rectangle or a phrase).
  bool searches() const;

  // The stored form, keys in field order (unknown keys kept from the last read).
  Json to_dict() const;
  // The keyframe of a stored form; missing fields take their defaults.
  static Keyframe from_dict(const Json& d);

  // An independent copy: prompt and cached masks included.
  std::shared_ptr<Keyframe> clone() const;

  bool operator==(const Keyframe& other) const;
};

// A layer's keyframe mirror and its primary object hold the same records.
using KeyframeMap = FrameMap<std::shared_ptr<Keyframe>>;
// Same frames with equal keyframes (by value), order aside.
bool keyframes_equal(const KeyframeMap& a, const KeyframeMap& b);
// The same frames, each keyframe cloned.
KeyframeMap clone_keyframes(const KeyframeMap& map);

// ---------------------------------------------------------------- tracked object

// One object the segmenter tracks, with its label, origin and keyframes.
class ObjectMeta {
 public:
  static constexpr std::array<std::string_view, 8> FIELD_NAMES = {
      "sam3_obj_id",     "label",        "origin_frame", "origin_kind",
      "parent_layer_id", "instance_uid", "keyframes",    "tracked"};

  // `instance_uid` none: a freshly minted one.
  explicit ObjectMeta(long long id, std::optional<std::string> uid = std::nullopt);

  long long sam3_obj_id;
  std::string label;
  long long origin_frame = 0;
  ObjectOrigin origin_kind = "text";
  std::optional<long long> parent_layer_id;
  std::string instance_uid;
  KeyframeMap keyframes;
  bool tracked = false;  // runtime only

  Json _unknown_fields;

  // The stored form, keys in field order (unknown keys kept from the last read).
  Json to_dict() const;
  // The object of a stored form; missing fields take their defaults.
  static ObjectMeta from_dict(const Json& d);

  bool operator==(const ObjectMeta& other) const;
};

// ---------------------------------------------------------------- layer

// (x1, y1, x2, y2), plate fractions. Its JSON form is the list of the four, as
// Json(rect) writes it.
using Rect = std::array<double, 4>;
using RectTrack = FrameMap<Rect>;

namespace detail {

// Per-frame boxes as a list of (frame, box) pairs, the form the crop-box
// setters read.
Json crop_boxes_json(const std::map<long long, Rect>& boxes);

}  // namespace detail

// One user-visible layer (or, with `is_group`, a folder header grouping
// layers one level deep): identity, look, member objects and the per-layer
// state the matting, clean-up and merge stages keep with it.
class Layer {
 public:
  static constexpr std::array<std::string_view, 32> FIELD_NAMES = {
      "object_id", "name", "color", "artifact_uid", "visible", "locked", "overlay_alpha",
      "member_obj_ids", "keyframes", "constraint_bbox", "cleanup_crop_matched", "crop_boxes",
      "effect_rects", "effect_rect_keyframes", "trimap_marks", "trimap_marks_done", "trimap_carry",
      "trimap_recovery_token", "soft_strength", "source", "source_label", "alpha_dir",
      "masks_dir_str", "merged_source_ids", "merged_source_uids", "merge_managed", "merge_purpose",
      "thumb_anchor_frame", "is_group", "group_id", "expanded", "thumbnail"};

  // The uid is normalised on construction; none mints a fresh one.
  Layer(long long id, std::string layer_name, std::string layer_color,
        std::optional<std::string> uid = std::nullopt);

  long long object_id;
  std::string name;
  std::string color;
  std::string artifact_uid;
  bool visible = true;
  bool locked = false;
  double overlay_alpha = OVERLAY_FILL_ALPHA;
  std::vector<long long> member_obj_ids;
  KeyframeMap keyframes;  // runtime mirror of the primary object's keyframes
  std::vector<double> constraint_bbox = {0.0, 0.0, 1.0, 1.0};
  bool cleanup_crop_matched = false;
  std::map<long long, Rect> crop_boxes;  // the layer's crop box per frame
  std::vector<Rect> effect_rects;
  std::vector<RectTrack> effect_rect_keyframes;
  std::map<long long, std::vector<app::trimap_marks::TrimapMark>> trimap_marks;
  std::map<long long, std::string> trimap_marks_done;
  std::optional<app::trimap_marks::TrimapCarry> trimap_carry;
  std::string trimap_recovery_token;
  std::optional<double> soft_strength;
  std::string source{app::layer_sources::DEFAULT_SOURCE};
  std::optional<std::string> source_label;
  std::optional<std::string> alpha_dir;
  std::optional<std::string> masks_dir_str;
  std::vector<long long> merged_source_ids;
  std::vector<std::string> merged_source_uids;
  bool merge_managed = true;
  std::string merge_purpose = "user";
  std::optional<long long> thumb_anchor_frame;
  bool is_group = false;
  std::optional<long long> group_id;
  bool expanded = true;
  Picture thumbnail;  // runtime only

  Json _unknown_fields;

  // The bound hard-mask folder, a view of `masks_dir_str` ("" reads as none).
  std::optional<std::filesystem::path> masks_dir() const;
  void set_masks_dir(const std::optional<std::filesystem::path>& path);

  // Whether the session alone vouches that the layer has mask data.
  bool declares_mask_artifact() const;
  // What deleting the layer takes.
  app::deletion::LayerFootprint footprint() const;

  // The stored form, keys in field order (unknown keys kept from the last read).
  Json to_dict() const;
  // The layer of a stored form; missing fields take their defaults.
  static Layer from_dict(const Json& d);

  // Effect rectangles: static at their `effect_rects` pose, or animated by the
  // track at the same index (hidden before the first key, held after the last,
  // linear in between).
  std::vector<Rect> effect_rects_for_frame(long long frame) const;
  // Keys effect rectangle `rect_idx` at `frame` to `bbox`.
  void set_effect_rect_keyframe(long long rect_idx, long long frame, const Rect& bbox);
  // Drops that key; false when there was none.
  bool remove_effect_rect_keyframe(long long rect_idx, long long frame);
  bool has_effect_rect_keyframe(long long frame) const;
  bool has_effect_rect_keyframe_for(long long rect_idx, long long frame) const;
  // Every frame that keys some effect rectangle, ascending.
  std::vector<long long> effect_rect_keyframe_frames() const;
  void _ensure_keyframe_track_len(std::size_t n);

  // "text" (distinct phrases), "points" (pins), "box" (keyframes with a
  // rectangle) over the layer's own keyframes, each only when above zero.
  Json prompt_counts() const;

  bool operator==(const Layer& other) const;
};

// The first layer whose id equals `layer_id` as a whole number (an integer, a
// float truncated, a decimal text); none for an id that does not convert.
const Layer* layer_by_id(const std::vector<Layer>& layers, const Json& layer_id);
Layer* layer_by_id(std::vector<Layer>& layers, const Json& layer_id);

// The same on any holder of a `layers` list; none for no holder.
template <class Holder>
requires requires(Holder& h) { h.layers; }
auto layer_by_id(Holder* session, const Json& layer_id)
    -> decltype(layer_by_id(session->layers, layer_id)) {
  return session ? layer_by_id(session->layers, layer_id) : nullptr;
}

// ---------------------------------------------------------------- colours

// A source of uniform draws, so tests can script the allocation.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double random() = 0;                          // [0, 1)
  virtual double uniform(double low, double high) = 0;  // between the two
};

// A colour for a new layer whose hue keeps clear of the hues in use. Entries
// that cannot be read as colours are skipped. `rng` none: the process-wide
// generator.
std::string allocate_layer_color(const std::vector<std::optional<std::string>>& used_colors,
                                 RandomSource* rng = nullptr);

namespace detail {

// "#RRGGBB" (any case, any number of leading "#", extra characters ignored)
// to HSV. ValueError for a channel that is missing or not hexadecimal.
Hsv _hex_to_hsv(std::string_view value);
std::string _hsv_to_hex(double h, double s, double v);
double _hue_distance(double a, double b);

// ---------------------------------------------------------------- layer form

// The merge purpose a stored layer record names: its text when truthy, "user".
std::string _merge_purpose_from(const Json& record);

std::map<long long, std::vector<app::trimap_marks::TrimapMark>> _parse_trimap_marks(
    const Json& raw);
std::map<long long, std::string> _parse_trimap_marks_done(const Json& raw);
std::optional<double> _parse_soft_strength(const Json& raw);
std::vector<Rect> _parse_rect_list(const Json& raw);
std::optional<Rect> _parse_rect_one(const Json& raw);

}  // namespace detail

// ---------------------------------------------------------------- session

// A layer given either as the record itself or by its id.
struct LayerRef {
  LayerRef(Layer& record) : layer(&record) {}  // NOLINT: either form reads naturally
  LayerRef(long long layer_id) : id(layer_id) {}  // NOLINT
  Layer* layer = nullptr;
  std::optional<long long> id;
};

struct ClearCheckpointOptions {
  std::optional<std::string> direction;
  std::optional<std::set<long long>> layer_ids;
};

// Whether the approved mask picture of a keyframe is there: (SAM 3 object id,
// frame index, keyframe).
using MaskAvailable = std::function<bool(long long, long long, const Keyframe&)>;
struct CorrectionsOptions {
  std::optional<long long> lo;  // inclusive bounds; none: open
  std::optional<long long> hi;
  MaskAvailable mask_available;  // empty: SegSession::approved_mask_on_disk
};

// One pin of a layer: its keyframe's frame, its index there, plus or minus.
struct PinRow {
  long long frame_index;
  long long pin_index;
  bool positive;
  bool operator==(const PinRow&) const = default;
};

// The pins in effect on a frame: points clamped to the plate, labels 1 or 0.
struct EffectivePins {
  std::vector<std::array<double, 2>> points;
  std::vector<long long> labels;
  bool operator==(const EffectivePins&) const = default;
};

struct StampTrimapOptions {
  std::optional<long long> first;  // inclusive bounds; none: open
  std::optional<long long> last;
  std::optional<std::string> made_with;  // none: each frame's signature now
};

struct TrimapCarryOptions {
  // Frames outside the walk whose picture was rebuilt, and the name of that
  // rebuild.
  std::set<long long> republished;
  std::string publication;
};
struct MoveOptions {
  std::optional<Json> target_group_id;
  std::optional<Json> before_id;
};
struct MergedLayerOptions {
  std::optional<std::string> masks_dir;
  std::vector<Json> source_layer_ids;
  std::optional<std::string> color;
  std::optional<long long> explicit_object_id;
  std::string merge_purpose = "user";
};

// What the layers that survive a delete own.
struct SurvivorHoldings {
  std::set<std::string> uids;
  std::set<long long> object_ids;
};

// The whole number a session field holds; none for null and for a value of
// another type.
std::optional<long long> int_value(const Json& field);

// One project's segmentation state: layers and folders, tracked objects, the
// working range, the id counters and the prompt-data run id, plus what lives
// only in memory (selection, notifier, the last track run's outcome).
class SegSession {
 public:
  static constexpr std::array<std::string_view, 23> FIELD_NAMES = {
      "layers", "current_frame", "active_layer_id", "in_point", "out_point", "next_object_id",
      "next_sam3_obj_id", "run_id", "objects", "confidence_map", "notifier",
      "selected_layer_ids", "selection_anchor", "_resume_checkpoints", "_partial_track_stop",
      "_partial_track_masks_saved", "_vram_rollovers", "_track_lost_frames",
      "_newborn_objects", "_track_record_keys", "_track_unapplied_corrections",
      "_track_layer_bboxes", "_track_checkpoints_cleared"};

  // The document fields; every construction ends with `_after_construction`.
  // The frame, the active layer and the working range are held as the document
  // holds them, so a hand-edited value of another type is written back as it
  // was read; `int_value` gives what they mean (null: none).
  struct Fields {
    std::vector<Layer> layers;
    Json current_frame = 0;
    Json active_layer_id;
    Json in_point;
    Json out_point;
    long long next_object_id = 1;
    long long next_sam3_obj_id = 1;
    Json run_id;  // null: a fresh one
    FrameMap<ObjectMeta> objects;
  };

  SegSession();
  explicit SegSession(Fields fields);

  std::vector<Layer> layers;
  Json current_frame = 0;
  Json active_layer_id;
  Json in_point;
  Json out_point;
  long long next_object_id = 1;
  long long next_sam3_obj_id = 1;
  std::string run_id;
  FrameMap<ObjectMeta> objects;
  std::map<long long, double> confidence_map;
  std::unique_ptr<SessionNotifier> notifier = std::make_unique<SessionNotifier>();
  std::set<long long> selected_layer_ids;
  std::optional<long long> selection_anchor;
  Json _resume_checkpoints = Json::array();
  Json _partial_track_stop;  // null: none
  long long _partial_track_masks_saved = 0;
  Json _vram_rollovers = Json::array();
  std::map<long long, std::set<long long>> _track_lost_frames;
  std::set<std::pair<long long, long long>> _newborn_objects;
  std::map<long long, Json> _track_record_keys;
  std::map<long long, std::set<long long>> _track_unapplied_corrections;
  std::map<long long, std::vector<double>> _track_layer_bboxes;
  Json _track_checkpoints_cleared = Json::array();

  Json _unknown_fields;  // null: never read from a document
  std::optional<long long> _loaded_format_version;

  // Fields 1 to 9.
  bool operator==(const SegSession& other) const;

  // -------- document
  // The stored document, current version.
  Json to_dict() const;
  // The session of a stored document (an older version is brought up to date).
  static SegSession from_dict(const Json& d);
  // Starts a new run id for the session's prompt masks and returns it.
  std::string begin_new_run();

  // -------- object registry and lookup
  // A new tracked object with the next segmenter id, registered in the session.
  ObjectMeta& allocate_object(const std::string& label, long long origin_frame,
                              const ObjectOrigin& origin_kind = "text",
                              std::optional<long long> parent_layer_id = std::nullopt);
  // Drops a tracked object and its layer memberships; false when there was none.
  bool remove_object(long long sam3_obj_id);
  // The layer with that id (a whole number, or text of one); none when there is none.
  Layer* get_layer(const Json& object_id);
  const Layer* get_layer(const Json& object_id) const;
  // The layer a reference stands for; none for an unknown id.
  Layer* _resolve(const LayerRef& ref);
  // The active layer, if any.
  Layer* get_active_layer();
  // The active layer when it is among the selected layers.
  Layer* active_layer_in_selection();
  // Copies each layer's sole object's keyframes into the layer's mirror.
  void sync_objects_to_layers();
  // Copies each layer's keyframe mirror back to its primary object.
  void sync_layers_to_objects();

  // -------- instances and keyframes
  // The layer's first member object, whose keyframes the layer shows.
  std::optional<long long> primary_obj_id(LayerRef layer);
  ObjectMeta* instance(long long sam3_obj_id);
  std::vector<ObjectMeta*> layer_instances(LayerRef layer);
  ObjectMeta* sole_instance(LayerRef layer);
  // The primary object's own map, else the layer's mirror, else `scratch`
  // (a map that belongs to nothing).
  KeyframeMap& _primary_keyframes(LayerRef layer, KeyframeMap& scratch);
  ObjectMeta& add_instance(LayerRef layer, const std::string& label = "",
                           long long origin_frame = 0, const ObjectOrigin& origin_kind = "text");
  std::shared_ptr<Keyframe> get_or_create_keyframe(long long sam3_obj_id, long long frame_index,
                                                   bool is_corrective = false);
  // The keyframe of the layer's primary object at the frame, made when missing.
  std::shared_ptr<Keyframe> get_or_create_keyframe_for_layer(LayerRef layer,
                                                             long long frame_index,
                                                             bool is_corrective = false);
  struct LayerKeyframe {
    long long obj_id;
    long long frame_index;
    std::shared_ptr<Keyframe> keyframe;
  };
  // (object id, frame, keyframe) of every keyframe of the layer's objects.
  std::vector<LayerKeyframe> iter_layer_keyframes(LayerRef layer);
  // (frame, phrase) of each distinct phrase on the layer's keyframes, first use first.
  std::vector<std::pair<long long, std::string>> layer_unique_texts(LayerRef layer);

  // -------- layer keyframes and approved masks
  // A regular file at the prompt's mask path (the ids are ignored).
  static bool approved_mask_on_disk(long long obj_id, long long frame_index, const Keyframe& kf);
  // Frames of corrections whose approved mask is missing or stale, ascending.
  std::vector<long long> corrections_without_mask(LayerRef layer,
                                                  const CorrectionsOptions& options = {});
  // The stamp of the prompts authored on `kf`; none for no keyframe.
  static std::optional<std::string> prompt_signature(long long frame_index, const Keyframe* kf);
  // Records that the keyframe's mask was approved for the prompts of `signature`.
  static void stamp_approved_mask(long long frame_index, Keyframe& kf,
                                  const std::optional<std::string>& signature);
  // An unstamped mask is trusted.
  static bool approved_mask_is_current(long long frame_index, const Keyframe& kf);
  // The frames of the layer's keyframes, ascending.
  std::vector<long long> layer_keyframe_indices(LayerRef layer);
  // "text", "points", "box", each only when above zero.
  Json layer_prompt_counts(LayerRef layer);

  // -------- search boxes
  // (frame, rectangle) of every search rectangle on the layer's keyframes.
  std::vector<std::pair<long long, Rect>> search_boxes(LayerRef layer);
  // The search rectangle on the layer's keyframe at the frame, if any.
  std::optional<Rect> keyframe_search_box(LayerRef layer, long long frame_index);
  // The Detail Level that rectangle was drawn with (the default without one).
  std::string keyframe_search_box_level(LayerRef layer, long long frame_index);
  // Four finite numbers (or numeric texts), clamped to the plate and put in
  // order, with both sides at least a hundredth; none otherwise.
  static std::optional<Rect> _normalize_search_box(const Json& box);
  // Sets the search rectangle of the layer's keyframe at the frame; false for a
  // box that does not read.
  bool set_search_box(LayerRef layer, long long frame_index, const Json& box,
                      bool is_corrective = false);
  // Removes that rectangle; false when there was none.
  bool clear_search_box(LayerRef layer, long long frame_index);

  // -------- pin queries
  Layer* _layer_of(LayerRef layer);
  const Layer* _layer_of(LayerRef layer) const;
  // The sole instance's own map, else the layer's mirror, else `scratch`.
  KeyframeMap& _pin_keyframes(LayerRef layer, KeyframeMap& scratch);
  // (frame, index, positive) of every pin on the layer's keyframes, by frame.
  std::vector<PinRow> layer_pin_rows(LayerRef layer);
  // The pins that act on the frame: those of the nearest keyframe at or before it.
  EffectivePins layer_effective_pins(LayerRef layer, long long frame_index);
  static EffectivePins effective_pins_for_keyframes(const KeyframeMap* keyframes,
                                                    long long frame_index);
  // The Detail Level of each of those pins.
  std::vector<std::string> layer_effective_pin_levels(LayerRef layer, long long frame_index);
  static std::vector<std::string> effective_pin_levels_for_keyframes(const KeyframeMap* keyframes,
                                                                     long long frame_index);

  // -------- pin edits
  // Moves one pin of the layer's keyframe; false when there is no such pin.
  bool set_layer_pin_position(LayerRef layer, long long frame_index, long long pin_index,
                              double x_norm, double y_norm, bool is_corrective = false);
  // Removes one pin from the layer's keyframe; the frames whose keyframes changed.
  std::vector<long long> remove_layer_pin(LayerRef layer, long long frame_index,
                                          long long pin_index);

  // -------- text prompts and keyframe edits
  // The object whose keyframe took the phrase; none when it was there already.
  ObjectMeta* add_text_to_layer(LayerRef layer, long long frame_index, const std::string& text);
  // `text` none: every phrase.
  bool clear_text(LayerRef layer, long long frame_index,
                  const std::optional<std::string>& text = std::nullopt);
  // Adds a plus or minus pin to the object's keyframe at the frame, made when missing.
  bool add_keyframe_point(long long sam3_obj_id, long long frame_index, double x_norm,
                          double y_norm, bool positive, bool is_corrective = false,
                          const std::optional<std::string>& level = std::nullopt);
  // Deletes the layer's keyframe at the frame; false when there was none.
  bool delete_keyframe_for_layer(long long layer_id, long long frame_index);
  // (first, last) frame of the work range: the in/out points, else the whole clip.
  std::pair<long long, long long> get_effective_range(long long total_frames) const;

  // -------- resume checkpoints
  // The object's keyframe at the frame when the operator authored it.
  std::shared_ptr<Keyframe> authored_key_at(long long obj_id, long long frame_index);
  // Places a track's resume checkpoints as keyframes; how many were placed.
  long long apply_resume_checkpoints(const Json& records);
  // Removes resume checkpoints (of some layers or one direction); how many went.
  long long clear_resume_checkpoints(const ClearCheckpointOptions& options = {});

  // -------- trimap marks: the reads are const and touch nothing, so matting
  // threads may share them while no edit runs.
  std::vector<app::trimap_marks::TrimapMark> trimap_marks(LayerRef layer,
                                                          long long frame_index) const;
  // The frames that hold the layer's trimap marks, ascending.
  std::vector<long long> layer_trimap_mark_frames(LayerRef layer) const;
  // Sets (null: clears) the layer's soft strength, clamped; the value kept.
  std::optional<double> set_soft_strength(LayerRef layer, const Json& value);
  // The layer's record of marks carried across frames, if any.
  const app::trimap_marks::TrimapCarry* trimap_carry(LayerRef layer) const;
  // Whether carried marks act on the frame.
  bool trimap_carried_on(LayerRef layer, long long frame_index) const;
  // The stamp of the marks that act on the frame (own and carried).
  std::string trimap_frame_signature(LayerRef layer, long long frame_index) const;
  static bool _drop_carried_trimap_frame(Layer& layer, long long frame_index);
  // Drops the carried marks from every frame they act on; those frames.
  std::vector<long long> drop_carried_trimap_frames(LayerRef layer);
  // Adds a trimap mark to the layer's frame; false for an unknown layer.
  bool add_trimap_mark(LayerRef layer, long long frame_index, app::trimap_marks::TrimapMark mark);
  // Removes the frame's mark at `index`; false when there is none.
  bool remove_trimap_mark(LayerRef layer, long long frame_index, long long index);
  // Undoes the frame's last mark (or its carried marks); how many went (0 or 1).
  long long undo_trimap_mark(LayerRef layer, long long frame_index);
  // Removes every mark of the frame; how many went.
  long long clear_trimap_marks(LayerRef layer, long long frame_index);

  // -------- trimap mark states and the carry record
  // Where the frame's marks stand against its matte: none, pending, done or removed.
  std::string_view trimap_marks_state(LayerRef layer, long long frame_index) const;
  static std::vector<long long> _trimap_frames_of_note(const Layer& layer);
  // The frames whose marks changed since their mattes were made.
  std::vector<long long> trimap_marks_waiting(LayerRef layer) const;
  // Stamps the frames' marks as made into mattes; the frames whose stamp changed.
  std::vector<long long> stamp_trimap_marks_done(LayerRef layer,
                                                 const StampTrimapOptions& options = {});
  // The frames whose carried token changed: the frames a recompute runs.
  std::vector<long long> record_trimap_carry(LayerRef layer,
                                             const std::map<long long, std::string>& stamps,
                                             const std::set<long long>& answered,
                                             const std::set<long long>& key_frames,
                                             const TrimapCarryOptions& options = {});
  // Forgets the carry record; the frames it acted on.
  std::vector<long long> clear_carried_trimap_marks(LayerRef layer);
  // The frames carried marks act on.
  std::vector<long long> carried_trimap_frames(LayerRef layer) const;
  // Removes every mark, stamp and carry of the layer; the frames that had any.
  std::vector<long long> reset_trimap_marks(LayerRef layer);

  // -------- per-frame crop boxes
  // Replaces the layer's per-frame crop boxes; false for an unknown layer.
  bool set_layer_crop_boxes(const Json& object_id, const Json& boxes);
  // Sets the given frames' crop boxes, keeping the others; false for an unknown layer.
  bool update_layer_crop_boxes(const Json& object_id, const Json& boxes);
  // Removes every crop box of the layer; false for an unknown layer.
  bool clear_layer_crop_boxes(const Json& object_id);

  // -------- track scope, folder cascade, selection
  // The layers a track runs on (the selection when the scope is the selection).
  std::vector<Layer*> trackable_layers(bool require_prompts = false);
  // Whether any keyframe of the layer holds authored prompts.
  bool layer_has_prompts(LayerRef layer);
  // Whether a track runs on the selected layers rather than on all.
  bool track_scope_is_selection() const;
  // Whether the layer is a folder header.
  bool is_group(const Layer* layer) const;
  // Whether the layer with that id is a folder header.
  bool is_group(const Json& layer_id) const;
  // The layers inside the folder, in list order.
  std::vector<Layer*> group_children(const Json& group_id);
  bool effective_visible(const Layer& layer) const;
  bool effective_locked(const Layer& layer) const;
  // The ids with every selected folder replaced by its layers.
  std::set<long long> expand_selection(const std::vector<Json>& ids);
  // The layers as the layer list shows them: folders with their children.
  std::vector<Layer*> layer_display_order();
  // The selected layers (folders expanded) in display order.
  std::vector<Layer*> selected_layers_in_order();
  // The active layer when selected, else the first selected one.
  Layer* active_selected_layer();
  // The ids of the selected layers in display order.
  std::vector<long long> selected_contract_ids();
  void _normalize_group_order();

  // -------- names
  // The layer names in use, leaving out one layer.
  std::set<std::string> taken_layer_names(std::optional<long long> exclude_id = std::nullopt) const;
  // A layer name from `base` that no other layer has, numbered when taken.
  std::string unique_name(std::string_view base,
                          std::optional<long long> exclude_id = std::nullopt) const;
  // The name an explicit rename gives: `name`, numbered when taken.
  std::string resolve_name(std::string_view name,
                           std::optional<long long> exclude_id = std::nullopt) const;
  // Why `name` cannot be a layer's name; none when it can.
  std::optional<std::string> name_refusal(std::string_view name,
                                          std::optional<long long> exclude_id = std::nullopt) const;

  // -------- folders and moves
  // Adds a folder holding the given layers.
  Layer& create_group(const std::string& name, const std::vector<Json>& member_ids = {},
                      std::optional<std::string> color = std::nullopt);
  // Dissolves the folder, keeping its layers; false for no folder.
  bool ungroup(const Json& group_id);
  // Moves the layer into the folder; false when either is not there.
  bool add_to_group(const Json& layer_id, const Json& group_id);
  // Takes the layer out of its folder; false when it was in none.
  bool remove_from_group(const Json& layer_id);
  // Moves the layers as a block before a layer or into a folder; false when nothing moved.
  bool move_layers(const std::vector<Json>& layer_ids, const MoveOptions& options = {});
  // Moves the folder with its layers before another row (none: to the end); false for no folder.
  bool move_group(const Json& group_id, std::optional<Json> before_id = std::nullopt);
  // The ids of every layer that is not a folder header.
  std::set<long long> exportable_layer_ids() const;

  // -------- creation and duplication
  std::string _allocate_layer_color() const;
  // Adds a new empty layer with a free name and a colour.
  Layer& create_layer(const std::string& name, std::optional<std::string> color = std::nullopt);
  // (source id, id of its new copy): the copies are the last entries of
  // `layers`; look them up by id, since later edits may move them.
  std::vector<std::pair<long long, long long>> duplicate_layer(
      const Json& object_id, std::optional<std::string> name = std::nullopt);

  // -------- deletion
  // What deleting the layers would remove on disk, per layer (locked ones left out).
  std::vector<app::deletion::LayerFootprint> deletion_footprint(const std::vector<Json>& layer_ids,
                                                                bool respect_locked = true);
  // The uids and object ids the other layers keep live once these are deleted.
  SurvivorHoldings live_bounds_excluding(const std::vector<Json>& layer_ids) const;
  // Removes the layer's record and its objects from the session; false for no layer.
  bool _delete_layer_record(long long object_id);
  // The layers shown on the plate (folder visibility applied).
  std::vector<Layer*> visible_layers();

  // -------- merged layers and inheritance
  // The merged layer made from exactly these sources for the purpose, if any.
  std::optional<long long> find_merged_layer_id(const std::vector<Json>& source_layer_ids,
                                                const std::string& merge_purpose = "user");
  // The merged layer a managed merge of these sources reuses; none for a user merge.
  std::optional<long long> reusable_merged_layer_id(const std::vector<Json>& source_layer_ids,
                                                    const std::string& merge_purpose = "user");
  // That reusable id, else a fresh layer id.
  long long reserve_merged_layer_id(const std::vector<Json>& source_layer_ids,
                                    const std::string& merge_purpose = "user");
  // Adds (or refreshes) the merged layer of its sources, inheriting what they hold.
  Layer& add_merged_layer(const std::string& name, const std::optional<std::string>& alpha_dir,
                          const MergedLayerOptions& options = {});
  std::vector<std::string> _source_uids(const std::vector<long long>& ids);
  void _inherit_from_sources(Layer& layer, const std::vector<long long>& source_ids);
  std::map<long long, Rect> _union_crop_boxes(const std::vector<long long>& source_ids);
  // The layer's effect rectangles, a merged layer's from its sources, without repeats.
  std::vector<Rect> resolve_effect_rects(LayerRef layer);

  // -------- track hand-off and farm merge-back
  // A track's run-time state for a farm hand-off: checkpoints, stops, lost frames.
  Json track_runtime_handoff() const;
  // Takes in a farm track's run-time state (checkpoints, stops, lost frames).
  void apply_track_runtime_handoff(const Json& data);
  // Brings a farm session's layers into this one; the ids added or changed.
  // TypeError, before any change, for a track_runtime that is neither a map nor
  // null, or whose track_checkpoints_cleared holds an entry that is no map.
  std::vector<long long> merge_remote_result(SegSession* remote,
                                             const std::optional<Json>& track_runtime = std::nullopt);

 private:
  void _after_construction();
};

// ---------------------------------------------------------------- layer filters

// The folder cascade when the holder has one, else the layer's own eye.
bool layer_is_visible(const SegSession& session, const Layer& layer);
std::vector<Layer*> layers_on_plate(SegSession& session);
bool is_operator_layer(const Layer& layer);
struct MaskBearingOptions {
  std::optional<std::filesystem::path> clip_root;
  long long start_frame = app::frame_naming::DEFAULT_START_FRAME;
};
std::vector<const Layer*> mask_bearing_layers(const std::vector<const Layer*>& layers,
                                              const MaskBearingOptions& options = {});

// ---------------------------------------------------------------- add-prompt request

// The parameters of the segmentation host's add_prompt command for one keyframe.
Json build_keyframe_prompt_args(const Keyframe& keyframe, long long obj_id);

}  // namespace twk::seg_session
