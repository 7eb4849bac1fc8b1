// The layer record, its compact JSON form, effect-rectangle keyframes, prompt
// counts and lookup by id.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/layer_artifacts.hpp"
#include "app/layer_sources.hpp"
#include "app/matte_review/recover.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace layer_sources = app::layer_sources;
using app::trimap_marks::TrimapCarry;
using app::trimap_marks::TrimapMark;
using detail::value_or_null;

namespace {

// Has no area. effect_rects_for_frame puts it in for a rectangle whose track has not begun, so the
// result keeps one entry per rectangle.
constexpr Rect HIDDEN = {0.0, 0.0, 0.0, 0.0};
// Default of constraint_bbox: to_dict leaves the key out when the box equals this, and from_dict
// fills it in when the key is missing or null.
const std::vector<double> WHOLE_FRAME = {0.0, 0.0, 1.0, 1.0};

// A stored map key as a frame index, or none when it is not a whole number.
std::optional<long long> frame_key(const std::string& key) {
  try {
    return values::to_int(key);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// An optional text taken as stored: none for a missing key or null.
std::optional<std::string> stored_text(const Json& d, std::string_view key) {
  const Json& value = value_or_null(d, key);
  if (value.is_null()) return std::nullopt;
  return values::str(value);
}

// The fallback serves a missing key alone. A key that is present counts by its truthiness, so a
// stored 0 clears a flag whose fallback is true.
bool stored_flag(const Json& d, std::string_view key, bool fallback) {
  auto it = d.find(key);
  return it == d.end() ? fallback : values::truthy(*it);
}

// Forgives bad rows but not a bad container: a row of another length or with an unreadable number
// is dropped, while a truthy value that cannot be iterated, such as 5, throws to the caller. When
// two rows name the same frame the later one wins.
std::map<long long, Rect> read_crop_boxes(const Json& raw) {
  std::map<long long, Rect> boxes;
  if (!values::truthy(raw)) return boxes;
  for (const Json& entry : detail::iterate(raw)) {
    try {
      const std::vector<Json> parts = detail::iterate(entry);
      if (parts.size() != 5) continue;
      const long long frame = values::to_int(parts[0]);
      // The right side of an assignment is evaluated first, so a coordinate that fails to convert
      // leaves no zeroed box under the frame.
      boxes[frame] = {values::to_float(parts[1]), values::to_float(parts[2]),
                      values::to_float(parts[3]), values::to_float(parts[4])};
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
  }
  return boxes;
}

// Position is meaning: track i moves effect rectangle i. An entry that is not an object therefore
// becomes an empty track instead of being skipped, or the tracks after it would move to other
// rectangles.
std::vector<RectTrack> read_rect_tracks(const Json& raw) {
  std::vector<RectTrack> tracks;
  if (!raw.is_array()) return tracks;
  for (const Json& stored : raw) {
    RectTrack track;
    if (stored.is_object()) {
      for (const auto& [key, value] : stored.items()) {
        const std::optional<long long> frame = frame_key(key);
        if (!frame) continue;
        if (std::optional<Rect> rect = detail::_parse_rect_one(value)) {
          track.insert_or_assign(*frame, *rect);
        }
      }
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

// Strict, unlike the geometry readers above: one entry that does not convert fails the whole list,
// so an id is not dropped silently.
std::vector<long long> read_ints(const Json& raw) {
  std::vector<long long> out;
  for (const Json& item : detail::iterate(raw)) out.push_back(values::to_int(item));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- record

Layer::Layer(long long id, std::string layer_name, std::string layer_color,
             std::optional<std::string> uid)
    : object_id(id),
      name(std::move(layer_name)),
      color(std::move(layer_color)),
      artifact_uid(app::layer_artifacts::normalize_layer_uid(
          uid ? std::move(*uid) : app::layer_artifacts::new_layer_uid())) {}

std::optional<std::filesystem::path> Layer::masks_dir() const {
  if (!masks_dir_str || masks_dir_str->empty()) return std::nullopt;
  return std::filesystem::path(*masks_dir_str);
}

void Layer::set_masks_dir(const std::optional<std::filesystem::path>& path) {
  if (path) {
    masks_dir_str = path->string();
  } else {
    masks_dir_str.reset();
  }
}

// A folder declares nothing, whatever paths it holds. For other layers alpha_dir counts as soon as
// it is set, even to empty text, while masks_dir() treats empty text as none.
bool Layer::declares_mask_artifact() const {
  if (is_group) return false;
  if (layer_sources::is_soft_source(source)) return true;
  return alpha_dir.has_value() || masks_dir().has_value();
}

app::deletion::LayerFootprint Layer::footprint() const {
  return {object_id, artifact_uid, is_group};
}

// Trimap marks, their stamps, the carry, soft_strength, keyframes and thumbnail are left out, so
// layers that differ just there are equal. A new field takes no part until it is added to this
// list.
bool Layer::operator==(const Layer& other) const {
  return object_id == other.object_id && name == other.name && color == other.color &&
         artifact_uid == other.artifact_uid && visible == other.visible && locked == other.locked &&
         overlay_alpha == other.overlay_alpha && member_obj_ids == other.member_obj_ids &&
         constraint_bbox == other.constraint_bbox &&
         cleanup_crop_matched == other.cleanup_crop_matched && crop_boxes == other.crop_boxes &&
         effect_rects == other.effect_rects &&
         effect_rect_keyframes == other.effect_rect_keyframes &&
         trimap_recovery_token == other.trimap_recovery_token && source == other.source &&
         source_label == other.source_label && alpha_dir == other.alpha_dir &&
         masks_dir_str == other.masks_dir_str && merged_source_ids == other.merged_source_ids &&
         merged_source_uids == other.merged_source_uids && merge_managed == other.merge_managed &&
         merge_purpose == other.merge_purpose && thumb_anchor_frame == other.thumb_anchor_frame &&
         is_group == other.is_group && group_id == other.group_id && expanded == other.expanded;
}

// ---------------------------------------------------------------- JSON form

Json Layer::to_dict() const {
  Json d = {{"object_id", object_id},        {"name", name},       {"color", color},
            {"artifact_uid", artifact_uid},  {"visible", visible}, {"locked", locked},
            {"overlay_alpha", overlay_alpha}};
  // Held ids go out as they are, a folder or a layer with a non-SAM source gets an empty array,
  // and a tracked layer without ids names itself, so layer 7 writes [7]. from_dict fills in the
  // same own id.
  if (!member_obj_ids.empty()) {
    d["member_obj_ids"] = member_obj_ids;
  } else if (is_group || !layer_sources::is_sam_source(source)) {
    d["member_obj_ids"] = Json::array();
  } else {
    d["member_obj_ids"] = Json::array({object_id});
  }
  if (constraint_bbox != WHOLE_FRAME) d["constraint_bbox"] = constraint_bbox;
  if (cleanup_crop_matched) d["cleanup_crop_matched"] = true;
  if (!crop_boxes.empty()) {
    Json boxes = Json::array();
    for (const auto& [frame, box] : crop_boxes) {
      boxes.push_back(Json::array({frame, box[0], box[1], box[2], box[3]}));
    }
    d["crop_boxes"] = std::move(boxes);
  }
  if (!effect_rects.empty()) {
    d["effect_rects"] = effect_rects;
  }
  // Empty tracks alone get no key, but once one track holds a frame each track is written, empty
  // ones as {}, so that positions still match on reading.
  if (std::any_of(effect_rect_keyframes.begin(), effect_rect_keyframes.end(),
                  [](const RectTrack& track) { return !track.empty(); })) {
    Json tracks = Json::array();
    for (const RectTrack& track : effect_rect_keyframes) {
      Json keys = Json::object();
      // Frames leave in the order the track holds them, not sorted: keyed at 20 and then at 5, the
      // object starts with "20".
      for (const auto& [frame, rect] : track) keys[std::to_string(frame)] = rect;
      tracks.push_back(std::move(keys));
    }
    d["effect_rect_keyframes"] = std::move(tracks);
  }
  Json marks = Json::object();
  for (const auto& [frame, list] : trimap_marks) {
    if (list.empty()) continue;
    Json stored = Json::array();
    for (const TrimapMark& mark : list) stored.push_back(mark.to_dict());
    marks[std::to_string(frame)] = std::move(stored);
  }
  if (!marks.empty()) d["trimap_marks"] = std::move(marks);
  Json done = Json::object();
  for (const auto& [frame, stamp] : trimap_marks_done) {
    if (!stamp.empty()) done[std::to_string(frame)] = stamp;
  }
  if (!done.empty()) d["trimap_marks_done"] = std::move(done);
  if (trimap_carry) d["trimap_carry"] = trimap_carry->to_dict();
  if (!trimap_recovery_token.empty()) d["trimap_recovery_token"] = trimap_recovery_token;
  // Tests presence, not value: a strength of 0.0 is written too. The same holds for
  // thumb_anchor_frame and group_id when they are 0.
  if (soft_strength) d["soft_strength"] = *soft_strength;
  if (source != layer_sources::DEFAULT_SOURCE) d["source"] = source;
  if (source_label && !source_label->empty()) d["source_label"] = *source_label;
  if (alpha_dir && !alpha_dir->empty()) d["alpha_dir"] = *alpha_dir;
  // Holding the folder is not enough: the source must be one that binds its own mask folder. On a
  // tracked layer the text is not written from this field.
  if (masks_dir_str && !masks_dir_str->empty() && layer_sources::binds_own_mask_dir(source, masks_dir_str)) {
    d["masks_dir"] = *masks_dir_str;
  }
  if (!merged_source_ids.empty()) d["merged_source_ids"] = merged_source_ids;
  if (!merged_source_uids.empty()) d["merged_source_uids"] = merged_source_uids;
  if (!merge_managed) d["merge_managed"] = false;
  if (merge_purpose != "user") d["merge_purpose"] = merge_purpose;
  if (thumb_anchor_frame) d["thumb_anchor_frame"] = *thumb_anchor_frame;
  if (is_group) d["is_group"] = true;
  if (group_id) d["group_id"] = *group_id;
  if (!expanded) d["expanded"] = false;
  // Brings back the keys that from_dict kept with the layer; they come out ahead of object_id.
  return detail::_serialized_fields(*this, std::move(d));
}

// Fields are read into locals first, because the constructor needs id, name and colour together
// and some defaults depend on other fields. The order also decides which error the caller sees
// when several values are bad. A missing object_id or name throws KeyError.
Layer Layer::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw TypeError(fmt::format("a layer record must be an object, not {}", d.type_name()));
  }
  using detail::read_field;
  std::vector<double> constraint = WHOLE_FRAME;
  if (const Json& raw = value_or_null(d, "constraint_bbox"); !raw.is_null()) {
    constraint = read_field("constraint_bbox", [&] {
      std::vector<double> box;
      for (const Json& v : detail::iterate(raw)) box.push_back(values::to_float(v));
      return box;
    });
  }
  std::map<long long, Rect> crop_boxes =
      read_field("crop_boxes", [&] { return read_crop_boxes(value_or_null(d, "crop_boxes")); });
  std::vector<Rect> effect_rects = read_field(
      "effect_rects", [&] { return detail::_parse_rect_list(value_or_null(d, "effect_rects")); });
  std::vector<RectTrack> tracks = read_field("effect_rect_keyframes", [&] {
    return read_rect_tracks(value_or_null(d, "effect_rect_keyframes"));
  });
  const bool is_group = stored_flag(d, "is_group", false);
  // Must be known before the member ids, whose default depends on it and on is_group.
  const std::string source = read_field("source", [&] { return layer_sources::source_in(d); });

  auto object_id = d.find("object_id");
  if (object_id == d.end()) throw KeyError("object_id");
  const long long id = read_field("object_id", [&] { return values::to_int(*object_id); });
  std::vector<long long> members;
  // Missing, null and empty lists are treated alike: a plain tracked layer gets its own id,
  // folders and layers from other sources stay without members.
  if (const Json& raw = value_or_null(d, "member_obj_ids"); values::truthy(raw)) {
    members = read_field("member_obj_ids", [&] { return read_ints(raw); });
  } else if (!is_group && source == layer_sources::DEFAULT_SOURCE) {
    members = {id};
  }
  std::optional<long long> group_id =
      read_field("group_id", [&] { return detail::stored_int(d, "group_id"); });
  std::string merge_purpose =
      read_field("merge_purpose", [&] { return detail::_merge_purpose_from(d); });

  auto name = d.find("name");
  if (name == d.end()) throw KeyError("name");
  const Json& color = value_or_null(d, "color");
  Layer layer(id, read_field("name", [&] { return values::str(*name); }),
              color.is_null() ? std::string(LAYER_COLORS[0])
                              : read_field("color", [&] { return values::str(color); }),
              app::layer_artifacts::normalize_layer_uid(value_or_null(d, "artifact_uid")));
  layer.visible = stored_flag(d, "visible", true);
  layer.locked = stored_flag(d, "locked", false);
  // The opacity is the application's look, not the document's: a stored one
  // is not taken over.
  layer.overlay_alpha = OVERLAY_FILL_ALPHA;
  layer.member_obj_ids = std::move(members);
  layer.constraint_bbox = std::move(constraint);
  layer.cleanup_crop_matched = stored_flag(d, "cleanup_crop_matched", false);
  layer.crop_boxes = std::move(crop_boxes);
  layer.effect_rects = std::move(effect_rects);
  layer.effect_rect_keyframes = std::move(tracks);
  layer.trimap_marks = read_field("trimap_marks", [&] {
    return detail::_parse_trimap_marks(value_or_null(d, "trimap_marks"));
  });
  layer.trimap_marks_done = detail::_parse_trimap_marks_done(value_or_null(d, "trimap_marks_done"));
  layer.trimap_carry = read_field(
      "trimap_carry", [&] { return TrimapCarry::from_dict(value_or_null(d, "trimap_carry")); });
  if (const Json& token = value_or_null(d, "trimap_recovery_token"); values::truthy(token)) {
    layer.trimap_recovery_token =
        read_field("trimap_recovery_token", [&] { return values::str(token); });
  }
  layer.soft_strength = read_field("soft_strength", [&] {
    return detail::_parse_soft_strength(value_or_null(d, "soft_strength"));
  });
  layer.source = source;
  layer.source_label = read_field("source_label", [&] { return stored_text(d, "source_label"); });
  layer.thumb_anchor_frame =
      read_field("thumb_anchor_frame", [&] { return detail::stored_int(d, "thumb_anchor_frame"); });
  layer.alpha_dir = read_field("alpha_dir", [&] { return stored_text(d, "alpha_dir"); });
  layer.masks_dir_str = read_field("masks_dir", [&] { return stored_text(d, "masks_dir"); });
  // A missing key leaves the list empty, but a stored null goes on to iterate and throws
  // TypeError.
  if (d.contains("merged_source_ids")) {
    layer.merged_source_ids =
        read_field("merged_source_ids", [&] { return read_ints(d.at("merged_source_ids")); });
  }
  if (d.contains("merged_source_uids")) {
    read_field("merged_source_uids", [&] {
      for (const Json& uid : detail::iterate(d.at("merged_source_uids"))) {
        if (values::truthy(uid)) layer.merged_source_uids.push_back(values::str(uid));
      }
    });
  }
  layer.merge_managed = stored_flag(d, "merge_managed", true);
  layer.merge_purpose = std::move(merge_purpose);
  layer.is_group = is_group;
  layer.group_id = group_id;
  layer.expanded = stored_flag(d, "expanded", true);
  // Comes last, with the raw record at hand: keys the layer has no field for stay attached to it,
  // so that to_dict can return them.
  return std::move(detail::_keep_unknown(layer, d));
}

namespace detail {

// Anything falsy, including null, "" and 0, means "user", the value to_dict leaves out. Other
// values become text, so 3 reads as "3".
std::string _merge_purpose_from(const Json& record) {
  const Json& value = value_or_null(record, "merge_purpose");
  return values::truthy(value) ? values::str(value) : "user";
}

std::map<long long, std::vector<TrimapMark>> _parse_trimap_marks(const Json& raw) {
  std::map<long long, std::vector<TrimapMark>> out;
  if (!raw.is_object()) return out;
  for (const auto& [key, value] : raw.items()) {
    const std::optional<long long> frame = frame_key(key);
    if (!frame) continue;
    // A value that is not an array counts as no marks, and a frame without marks gets no entry.
    std::vector<TrimapMark> marks =
        app::trimap_marks::marks_from_dicts(value.is_array() ? value : Json::array());
    if (!marks.empty()) out[*frame] = std::move(marks);
  }
  return out;
}

std::map<long long, std::string> _parse_trimap_marks_done(const Json& raw) {
  std::map<long long, std::string> out;
  if (!raw.is_object()) return out;
  for (const auto& [key, value] : raw.items()) {
    const std::optional<long long> frame = frame_key(key);
    if (!frame || !value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    out[*frame] = value.get<std::string>();
  }
  return out;
}

std::optional<double> _parse_soft_strength(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  try {
    // A trial run whose result is thrown away: it sorts out values that are no number, so "lots"
    // gives none. clamp_strength then gets the raw value, and 3 becomes 1.0.
    values::to_float(raw);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
  return app::matte_review::clamp_strength(raw);
}

std::optional<Rect> _parse_rect_one(const Json& raw) {
  std::vector<double> v;
  try {
    for (const Json& item : iterate(raw)) v.push_back(values::to_float(item));
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
  if (v.size() != 4) return std::nullopt;
  // Not-a-number fails the first comparison and so lands on the far edge.
  for (double& x : v) {
    x = x < 1.0 ? x : 1.0;
    x = x > 0.0 ? x : 0.0;
  }
  // minmax returns references into v, so v must stay unchanged until the Rect is built.
  const auto [x1, x2] = std::minmax(v[0], v[2]);
  const auto [y1, y2] = std::minmax(v[1], v[3]);
  if (!(x2 > x1 && y2 > y1)) return std::nullopt;
  return Rect{x1, y1, x2, y2};
}

std::vector<Rect> _parse_rect_list(const Json& raw) {
  std::vector<Rect> rects;
  if (!values::truthy(raw)) return rects;
  for (const Json& item : iterate(raw)) {
    if (std::optional<Rect> rect = _parse_rect_one(item)) rects.push_back(*rect);
  }
  return rects;
}

}  // namespace detail

// ---------------------------------------------------------------- effect rectangles

std::vector<Rect> Layer::effect_rects_for_frame(long long frame) const {
  // One entry per effect rectangle, in the same order. A rectangle without a keyed track keeps its
  // static pose, and tracks beyond the last rectangle are ignored.
  std::vector<Rect> out;
  out.reserve(effect_rects.size());
  for (std::size_t i = 0; i < effect_rects.size(); ++i) {
    if (i >= effect_rect_keyframes.size() || effect_rect_keyframes[i].empty()) {
      out.push_back(effect_rects[i]);
      continue;
    }
    const RectTrack& track = effect_rect_keyframes[i];
    // The track keeps insertion order, while the search below needs ascending frames.
    std::vector<long long> keys = track.keys();
    std::sort(keys.begin(), keys.end());
    if (frame < keys.front()) {
      out.push_back(HIDDEN);
      continue;
    }
    // Past the last key the pose is held, which also settles a track with a single key. Below this
    // point a later key exists, so the loop finds one at or after the frame.
    if (frame >= keys.back()) {
      out.push_back(*track.find(keys.back()));
      continue;
    }
    long long prev = keys.front();
    long long next = keys.back();
    // With keys 10 and 20, frame 15 gives prev 10 and next 20, so t is 0.5. A frame that is itself
    // a key sets both to the same value.
    for (long long key : keys) {
      if (key <= frame) prev = key;
      if (key >= frame) {
        next = key;
        break;
      }
    }
    const Rect& a = *track.find(prev);
    // Needed before the division below, which would be by zero.
    if (prev == next) {
      out.push_back(a);
      continue;
    }
    const Rect& b = *track.find(next);
    const double t = static_cast<double>(frame - prev) / static_cast<double>(next - prev);
    out.push_back({a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
                   a[3] + (b[3] - a[3]) * t});
  }
  return out;
}

void Layer::_ensure_keyframe_track_len(std::size_t n) {
  if (effect_rect_keyframes.size() < n) effect_rect_keyframes.resize(n);
}

void Layer::set_effect_rect_keyframe(long long rect_idx, long long frame, const Rect& bbox) {
  // A negative index must stop here: for -1 the sum below would wrap to 0, no track would be added
  // and the access would be out of range. An index past the rectangles is accepted and grows the
  // track list. The box is stored as given, without the clamping of _parse_rect_one.
  if (rect_idx < 0) return;
  _ensure_keyframe_track_len(static_cast<std::size_t>(rect_idx) + 1);
  effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].insert_or_assign(frame, bbox);
}

bool Layer::remove_effect_rect_keyframe(long long rect_idx, long long frame) {
  if (rect_idx < 0 || static_cast<std::size_t>(rect_idx) >= effect_rect_keyframes.size()) {
    return false;
  }
  // The track stays in the list even when this was its last key; later tracks keep their index,
  // and the rectangle falls back to its static pose.
  return effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].erase(frame);
}

bool Layer::has_effect_rect_keyframe(long long frame) const {
  return std::any_of(effect_rect_keyframes.begin(), effect_rect_keyframes.end(),
                     [frame](const RectTrack& track) { return track.contains(frame); });
}

bool Layer::has_effect_rect_keyframe_for(long long rect_idx, long long frame) const {
  if (rect_idx < 0 || static_cast<std::size_t>(rect_idx) >= effect_rect_keyframes.size()) {
    return false;
  }
  return effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].contains(frame);
}

std::vector<long long> Layer::effect_rect_keyframe_frames() const {
  std::set<long long> frames;
  for (const RectTrack& track : effect_rect_keyframes) {
    for (const auto& entry : track) frames.insert(entry.first);
  }
  return {frames.begin(), frames.end()};
}

// ---------------------------------------------------------------- prompt counts, lookup

Json Layer::prompt_counts() const {
  // Phrases are counted once however many keyframes repeat them, with case kept apart; points and
  // boxes are summed over the keyframes.
  std::set<std::string> phrases;
  long long pins = 0;
  long long boxes = 0;
  for (const auto& entry : keyframes) {
    if (!entry.second) continue;
    const PromptBlock& prompt = entry.second->prompt;
    for (const std::string& text : prompt.texts) {
      if (!text.empty()) phrases.insert(text);
    }
    pins += static_cast<long long>(prompt.points.size());
    if (prompt.box && !prompt.box->empty()) ++boxes;
  }
  // Zero counts are left out, so a layer without prompts gives an empty object.
  Json counts = Json::object();
  if (!phrases.empty()) counts["text"] = phrases.size();
  if (pins > 0) counts["points"] = pins;
  if (boxes > 0) counts["box"] = boxes;
  return counts;
}

namespace {

std::optional<long long> whole_number(const Json& value) {
  try {
    // Values of different JSON kinds can arrive, null included, so the catch is for Error as a
    // whole where frame_key, given text, handles ValueError.
    return values::to_int(value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

const Layer* layer_by_id(const std::vector<Layer>& layers, const Json& layer_id) {
  const std::optional<long long> wanted = whole_number(layer_id);
  if (!wanted) return nullptr;
  for (const Layer& layer : layers) {
    if (layer.object_id == *wanted) return &layer;
  }
  return nullptr;
}

Layer* layer_by_id(std::vector<Layer>& layers, const Json& layer_id) {
  // as_const selects the const overload; without it the function would call itself forever.
  // Casting const away is allowed since the layers came in as non-const.
  return const_cast<Layer*>(layer_by_id(std::as_const(layers), layer_id));
}

}  // namespace twk::seg_session
