// Per-frame crop boxes, merged layers and what they take over from their
// source layers.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/clip/layer_masks.hpp"
#include "app/layer_sources.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace {

// Keeps per-frame crop boxes on layers and builds merged layers that take properties from their
// sources. Setting, updating and clearing boxes end in set_layer_crop_boxes, which normalises the
// input, replaces the layer's whole map and reports whether it changed. add_merged_layer looks for
// an existing record with the same sources and purpose, then rewrites it or appends a new layer,
// lets _inherit_from_sources fill it, and announces the result last. Sources are held by id and
// looked up again when needed, so one that has gone is skipped.
constexpr Rect FULL_FRAME = {0.0, 0.0, 1.0, 1.0};

// A stored box: rounded to 5 places, with positive width and height.
std::optional<Rect> normalized_box(const Json& raw) {
  std::optional<Rect> box = detail::four_floats(raw);
  if (!box) return std::nullopt;
  // Rounding comes before the size test, so a box thinner than the grid is refused: 0.100001 and
  // 0.100004 both become 0.1, which leaves no width.
  for (double& v : *box) v = values::round_half_even(v, 5);
  const Rect& b = *box;
  // Stated as a negation so that a NaN reaching this point fails the comparison and is refused
  // too.
  if (!(b[2] > b[0] && b[3] > b[1])) return std::nullopt;
  return box;
}

// Entries of a frame-to-box map given as an object, or as a list of
// (frame, box) pairs.
std::vector<std::pair<Json, Json>> box_entries(const Json& boxes) {
  std::vector<std::pair<Json, Json>> out;
  if (!values::truthy(boxes)) return out;
  if (boxes.is_object()) {
    for (const auto& [key, value] : boxes.items()) out.emplace_back(Json(key), value);
    return out;
  }
  for (const Json& pair : detail::iterate(boxes)) {
    if (!pair.is_array() || pair.size() != 2) throw TypeError("a crop box entry is a (frame, box) pair");
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

}  // namespace

Json detail::crop_boxes_json(const std::map<long long, Rect>& boxes) {
  Json out = Json::array();
  for (const auto& [frame, box] : boxes) {
    out.push_back(Json::array({frame, box}));
  }
  return out;
}

// ---------------------------------------------------------------- crop boxes

bool SegSession::set_layer_crop_boxes(const Json& object_id, const Json& boxes) {
  Layer* layer = get_layer(values::to_int(object_id));
  if (!layer) return false;
  // Built aside, so an entry that throws leaves the layer's boxes as they were. Frames absent from
  // the input are dropped with the old map, and an invalid box is skipped without an error.
  std::map<long long, Rect> stored;
  for (const auto& [frame, box] : box_entries(boxes)) {
    const long long key = values::to_int(frame);
    if (std::optional<Rect> normal = normalized_box(box)) stored[key] = *normal;
  }
  if (layer->crop_boxes == stored) return false;
  layer->crop_boxes = std::move(stored);
  return true;
}

// Lays the new entries over the stored ones and passes the full list to set_layer_crop_boxes.
// Values stay raw JSON until then, because a bad box must first displace the stored one and then
// be filtered out: sending (0.5, 0.5, 0.5, 0.6) for frame 2 deletes frame 2.
bool SegSession::update_layer_crop_boxes(const Json& object_id, const Json& boxes) {
  const Layer* layer = get_layer(values::to_int(object_id));
  if (!layer) return false;
  std::map<long long, Json> merged;
  for (const auto& [frame, box] : layer->crop_boxes) {
    merged[frame] = box;
  }
  for (const auto& [frame, box] : box_entries(boxes)) {
    Json values_of_box = Json::array();
    for (const Json& v : detail::iterate(box)) values_of_box.push_back(v);
    merged[values::to_int(frame)] = std::move(values_of_box);
  }
  Json all = Json::array();
  for (auto& [frame, box] : merged) all.push_back(Json::array({frame, std::move(box)}));
  return set_layer_crop_boxes(layer->object_id, all);
}

bool SegSession::clear_layer_crop_boxes(const Json& object_id) {
  return set_layer_crop_boxes(object_id, Json::array());
}

// ---------------------------------------------------------------- inheritance

std::map<long long, Rect> SegSession::_union_crop_boxes(const std::vector<long long>& source_ids) {
  // Frame by frame, the box that encloses the sources' boxes. With (0.1, 0.1, 0.2, 0.2) and (0.15,
  // 0, 0.3, 0.15) on frame 15 the result is (0.1, 0, 0.3, 0.2); a frame found in one source keeps
  // that source's box.
  std::map<long long, Rect> out;
  for (long long id : source_ids) {
    const Layer* source = get_layer(id);
    if (!source) continue;
    for (const auto& [frame, box] : source->crop_boxes) {
      if (!std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); })) continue;
      if (box[2] <= box[0] || box[3] <= box[1]) continue;
      auto held = out.find(frame);
      out[frame] = app::layer_masks::union_norm_bbox(
          held == out.end() ? std::nullopt : std::optional<Rect>(held->second), box);
    }
  }
  return out;
}

void SegSession::_inherit_from_sources(Layer& layer, const std::vector<long long>& source_ids) {
  std::vector<const Layer*> sources;
  for (long long id : source_ids) {
    if (const Layer* source = get_layer(id)) sources.push_back(source);
  }
  if (sources.empty()) return;
  std::vector<long long> ids;
  for (const Layer* source : sources) ids.push_back(source->object_id);
  layer.crop_boxes = _union_crop_boxes(ids);

  std::optional<Rect> constraint;
  for (const Layer* source : sources) {
    if (source->constraint_bbox.size() != 4) continue;
    const Rect box = {source->constraint_bbox[0], source->constraint_bbox[1],
                      source->constraint_bbox[2], source->constraint_bbox[3]};
    // A full-frame constraint sets no limit, and taking it into the union would widen the result
    // to the whole frame and lose the other sources' limits.
    if (box == FULL_FRAME) continue;
    constraint = app::layer_masks::union_norm_bbox(constraint, box);
  }
  if (constraint) layer.constraint_bbox.assign(constraint->begin(), constraint->end());

  std::set<double> opacities;
  for (const Layer* source : sources) {
    // Four places let tiny differences count as agreement: 0.22 and 0.220001 give one entry, and
    // 0.22 is stored. Two distinct entries leave the layer's own opacity alone.
    opacities.insert(values::round_half_even(source->overlay_alpha, 4));
  }
  if (opacities.size() == 1) layer.overlay_alpha = *opacities.begin();

  if (!is_operator_layer(layer)) return;
  // The optional is kept in the set so that a source outside a folder counts as a disagreement:
  // folder 7 and no folder make two entries, and group_id stays unchanged.
  std::set<std::optional<long long>> folders;
  for (const Layer* source : sources) folders.insert(source->group_id);
  if (folders.size() == 1 && *folders.begin() && get_layer(**folders.begin())) {
    layer.group_id = *folders.begin();
  }
}

std::vector<Rect> SegSession::resolve_effect_rects(LayerRef ref) {
  // Own rects first, then those of the direct sources, read at call time so that later edits to a
  // source show up. The sources' own sources aren't followed.
  std::vector<Rect> out;
  const Layer* layer = _resolve(ref);
  if (!layer) return out;
  std::set<Rect> seen;
  auto take = [&](const Layer& from) {
    for (const Rect& rect : from.effect_rects) {
      Rect key{};
      for (std::size_t i = 0; i < 4; ++i) key[i] = values::round_half_even(rect[i], 6);
      if (seen.insert(key).second) out.push_back(rect);
    }
  };
  take(*layer);
  for (long long id : layer->merged_source_ids) {
    if (const Layer* source = get_layer(id)) take(*source);
  }
  return out;
}

// ---------------------------------------------------------------- merged layers

namespace {

std::vector<long long> sorted_ids(const std::vector<Json>& raw) {
  std::set<long long> ids;
  for (const Json& id : raw) ids.insert(values::to_int(id));
  return {ids.begin(), ids.end()};
}

std::string purpose_or_user(const std::string& purpose) { return purpose.empty() ? "user" : purpose; }

}  // namespace

std::vector<std::string> SegSession::_source_uids(const std::vector<long long>& ids) {
  std::set<std::string> uids;
  for (long long id : ids) {
    const Layer* layer = get_layer(id);
    if (layer && !layer->artifact_uid.empty()) uids.insert(layer->artifact_uid);
  }
  return {uids.begin(), uids.end()};
}

std::optional<long long> SegSession::find_merged_layer_id(
    const std::vector<Json>& source_layer_ids, const std::string& merge_purpose) {
  const std::vector<long long> wanted = sorted_ids(source_layer_ids);
  if (wanted.empty()) return std::nullopt;
  // These are the uids the sources bear now, while add_merged_layer stored those of the record's
  // creation. Comparing both catches a source that was removed or whose id now belongs to another
  // layer.
  const std::vector<std::string> wanted_uids = _source_uids(wanted);
  for (const Layer& layer : layers) {
    if (!app::layer_sources::is_merged_source(layer.source) || !layer.merge_managed) continue;
    if (layer.merge_purpose != merge_purpose) continue;
    std::vector<long long> ids = layer.merged_source_ids;
    std::sort(ids.begin(), ids.end());
    if (ids != wanted) continue;
    std::set<std::string> uids;
    for (const std::string& uid : layer.merged_source_uids) {
      if (!uid.empty()) uids.insert(uid);
    }
    if (std::vector<std::string>(uids.begin(), uids.end()) != wanted_uids) continue;
    return layer.object_id;
  }
  return std::nullopt;
}

std::optional<long long> SegSession::reusable_merged_layer_id(
    const std::vector<Json>& source_layer_ids, const std::string& merge_purpose) {
  if (purpose_or_user(merge_purpose) == "user") return std::nullopt;
  return find_merged_layer_id(source_layer_ids, merge_purpose);
}

long long SegSession::reserve_merged_layer_id(const std::vector<Json>& source_layer_ids,
                                              const std::string& merge_purpose) {
  if (auto reused = reusable_merged_layer_id(source_layer_ids, merge_purpose)) return *reused;
  // An id from the counter is used up at once, though no layer exists yet; the caller hands it
  // back as explicit_object_id.
  return next_object_id++;
}

Layer& SegSession::add_merged_layer(const std::string& name,
                                    const std::optional<std::string>& alpha_dir,
                                    const MergedLayerOptions& options) {
  const std::vector<long long> source_ids = sorted_ids(options.source_layer_ids);
  const std::optional<std::string>& masks_text = options.masks_dir;
  const std::optional<std::filesystem::path> masks_path =
      masks_text && !masks_text->empty() ? std::optional<std::filesystem::path>(*masks_text)
                                         : std::nullopt;
  const std::vector<std::string> uids = _source_uids(source_ids);
  std::vector<Json> as_json(source_ids.begin(), source_ids.end());
  Layer* record = nullptr;
  if (auto reused = reusable_merged_layer_id(as_json, options.merge_purpose)) {
    record = get_layer(*reused);
  }
  if (record) {
    // Passing the record's own id lets it keep its name: "U" rewritten as "U" doesn't turn into "U
    // 1".
    record->name = resolve_name(name, record->object_id);
    if (alpha_dir && !alpha_dir->empty()) record->alpha_dir = *alpha_dir;
    record->masks_dir_str = masks_text;
    record->set_masks_dir(masks_path);
    record->visible = true;
    _inherit_from_sources(*record, source_ids);
    const long long id = record->object_id;
    detail::announce_quietly([&] { notifier->layer_changed(id); });
    // Looked up again because a listener may have changed layers during the announcement.
    return *get_layer(id);
  }
  long long id = 0;
  if (options.explicit_object_id) {
    id = *options.explicit_object_id;
    // max keeps the counter ahead of this id without moving it back: after reserving 12 it stands
    // at 13 and stays there, while an explicit 40 raises it to 41.
    next_object_id = std::max(next_object_id, id + 1);
  } else {
    id = next_object_id++;
  }
  Layer layer(id, resolve_name(name), options.color ? *options.color : _allocate_layer_color());
  layer.source = std::string(app::layer_sources::MERGED_SOURCE);
  if (alpha_dir && !alpha_dir->empty()) layer.alpha_dir = *alpha_dir;
  layer.masks_dir_str = masks_text;
  layer.merged_source_ids = source_ids;
  layer.merged_source_uids = uids;
  layer.merge_purpose = purpose_or_user(options.merge_purpose);
  layer.set_masks_dir(masks_path);
  _inherit_from_sources(layer, source_ids);
  layers.push_back(std::move(layer));
  detail::announce_quietly([&] { notifier->layer_added(id); });
  return *get_layer(id);
}

}  // namespace twk::seg_session
