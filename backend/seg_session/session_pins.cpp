// Search rectangles and pins on a layer's keyframes: reading them, the pins
// and levels in effect on a frame, and the edits that draw, move and remove them.

#include <algorithm>
#include <cmath>
#include <set>

#include "app/sam3_detail_level.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"

namespace twk::seg_session {

namespace detail_level = app::sam3_detail_level;

namespace {

// The largest per-coordinate difference at which a rectangle is the one held.
constexpr double SAME_BOX_EPS = 1e-07;

// A coordinate on the plate. Not-a-number fails both comparisons and so ends
// at the upper bound, the way the application clamps.
double clamp_unit(double v) { return std::max(0.0, std::min(1.0, v)); }

// True for a non-empty box of any length, while stored_rect wants exactly four numbers. A box of
// three values can therefore be cleared and has a level, yet is never reported as a rectangle.
bool has_box(const PromptBlock& prompt) { return prompt.box && !prompt.box->empty(); }

std::optional<Rect> stored_rect(const PromptBlock& prompt) {
  if (!prompt.box || prompt.box->size() != 4) return std::nullopt;
  const std::vector<double>& b = *prompt.box;
  return Rect{b[0], b[1], b[2], b[3]};
}

// Gives a borrowed pointer, or null when the frame has no keyframe. It stays good only while
// something still owns that keyframe, so don't hold it across an erase.
const Keyframe* keyframe_at(const KeyframeMap& map, long long frame_index) {
  const std::shared_ptr<Keyframe>* held = map.find(frame_index);
  return held ? held->get() : nullptr;
}

// Copies the entries out and sorts them by frame, so callers don't depend on the map's own order.
// The keyframe pointers are borrowed from the map.
std::vector<std::pair<long long, const Keyframe*>> by_frame(const KeyframeMap& map) {
  std::vector<std::pair<long long, const Keyframe*>> entries;
  for (const auto& [frame, keyframe] : map) entries.emplace_back(frame, keyframe.get());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Damaged data may hold unequal numbers of points and labels. Only indexes present in both count
// as pins: five points with four labels give four.
std::size_t pin_count(const PromptBlock& prompt) {
  return std::min(prompt.points.size(), prompt.labels.size());
}

}  // namespace

// ---------------------------------------------------------------- search boxes

std::optional<Rect> SegSession::_normalize_search_box(const Json& box) {
  return detail::normalized_rect(box);
}

// Lists rectangles in ascending frame order and leaves out resume checkpoints. keyframe_search_box
// does not skip those, so a checkpoint's rectangle can still be read by asking for its frame.
std::vector<std::pair<long long, Rect>> SegSession::search_boxes(LayerRef layer) {
  KeyframeMap scratch;
  std::vector<std::pair<long long, Rect>> out;
  for (const auto& [frame, keyframe] : by_frame(_primary_keyframes(layer, scratch))) {
    const std::optional<Rect> rect = stored_rect(keyframe->prompt);
    if (rect && !keyframe->is_resume_checkpoint) out.emplace_back(frame, *rect);
  }
  return out;
}

std::optional<Rect> SegSession::keyframe_search_box(LayerRef layer, long long frame_index) {
  KeyframeMap scratch;
  const Keyframe* keyframe = keyframe_at(_primary_keyframes(layer, scratch), frame_index);
  return keyframe ? stored_rect(keyframe->prompt) : std::nullopt;
}

// Falls back to the default level when the layer, the keyframe or the box is absent, so the caller
// always gets a usable string.
std::string SegSession::keyframe_search_box_level(LayerRef layer, long long frame_index) {
  KeyframeMap scratch;
  const Keyframe* keyframe = keyframe_at(_primary_keyframes(layer, scratch), frame_index);
  if (!keyframe || !has_box(keyframe->prompt)) return std::string(detail_level::DEFAULT);
  return keyframe->prompt.rectangle_level();
}

// Returns true only when the rectangle really changed. An unknown layer, an unusable box or the
// rectangle already held returns false before a keyframe is created, a mask dropped or a signal
// sent.
bool SegSession::set_search_box(LayerRef ref, long long frame_index, const Json& box,
                                bool is_corrective) {
  Layer* layer = _resolve(ref);
  if (!layer) return false;
  const std::optional<Rect> rect = _normalize_search_box(box);
  if (!rect) return false;
  const std::optional<Rect> held = keyframe_search_box(*layer, frame_index);
  if (held) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i)
      same = same && std::abs((*held)[i] - (*rect)[i]) <= SAME_BOX_EPS;
    // Every coordinate must be within the tolerance: 0.2 against 0.20000001 differs by 1e-08 and
    // counts as the same, while a shift of 1e-06 in one coordinate counts as a move. Leaving here
    // keeps the existing masks.
    if (same) return false;
  }
  KeyframeMap scratch;
  const Keyframe* before = keyframe_at(_primary_keyframes(*layer, scratch), frame_index);
  // Must be read before the keyframe is created and the box written, since afterwards the prompt
  // is no longer empty and the choice of signal below would be wrong.
  const bool was_empty = !before || before->prompt.is_empty();
  const std::shared_ptr<Keyframe> keyframe =
      get_or_create_keyframe_for_layer(*layer, frame_index, is_corrective);
  PromptBlock& prompt = keyframe->prompt;
  // A moved or resized rectangle keeps the level it was first drawn with.
  if (!held || !detail::non_empty(prompt.box_level)) prompt.box_level = detail_level::current();
  // The level test above uses the rectangle held before this write, which is how a first drawing
  // is told from a move.
  prompt.box = std::vector<double>(rect->begin(), rect->end());
  prompt.set_mask_path(std::nullopt);
  prompt.result_mask = {};
  detail::drop_cached_masks(*keyframe);
  // The flag is only ever raised here. A later edit that is not corrective leaves it set.
  if (is_corrective) keyframe->is_corrective = true;
  // prompt_added is kept for a frame that had no prompt at all. Any change to a frame that already
  // held something, such as a phrase or an older rectangle, goes out as prompt_removed.
  if (was_empty) {
    notifier->prompt_added(layer->object_id, frame_index);
  } else {
    notifier->prompt_removed(layer->object_id, frame_index);
  }
  return true;
}

// Clears the box on every instance of the layer that has one on this frame, then sends a single
// signal however many instances changed. Returns false, silently, when none did.
bool SegSession::clear_search_box(LayerRef ref, long long frame_index) {
  Layer* layer = _resolve(ref);
  if (!layer) return false;
  const std::optional<long long> primary = primary_obj_id(*layer);
  bool changed = false;
  for (ObjectMeta* object : layer_instances(*layer)) {
    const std::shared_ptr<Keyframe>* held = object->keyframes.find(frame_index);
    if (!held || !has_box((*held)->prompt)) continue;
    // A copy of the shared pointer, because held points into the map and the erase below would
    // leave it dangling.
    const std::shared_ptr<Keyframe> keyframe = *held;
    PromptBlock& prompt = keyframe->prompt;
    prompt.box.reset();
    prompt.box_level.reset();
    prompt.set_mask_path(std::nullopt);
    prompt.result_mask = {};
    detail::drop_cached_masks(*keyframe);
    const bool is_primary = object->sam3_obj_id == primary;
    // Asked only after the box and mask path are gone, as a leftover mask path would make the
    // prompt count as non-empty and keep the keyframe alive.
    if (prompt.is_empty()) {
      object->keyframes.erase(frame_index);
      if (is_primary) layer->keyframes.erase(frame_index);
    } else if (is_primary) {
      // Puts the same keyframe object into the layer's own map, so that the primary instance and
      // the layer go on sharing one record.
      layer->keyframes.insert_or_assign(frame_index, keyframe);
    }
    changed = true;
  }
  if (!changed) return false;
  notifier->prompt_removed(layer->object_id, frame_index);
  return true;
}

// ---------------------------------------------------------------- pin queries

Layer* SegSession::_layer_of(LayerRef layer) { return _resolve(layer); }

// Needs either a layer pointer or an id in the reference: the id is dereferenced without a check
// when the pointer is null.
const Layer* SegSession::_layer_of(LayerRef layer) const {
  return layer.layer ? layer.layer : get_layer(*layer.id);
}

// Picks the map that holds the layer's pins: that of the instance sole_instance gives, else the
// layer's own. An unknown layer yields the caller's scratch map, so callers need no null check,
// but the scratch must outlive the returned reference. Otherwise the reference is to live data,
// and edits through it stick.
KeyframeMap& SegSession::_pin_keyframes(LayerRef ref, KeyframeMap& scratch) {
  Layer* layer = _resolve(ref);
  if (!layer) return scratch;
  if (ObjectMeta* sole = sole_instance(*layer)) return sole->keyframes;
  return layer->keyframes;
}

std::vector<PinRow> SegSession::layer_pin_rows(LayerRef layer) {
  KeyframeMap scratch;
  std::vector<PinRow> rows;
  for (const auto& [frame, keyframe] : by_frame(_pin_keyframes(layer, scratch))) {
    const PromptBlock& prompt = keyframe->prompt;
    for (std::size_t i = 0; i < pin_count(prompt); ++i) {
      // The row carries the pin's raw index, so it fits the index the edit methods take. Points
      // with too few coordinates get a row too. Only label 1 is positive; a label of 2 reads as
      // negative.
      rows.push_back({frame, static_cast<long long>(i), prompt.labels[i] == 1});
    }
  }
  return rows;
}

// Looks at exactly this frame and never borrows from neighbouring keyframes. A null map or a
// missing keyframe gives empty pins. Coordinates are clamped in the copy, and the stored points
// stay as they were.
EffectivePins SegSession::effective_pins_for_keyframes(const KeyframeMap* keyframes,
                                                       long long frame_index) {
  EffectivePins pins;
  const Keyframe* keyframe = keyframes ? keyframe_at(*keyframes, frame_index) : nullptr;
  if (!keyframe) return pins;
  const PromptBlock& prompt = keyframe->prompt;
  for (std::size_t i = 0; i < pin_count(prompt); ++i) {
    const std::vector<double>& point = prompt.points[i];
    // Skipped pins shift the later ones down, so positions in the result are not pin indexes. The
    // level query must apply the same filter to stay aligned with this one.
    if (point.size() < 2) continue;
    pins.points.push_back({clamp_unit(point[0]), clamp_unit(point[1])});
    pins.labels.push_back(prompt.labels[i] == 1 ? 1 : 0);
  }
  return pins;
}

std::vector<std::string> SegSession::effective_pin_levels_for_keyframes(
    const KeyframeMap* keyframes, long long frame_index) {
  std::vector<std::string> levels;
  const Keyframe* keyframe = keyframes ? keyframe_at(*keyframes, frame_index) : nullptr;
  if (!keyframe) return levels;
  const PromptBlock& prompt = keyframe->prompt;
  for (std::size_t i = 0; i < pin_count(prompt); ++i) {
    // The level is looked up by the raw index i, not by the position in the result. With pin 1
    // malformed, pin 2's level lands in slot 1, beside its point.
    if (prompt.points[i].size() >= 2) levels.push_back(prompt.level_of(static_cast<long long>(i)));
  }
  return levels;
}

EffectivePins SegSession::layer_effective_pins(LayerRef layer, long long frame_index) {
  KeyframeMap scratch;
  return effective_pins_for_keyframes(&_pin_keyframes(layer, scratch), frame_index);
}

std::vector<std::string> SegSession::layer_effective_pin_levels(LayerRef layer,
                                                                long long frame_index) {
  KeyframeMap scratch;
  return effective_pin_levels_for_keyframes(&_pin_keyframes(layer, scratch), frame_index);
}

// ---------------------------------------------------------------- pin edits

bool SegSession::set_layer_pin_position(LayerRef ref, long long frame_index, long long pin_index,
                                        double x_norm, double y_norm, bool is_corrective) {
  Layer* layer = _resolve(ref);
  if (!layer) return false;
  KeyframeMap scratch;
  const std::shared_ptr<Keyframe>* held = _pin_keyframes(*layer, scratch).find(frame_index);
  if (!held) return false;
  // Edits the shared keyframe in place, so any other map holding the same pointer sees the move
  // without a rebuild.
  Keyframe& keyframe = **held;
  std::vector<std::vector<double>>& points = keyframe.prompt.points;
  // The negative test comes first because the cast would turn -1 into a huge index.
  if (pin_index < 0 || static_cast<std::size_t>(pin_index) >= points.size()) return false;
  // Replaces the whole point, so extra coordinates are dropped. The pin's label and level keep
  // their places.
  points[static_cast<std::size_t>(pin_index)] = {clamp_unit(x_norm), clamp_unit(y_norm)};
  detail::drop_cached_masks(keyframe);
  if (is_corrective) keyframe.is_corrective = true;
  notifier->prompt_removed(layer->object_id, frame_index);
  return true;
}

// Removes the pin at this index from each instance that has one there, and returns the changed
// frames: the given frame, or nothing.
std::vector<long long> SegSession::remove_layer_pin(LayerRef ref, long long frame_index,
                                                    long long pin_index) {
  Layer* layer = _resolve(ref);
  if (!layer) return {};
  std::vector<KeyframeMap*> maps;
  for (ObjectMeta* object : layer_instances(*layer)) maps.push_back(&object->keyframes);
  const bool own_map_only = maps.empty();
  // A layer without instances keeps its prompts in its own map, so that map is edited instead.
  if (own_map_only) maps.push_back(&layer->keyframes);
  std::set<long long> changed;
  for (KeyframeMap* map : maps) {
    const std::shared_ptr<Keyframe>* held = map->find(frame_index);
    if (!held) continue;
    // Keeps the keyframe alive through the erase below, which may drop the map's own reference.
    const std::shared_ptr<Keyframe> keyframe = *held;
    PromptBlock& prompt = keyframe->prompt;
    if (pin_index < 0 || static_cast<std::size_t>(pin_index) >= prompt.points.size()) continue;
    const auto at = static_cast<std::ptrdiff_t>(pin_index);
    prompt.points.erase(prompt.points.begin() + at);
    prompt.drop_pin_level(pin_index);
    // Damaged data may hold fewer labels than points: the last one goes then.
    if (static_cast<std::size_t>(pin_index) < prompt.labels.size()) {
      prompt.labels.erase(prompt.labels.begin() + at);
    } else if (!prompt.labels.empty()) {
      prompt.labels.pop_back();
    }
    detail::drop_cached_masks(*keyframe);
    // The rendered mask would show prompts that no longer exist.
    if (!prompt.has_authored_prompts()) prompt.set_mask_path(std::nullopt);
    changed.insert(frame_index);
    // Comes after the mask path is dropped, since a path alone would keep the prompt from being
    // empty and the keyframe from being erased.
    if (prompt.is_empty()) {
      map->erase(frame_index);
      // Signals go out once per changed instance, so two instances give two signals for the same
      // frame, unlike clearing a rectangle.
      notifier->keyframe_cleared(layer->object_id, frame_index);
    } else {
      notifier->prompt_removed(layer->object_id, frame_index);
    }
  }
  // Rebuilds the layers' mirrors from the instances, so a keyframe erased above leaves the layer's
  // map too. A layer edited through its own map has no instances to rebuild from, and the rebuild
  // would empty it.
  if (!own_map_only) sync_objects_to_layers();
  return {changed.begin(), changed.end()};
}

}  // namespace twk::seg_session
