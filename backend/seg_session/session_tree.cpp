// The layer tree: track scope, the folder cascade, display order and the
// selection; names; folders and moves; creation, duplication and deletion;
// and the module's layer filters.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/clip/layer_masks.hpp"
#include "app/layer_naming.hpp"
#include "app/layer_sources.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace {

// Gives the first match, or layers.size() when the id is absent. Callers that erase or index with
// the result must have made sure of the id or compare against the size first.
std::size_t position_of(const std::vector<Layer>& layers, long long id) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].object_id == id) return i;
  }
  return layers.size();
}

}  // namespace

// ---------------------------------------------------------------- cascade and scope

bool SegSession::effective_visible(const Layer& layer) const {
  // A layer's own flag can hide it whatever its folder says. The folder is asked one level up
  // only, since folders cannot be nested, and a group_id that names no folder hides nothing.
  if (!layer.visible) return false;
  if (!layer.group_id) return true;
  const Layer* parent = get_layer(*layer.group_id);
  if (!parent || !parent->is_group) return true;
  return parent->visible;
}

// Locking adds up the other way round from visibility: either flag is enough to lock, and a
// group_id without a matching folder locks nothing.
bool SegSession::effective_locked(const Layer& layer) const {
  if (layer.locked) return true;
  if (!layer.group_id) return false;
  const Layer* parent = get_layer(*layer.group_id);
  if (!parent || !parent->is_group) return false;
  return parent->locked;
}

bool SegSession::is_group(const Layer* layer) const { return layer && layer->is_group; }

bool SegSession::is_group(const Json& layer_id) const { return is_group(get_layer(layer_id)); }

// The pointers lead into `layers` and are dead after any insertion, removal or reordering there.
// Callers that change the list use them first or copy the ids out.
std::vector<Layer*> SegSession::group_children(const Json& group_id) {
  const long long id = values::to_int(group_id);
  std::vector<Layer*> out;
  for (Layer& layer : layers) {
    if (layer.group_id == id && !layer.is_group) out.push_back(&layer);
  }
  return out;
}

// A folder is replaced by its children and never appears itself, while an id without a layer
// passes through unchanged. With folder 3 holding 4 and 5, the ids 3, 5 and 9 give 4, 5 and 9.
std::set<long long> SegSession::expand_selection(const std::vector<Json>& ids) {
  std::set<long long> out;
  for (const Json& raw : ids) {
    const long long id = values::to_int(raw);
    const Layer* layer = get_layer(id);
    if (layer && layer->is_group) {
      for (const Layer* child : group_children(id)) out.insert(child->object_id);
    } else {
      out.insert(id);
    }
  }
  return out;
}

namespace {

std::vector<Json> as_ids(const std::set<long long>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::vector<Layer*> SegSession::trackable_layers(bool require_prompts) {
  std::vector<Layer*> eligible;
  for (Layer& layer : layers) {
    // A folder header has nothing to track, and a layer whose source is not a SAM one is left out
    // however it is selected.
    if (layer.is_group || !app::layer_sources::is_sam_source(layer.source)) continue;
    // The effective flags are used, so hiding or locking a folder takes its children out of
    // tracking as well. Selecting a layer does not override this.
    if (!effective_visible(layer) || effective_locked(layer)) continue;
    eligible.push_back(&layer);
  }
  const std::set<long long> scope = expand_selection(as_ids(selected_layer_ids));
  std::vector<Layer*> out;
  for (Layer* layer : eligible) {
    // An empty scope sets no limit. The result follows the stored order of the layers, not the
    // order of selection.
    if (!scope.empty() && !scope.contains(layer->object_id)) continue;
    if (require_prompts && !layer_has_prompts(*layer)) continue;
    out.push_back(layer);
  }
  return out;
}

bool SegSession::layer_has_prompts(LayerRef ref) {
  Layer* layer = _resolve(ref);
  // Either the layer's own keyframe map or its objects' keyframes will do. Only the presence of a
  // keyframe counts, not what its prompt holds.
  if (!layer) return false;
  // A phrase lives on some object's keyframe, so the object test covers it.
  return !layer->keyframes.empty() || !iter_layer_keyframes(*layer).empty();
}

bool SegSession::track_scope_is_selection() const { return !selected_layer_ids.empty(); }

// Puts each folder's children directly behind its header and leaves the other layers in stored
// order. Stored as 4 (in 9), 1, folder 9, 2 (in 9), the result is 1, 9, 4, 2.
std::vector<Layer*> SegSession::layer_display_order() {
  std::set<long long> folders;
  for (const Layer& layer : layers) {
    if (layer.is_group) folders.insert(layer.object_id);
  }
  // The folder has to exist for a layer to count as a child. One with a stale group_id is treated
  // as a top-level row and keeps its place.
  auto is_child = [&folders](const Layer& layer) {
    return !layer.is_group && layer.group_id && folders.contains(*layer.group_id);
  };
  std::map<long long, std::vector<Layer*>> children;
  for (Layer& layer : layers) {
    if (is_child(layer)) children[*layer.group_id].push_back(&layer);
  }
  std::vector<Layer*> order;
  std::set<long long> placed;
  // Placement goes by id, so a repeated id enters the order once, with the first record reached.
  auto place = [&](Layer* layer) {
    if (placed.insert(layer->object_id).second) order.push_back(layer);
  };
  for (Layer& layer : layers) {
    if (placed.contains(layer.object_id) || is_child(layer)) continue;
    place(&layer);
    if (layer.is_group) {
      for (Layer* child : children[layer.object_id]) place(child);
    }
  }
  // Picks up children whose header was skipped. That happens when an earlier record has the same
  // id as the folder: the id is then already placed, and the header's branch never runs.
  for (Layer& layer : layers) place(&layer);
  return order;
}

// Makes the stored order equal to the display order. The list is replaced at the end, so every
// Layer pointer or reference taken before the call is dead afterwards; callers go on with ids.
void SegSession::_normalize_group_order() {
  const std::vector<Layer*> order = layer_display_order();
  std::vector<Layer> sorted;
  sorted.reserve(layers.size());
  std::vector<bool> taken(layers.size(), false);
  for (Layer* layer : order) {
    // The pointers in `order` lead into `layers`, so the difference is the row number. This holds
    // because the records are moved out one by one while the list itself keeps its size and
    // storage.
    const auto at = static_cast<std::size_t>(layer - layers.data());
    taken[at] = true;
    sorted.push_back(std::move(*layer));
  }
  // A repeated id is placed once; its further records keep their order at the end.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!taken[i]) sorted.push_back(std::move(layers[i]));
  }
  layers = std::move(sorted);
}

std::vector<Layer*> SegSession::selected_layers_in_order() {
  const std::set<long long> scope = expand_selection(as_ids(selected_layer_ids));
  std::vector<Layer*> out;
  // No selection gives an empty result here, unlike trackable_layers, where it means no limit.
  if (scope.empty()) return out;
  for (Layer* layer : layer_display_order()) {
    if (scope.contains(layer->object_id) && !layer->is_group) out.push_back(layer);
  }
  return out;
}

Layer* SegSession::active_selected_layer() {
  const std::vector<Layer*> selected = selected_layers_in_order();
  if (selected.empty()) return nullptr;
  // The stored active id may be null or a value of another type, and int_value then yields
  // nothing. In that case, or when the active layer is outside the selection, the first selected
  // layer in display order is the answer.
  if (const std::optional<long long> active = int_value(active_layer_id)) {
    for (Layer* layer : selected) {
      if (layer->object_id == *active) return layer;
    }
  }
  return selected.front();
}

std::vector<long long> SegSession::selected_contract_ids() {
  std::vector<long long> out;
  for (const Layer* layer : selected_layers_in_order()) out.push_back(layer->object_id);
  return out;
}

// ---------------------------------------------------------------- names

std::set<std::string> SegSession::taken_layer_names(std::optional<long long> exclude_id) const {
  std::set<std::string> taken;
  for (const Layer& layer : layers) {
    // A layer being renamed is passed as exclude_id, so its present name does not count against
    // itself. Folder names are in the set too, so folders and layers share one pool of names.
    if (!exclude_id || layer.object_id != *exclude_id) taken.insert(layer.name);
  }
  return taken;
}

std::string SegSession::unique_name(std::string_view base,
                                    std::optional<long long> exclude_id) const {
  return app::layer_naming::unique_layer_name(base, taken_layer_names(exclude_id));
}

// For a name the user has given, as in duplicate_layer; generated names go through unique_name.
// Both work against the same set of taken names.
std::string SegSession::resolve_name(std::string_view name,
                                     std::optional<long long> exclude_id) const {
  return app::layer_naming::resolve_explicit_name(name, taken_layer_names(exclude_id));
}

std::optional<std::string> SegSession::name_refusal(std::string_view name,
                                                    std::optional<long long> exclude_id) const {
  return app::layer_naming::name_conflict(name, taken_layer_names(exclude_id));
}

// ---------------------------------------------------------------- folders and moves

Layer& SegSession::create_group(const std::string& name, const std::vector<Json>& member_ids,
                                std::optional<std::string> color) {
  // All members are checked before anything changes, so the exception for a nested folder leaves
  // the session, the counters included, as it was. Ids without a layer are skipped.
  std::vector<long long> members;
  for (const Json& raw : member_ids) {
    const Layer* layer = get_layer(values::to_int(raw));
    if (!layer) continue;
    if (layer->is_group) {
      throw ValueError(
          fmt::format("Cannot group layer {}: nesting groups is unsupported", values::str(raw)));
    }
    members.push_back(layer->object_id);
  }
  const long long id = next_object_id++;
  // Folders and objects draw on one id space. If the folder takes 5 while next_sam3_obj_id is 3,
  // that counter goes to 6, so no later object can be given the folder's id.
  next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
  if (!color) color = _allocate_layer_color();
  Layer header(id, unique_name(name.empty() ? DEFAULT_GROUP_NAME : name), *color);
  header.is_group = true;
  // The header goes where its topmost member stands, so members in rows 3 and 1 put it at row 1.
  // Starting from the list size lets std::min find that row; a folder without members goes to the
  // top.
  std::size_t at = members.empty() ? 0 : layers.size();
  for (long long member : members) {
    const std::size_t pos = position_of(layers, member);
    layers[pos].group_id = id;
    at = std::min(at, pos);
  }
  layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(at), std::move(header));
  _normalize_group_order();
  notifier->layer_added(id);
  // Looked up again because the header was moved into the list and the list was then rebuilt. The
  // reference holds until the next change to `layers`.
  return *get_layer(id);
}

bool SegSession::ungroup(const Json& group_id) {
  const long long id = values::to_int(group_id);
  const Layer* header = get_layer(id);
  if (!header || !header->is_group) return false;
  // The children are released before the erase, which would make their pointers invalid. They stay
  // in the list as top-level layers.
  for (Layer* child : group_children(id)) child->group_id.reset();
  layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(position_of(layers, id)));
  // The selection, the active layer and the anchor may all name the folder. Each is cleared, so
  // that none refers to an id that is gone.
  selected_layer_ids.erase(id);
  if (int_value(active_layer_id) == id) active_layer_id = nullptr;
  if (selection_anchor == id) selection_anchor.reset();
  _normalize_group_order();
  notifier->layer_removed(id);
  return true;
}

bool SegSession::add_to_group(const Json& layer_id, const Json& group_id) {
  const long long id = values::to_int(layer_id);
  const long long target_id = values::to_int(group_id);
  Layer* layer = get_layer(id);
  const Layer* target = get_layer(target_id);
  if (!layer || !target) return false;
  if (!target->is_group) throw ValueError(fmt::format("Target layer {} is not a group", target_id));
  if (layer->is_group) throw ValueError("Cannot nest a group inside a group (unsupported)");
  // Already being in the folder counts as no change, so nothing is reordered or announced.
  if (layer->group_id == target_id) return false;
  layer->group_id = target_id;
  // The layer joins the children at its stored place among them. With 7, folder 3, 4 (in 3),
  // adding 7 to 3 gives 3, 7, 4. `layer` is dead after this, so the notice uses the id.
  _normalize_group_order();
  notifier->layer_changed(id);
  return true;
}

bool SegSession::remove_from_group(const Json& layer_id) {
  const long long id = values::to_int(layer_id);
  Layer* layer = get_layer(id);
  if (!layer || !layer->group_id) return false;
  // A layer taken from the middle of a folder ends up behind the remaining children: folder 3, 4,
  // 7, 5 becomes 3, 4, 5, 7 when 7 leaves.
  layer->group_id.reset();
  _normalize_group_order();
  notifier->layer_changed(id);
  return true;
}

namespace {

// Takes the layers whose ids are in `block` out of `layers` (keeping both
// orders) and inserts them before the row `anchor`, or at `fallback`.
void move_block(std::vector<Layer>& layers, const std::set<long long>& block,
                std::optional<long long> anchor, std::optional<long long> after_row) {
  // Two passes into new lists keep the relative order on both sides. Until the assignment at the
  // end `layers` holds moved-from records and must not be read.
  std::vector<Layer> moved;
  std::vector<Layer> rest;
  for (Layer& layer : layers) {
    (block.contains(layer.object_id) ? moved : rest).push_back(std::move(layer));
  }
  // The row is looked up in `rest`, because taking the block out shifts what follows. Moving 1
  // before 4 in 1, 2, 3, 4 leaves 2, 3, 4, so the row is 2 and the result 2, 3, 1, 4.
  std::size_t at = rest.size();
  if (anchor) {
    at = position_of(rest, *anchor);
  } else if (after_row) {
    // Directly behind the folder header, which makes the moved layers its first children. An
    // anchor takes precedence over this.
    at = position_of(rest, *after_row) + 1;
  }
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(moved.begin()),
              std::make_move_iterator(moved.end()));
  layers = std::move(rest);
}

}  // namespace

bool SegSession::move_layers(const std::vector<Json>& layer_ids, const MoveOptions& options) {
  std::set<long long> requested;
  for (const Json& raw : layer_ids) {
    // An id that cannot be read is skipped, and the rest of the request still goes ahead.
    try {
      requested.insert(values::to_int(raw));
    } catch (const Error&) {
    }
  }
  std::vector<long long> sources;
  // Collected from the list, not from the request, so the layers keep their stored order whatever
  // order they were asked for in. Folders and unknown ids drop out here.
  for (const Layer& layer : layers) {
    if (requested.contains(layer.object_id) && !layer.is_group) sources.push_back(layer.object_id);
  }
  if (sources.empty()) return false;
  // Left empty, it moves the layers out of whatever folder they are in. A target that is not a
  // folder throws before any layer has been changed.
  std::optional<long long> target;
  if (options.target_group_id) {
    target = values::to_int(*options.target_group_id);
    const Layer* folder = get_layer(*target);
    if (!folder || !folder->is_group) {
      throw ValueError(fmt::format("Target layer {} is not a group", *target));
    }
  }
  const std::set<long long> block(sources.begin(), sources.end());
  std::optional<long long> anchor;
  if (options.before_id) {
    const Layer* row = get_layer(*options.before_id);
    // A row that is itself being moved cannot mark the spot, since it will not be in the remaining
    // list. The move then falls back to the folder's top or the end of the list.
    if (row && !block.contains(row->object_id)) anchor = row->object_id;
  }
  // Membership is set before the move because the ordering that follows reads group_id; with the
  // old value it would pull the layers back to their former folder.
  for (long long id : sources) get_layer(id)->group_id = target;
  move_block(layers, block, anchor, target);
  _normalize_group_order();
  for (long long id : sources) notifier->layer_changed(id);
  return true;
}

bool SegSession::move_group(const Json& group_id, std::optional<Json> before_id) {
  const long long id = values::to_int(group_id);
  const Layer* header = get_layer(id);
  if (!header || !header->is_group) return false;
  // The header and its children travel as one block, so the folder arrives complete.
  std::set<long long> block = {id};
  for (const Layer* child : group_children(id)) block.insert(child->object_id);
  std::optional<long long> anchor;
  if (before_id) {
    const Layer* row = get_layer(*before_id);
    if (row && !block.contains(row->object_id)) anchor = row->object_id;
  }
  // Without an anchor the block goes to the end. An anchor inside another folder does not split
  // that folder: the ordering step puts the moved one behind its last child.
  move_block(layers, block, anchor, std::nullopt);
  _normalize_group_order();
  notifier->layer_changed(id);
  return true;
}

std::set<long long> SegSession::exportable_layer_ids() const {
  std::set<long long> out;
  for (const Layer& layer : layers) {
    // Only folder headers are left out; hidden and locked layers are included.
    if (!layer.is_group) out.insert(layer.object_id);
  }
  return out;
}

// ---------------------------------------------------------------- creation and duplication

std::string SegSession::_allocate_layer_color() const {
  std::vector<std::optional<std::string>> used;
  for (const Layer& layer : layers) used.emplace_back(layer.color);
  return allocate_layer_color(used);
}

Layer& SegSession::create_layer(const std::string& name, std::optional<std::string> color) {
  const long long id = next_object_id++;
  if (!color) color = _allocate_layer_color();
  Layer layer(id, unique_name(name), *color);
  // The layer and its first object share one id, which links the record in `layers` to the one in
  // `objects`. Both are set up before the notice goes out, so a listener finds a complete pair.
  layer.member_obj_ids = {id};
  layers.push_back(std::move(layer));
  ObjectMeta object(id);
  object.origin_kind = "manual";
  object.parent_layer_id = id;
  objects.insert_or_assign(id, std::move(object));
  next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
  notifier->layer_added(id);
  return *get_layer(id);
}

// Returns pairs of old and new id, the layer itself first, then the children of a folder; an
// unknown id gives none. Copying folder 3 with single-object layers 4 and 5 at next_object_id 10
// gives (3, 10), (4, 11), (5, 12).
std::vector<std::pair<long long, long long>> SegSession::duplicate_layer(
    const Json& object_id, std::optional<std::string> name) {
  const long long source_id = values::to_int(object_id);
  const Layer* found = get_layer(source_id);
  if (!found) return {};
  const Layer source = *found;  // the list grows below
  const long long id = next_object_id++;
  const std::string copy_name =
      name && !name->empty() ? resolve_name(*name) : unique_name(source.name);
  Layer copy(id, copy_name, _allocate_layer_color());
  copy.visible = source.visible;
  copy.locked = source.locked;
  copy.overlay_alpha = source.overlay_alpha;
  copy.constraint_bbox = source.constraint_bbox;
  copy.cleanup_crop_matched = source.cleanup_crop_matched;
  copy.crop_boxes = source.crop_boxes;
  copy.effect_rects = source.effect_rects;
  copy.effect_rect_keyframes = source.effect_rect_keyframes;
  copy.trimap_marks = source.trimap_marks;
  copy.trimap_carry = source.trimap_carry;
  copy.trimap_recovery_token = source.trimap_recovery_token;
  copy.soft_strength = source.soft_strength;
  copy.source = source.source;
  copy.source_label = source.source_label;
  copy.merged_source_ids = source.merged_source_ids;
  // Worked out anew, not copied: the flag is set only for a copy that lists no merged sources.
  copy.merge_managed = source.merged_source_ids.empty();
  copy.is_group = source.is_group;
  copy.group_id = source.group_id;
  copy.expanded = source.expanded;
  layers.push_back(std::move(copy));
  std::vector<std::pair<long long, long long>> pairs = {{source.object_id, id}};
  for (std::size_t i = 0; i < source.member_obj_ids.size(); ++i) {
    const ObjectMeta* member = objects.find(source.member_obj_ids[i]);
    // These values are copied out before the inserts below, so nothing is read through `member`
    // once the registry has changed. A listed id without a record still yields an object, manual
    // and without label or keyframes.
    const std::string label = member ? member->label : "";
    const long long origin_frame = member ? member->origin_frame : 0;
    const ObjectOrigin origin_kind = member ? member->origin_kind : "manual";
    KeyframeMap keyframes = member ? clone_keyframes(member->keyframes) : KeyframeMap();
    ObjectMeta* made = nullptr;
    // The first object takes the copy's own id and is entered by hand; allocate_object numbers the
    // others and adds them to the layer itself. With both counters at 10, a layer of two objects
    // becomes layer 10 with members 10 and 11.
    if (i == 0) {
      ObjectMeta primary(id);
      primary.label = label;
      primary.origin_frame = origin_frame;
      primary.origin_kind = origin_kind;
      primary.parent_layer_id = id;
      made = &objects.insert_or_assign(id, std::move(primary));
      get_layer(id)->member_obj_ids.push_back(id);
      next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
    } else {
      made = &allocate_object(label, origin_frame, origin_kind, id);
    }
    made->keyframes = std::move(keyframes);
  }
  // The mirror is the primary's map once there is one; the source's own mirror
  // (with its cached masks) is cloned only for a copy without members.
  Layer& placed = *get_layer(id);
  // _primary_keyframes needs a map to hand back when there is no primary. The assignment copies
  // the shared pointers, so mirror and primary refer to the same keyframe records.
  KeyframeMap scratch;
  placed.keyframes = placed.member_obj_ids.empty() ? clone_keyframes(source.keyframes)
                                                   : _primary_keyframes(placed, scratch);
  if (source.is_group) {
    // The ids are collected before the first copy is made. Each copy grows `layers`, which can
    // invalidate the child pointers, and at first carries the source folder's id, so a live search
    // would find the copies as well.
    std::vector<long long> children;
    for (const Layer* child : group_children(source.object_id)) children.push_back(child->object_id);
    for (long long child : children) {
      for (const auto& pair : duplicate_layer(child)) {
        Layer* made = get_layer(pair.second);
        // The copied child still names the source folder and is moved over to the new one here.
        if (made->group_id == source.object_id) made->group_id = id;
        pairs.push_back(pair);
      }
    }
  }
  // A folder is announced after its children, since each recursive call has already sent its own
  // notice.
  detail::announce_quietly([&] { notifier->layer_added(id); });
  return pairs;
}

// ---------------------------------------------------------------- deletion

std::vector<app::deletion::LayerFootprint> SegSession::deletion_footprint(
    const std::vector<Json>& layer_ids, bool respect_locked) {
  std::vector<const Layer*> taken;
  std::set<long long> seen;
  // Returns false for a layer already taken, so a child named both directly and through its folder
  // is reported once, and a repeated folder is not expanded again.
  auto add = [&](const Layer* layer) {
    if (!seen.insert(layer->object_id).second) return false;
    taken.push_back(layer);
    return true;
  };
  for (const Json& raw : layer_ids) {
    const Layer* layer = get_layer(values::to_int(raw));
    if (!layer || !add(layer) || !layer->is_group) continue;
    for (const Layer* child : group_children(layer->object_id)) add(child);
  }
  std::vector<app::deletion::LayerFootprint> out;
  for (const Layer* layer : taken) {
    if (respect_locked && layer->locked) continue;
    out.push_back(layer->footprint());
  }
  return out;
}

SurvivorHoldings SegSession::live_bounds_excluding(const std::vector<Json>& layer_ids) const {
  // Folders are not expanded here. A caller that deletes a folder's children too has to list them,
  // or they count as survivors.
  std::set<long long> doomed;
  for (const Json& raw : layer_ids) doomed.insert(values::to_int(raw));
  SurvivorHoldings out;
  for (const Layer& layer : layers) {
    if (doomed.contains(layer.object_id)) continue;
    // A folder keeps its artifact uid alive but holds no objects, hence the skip that follows.
    out.uids.insert(layer.artifact_uid);
    if (layer.is_group) continue;
    if (layer.member_obj_ids.empty()) {
      // A layer without members is counted under its own id. Survivors 5 with no members and 7
      // with members 7 and 9 hold the ids 5, 7 and 9.
      out.object_ids.insert(layer.object_id);
    } else {
      out.object_ids.insert(layer.member_obj_ids.begin(), layer.member_obj_ids.end());
    }
  }
  return out;
}

// Removes one record and what refers to it, and returns false when the id is absent. A folder's
// children are released, not deleted, and no notice is sent from here.
bool SegSession::_delete_layer_record(long long object_id) {
  const std::size_t at = position_of(layers, object_id);
  if (at == layers.size()) return false;
  if (layers[at].is_group) {
    for (Layer* child : group_children(object_id)) child->group_id.reset();
  }
  // Copied because the record is erased on the next line, while the list is still needed for
  // cleaning up the objects.
  const std::vector<long long> members = layers[at].member_obj_ids;
  layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(at));
  selected_layer_ids.erase(object_id);
  if (int_value(active_layer_id) == object_id) active_layer_id = nullptr;
  if (selection_anchor == object_id) selection_anchor.reset();
  for (long long member : members) {
    // An object may be listed by more than one layer and goes only when none is left. The check
    // has to follow the erase, or the deleted layer would still count as a holder.
    const bool listed = std::any_of(layers.begin(), layers.end(), [member](const Layer& layer) {
      return std::find(layer.member_obj_ids.begin(), layer.member_obj_ids.end(), member) !=
             layer.member_obj_ids.end();
    });
    if (!listed) objects.erase(member);
  }
  return true;
}

std::vector<Layer*> SegSession::visible_layers() { return layers_on_plate(*this); }

// ---------------------------------------------------------------- layer filters

bool layer_is_visible(const SegSession& session, const Layer& layer) {
  return session.effective_visible(layer);
}

// Keeps stored order and honours folder visibility, so a visible layer in a hidden folder is left
// out.
std::vector<Layer*> layers_on_plate(SegSession& session) {
  std::vector<Layer*> out;
  for (Layer& layer : session.layers) {
    if (!layer.is_group && layer_is_visible(session, layer)) out.push_back(&layer);
  }
  return out;
}

bool is_operator_layer(const Layer& layer) {
  // An empty purpose counts as "user", so only layers marked "cleanup" are turned away; any other
  // purpose passes.
  return (layer.merge_purpose.empty() ? "user" : layer.merge_purpose) != "cleanup";
}

std::vector<const Layer*> mask_bearing_layers(const std::vector<const Layer*>& layers,
                                              const MaskBearingOptions& options) {
  std::vector<const Layer*> out;
  for (const Layer* layer : layers) {
    if (layer->is_group || !is_operator_layer(*layer)) continue;
    // A declared artifact settles it without a look at the clip. Otherwise the clip is asked, and
    // only if the caller gave a root; without one, an undeclared layer is left out.
    if (layer->declares_mask_artifact() ||
        (options.clip_root &&
         app::layer_masks::layer_offers_masks(*options.clip_root, layer->object_id,
                                              options.start_frame))) {
      out.push_back(layer);
    }
  }
  return out;
}

}  // namespace twk::seg_session
