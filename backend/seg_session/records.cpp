// Kept keys, run ids, and the prompt block, keyframe and tracked-object
// records with their JSON forms.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/layer_artifacts.hpp"
#include "app/sam3_detail_level.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace detail_level = app::sam3_detail_level;

// The logger is made on the first call and kept for the life of the program, so later calls hand
// back the same shared instance.
std::shared_ptr<log::Logger> logger() {
  static const std::shared_ptr<log::Logger> instance = log::get("backend.seg_session");
  return instance;
}

// ---------------------------------------------------------------- value helpers

namespace detail {

// Elements are copied out, so the result stays valid when `value` goes away. A text is split by
// code point rather than by byte, so "é" gives one element; a null or a number raises, which
// callers rely on to refuse a malformed field.
std::vector<Json> iterate(const Json& value) {
  std::vector<Json> out;
  if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (const auto& item : value.items()) out.emplace_back(item.key());
  } else if (value.is_string()) {
    for (char32_t c : text::to_u32(value.get_ref<const std::string&>())) {
      out.emplace_back(text::to_utf8(std::u32string(1, c)));
    }
  } else {
    throw TypeError(fmt::format("'{}' object is not iterable", json::type_name(value)));
  }
  return out;
}

// The reference points either into `object` or at one shared static null, so `object` must outlive
// every use of it. A missing key and a stored null look the same to the caller.
const Json& value_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* value = json::field(object, key);
  return value != nullptr ? *value : null_value;
}

std::optional<long long> stored_int(const Json& object, std::string_view key) {
  const Json* value = json::field(object, key);
  if (value == nullptr) return std::nullopt;
  return values::to_int(*value);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Exactly four items are required. A ValueError or TypeError from any one of them discards the
// whole box, while an error of another kind still reaches the caller.
std::optional<std::array<double, 4>> four_floats(const Json& raw) {
  if (!raw.is_array() || raw.size() != 4) return std::nullopt;
  std::array<double, 4> box{};
  try {
    for (std::size_t i = 0; i < 4; ++i) box[i] = values::to_float(raw[i]);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
  return box;
}

// For example, [0.8, 0.2, 0.3, 1.4] is clamped to 0.8, 0.2, 0.3, 1.0 and ordered into (0.3, 0.2,
// 0.8, 1.0).
std::optional<std::array<double, 4>> normalized_rect(const Json& raw) {
  const std::optional<std::array<double, 4>> box = four_floats(raw);
  if (!box) return std::nullopt;
  std::array<double, 4> v = *box;
  // This has to come before the clamp, which would turn infinity, and NaN too, into the
  // valid-looking edge 1.0.
  if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
    return std::nullopt;
  }
  for (double& x : v) x = std::max(0.0, std::min(1.0, x));
  const auto [x1, x2] = std::minmax(v[0], v[2]);
  const auto [y1, y2] = std::minmax(v[1], v[3]);
  // The sides are measured after clamping, so a box lying wholly off the plate collapses and is
  // refused: x values of 1.2 and 1.5 both become 1.0, a width of 0.
  if (x2 - x1 < 0.01 || y2 - y1 < 0.01) return std::nullopt;
  return std::array<double, 4>{x1, y1, x2, y2};
}

// Calls nest, each level adding its prefix in front: a bad point inside a keyframe gains "points:
// ", then "prompt: ", then the "keyframes[...]: " of the object that holds it. The rebuilt error
// carries only the kind and the text of the old one.
void raise_within(const Error& e, std::string_view where) {
  const std::string place(where);
  // A KeyError is rebuilt from its key rather than from what(), so the place becomes part of the
  // key itself.
  if (const auto* missing = dynamic_cast<const KeyError*>(&e)) {
    throw KeyError(place + ": " + missing->key());
  }
  const std::string message = place + ": " + e.what();
  if (dynamic_cast<const TypeError*>(&e) != nullptr) throw TypeError(message);
  if (dynamic_cast<const ValueError*>(&e) != nullptr) throw ValueError(message);
  if (dynamic_cast<const IndexError*>(&e) != nullptr) throw IndexError(message);
  if (dynamic_cast<const RuntimeError*>(&e) != nullptr) throw RuntimeError(message);
  // A bare throw passes on the exception being handled with its full type; `throw e` would slice
  // it down to Error. With no exception in flight it would end the program.
  throw;
}

// Both the base mask and the cache are reset together, so neither can outlive the prompt it was
// rendered from.
void drop_cached_masks(Keyframe& keyframe) {
  keyframe.base_mask = {};
  keyframe.mask_cache = {};
}

// ---------------------------------------------------------------- kept keys

Json unknown_entries(const Json& payload, const Json& serialized,
                     std::span<const std::string_view> field_names,
                     std::span<const std::string_view> retired) {
  // A linear search is enough for these short name lists.
  auto named = [](std::span<const std::string_view> names, const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  // The payload's keys are distinct: each is appended without a search for it.
  Json unknown = Json::object();
  auto& kept = unknown.get_ref<Json::object_t&>();
  for (const auto& [key, value] : payload.items()) {
    // A key is left out for any of three reasons: it names a field, it was written by the
    // serializer, or it is retired. The field names are needed besides `serialized` because a
    // to_dict may omit an empty field; without them its old stored value would be kept as unknown
    // and come back on the next save.
    if (named(field_names, key) || serialized.contains(key) || named(retired, key)) continue;
    kept.emplace_back(key, value);
  }
  return unknown;
}

// The payload's own version wins; the serialized one is looked up only when the payload has no
// such key, and must then exist.
long long loaded_version(const Json& payload, const Json& serialized) {
  auto it = payload.find("version");
  return values::to_int(it != payload.end() ? *it : serialized.at("version"));
}

// Starts from the kept entries and writes the owned ones over them, so on a shared key the
// record's current value wins. Kept entries that are not an object count as none.
Json merge_kept(const Json& unknown_fields, Json owned, std::optional<long long> loaded_version) {
  if (loaded_version && owned.contains("version")) {
    Json& version = owned["version"];
    // The version is only ever raised: loaded 5 against owned 3 writes 5, while loaded 2 against
    // owned 3 leaves 3. Comparing as floats keeps an owned 2.5 above a loaded 2.
    if (values::to_float(version) < static_cast<double>(*loaded_version)) version = *loaded_version;
  }
  Json result = unknown_fields.is_object() ? unknown_fields : Json::object();
  for (auto& [key, value] : owned.items()) result[key] = std::move(value);
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------- run ids

std::string new_run_id() { return hash::uuid4_hex().substr(0, 8); }

// Accepts 8 to 32 hex digits after trimming and lowercasing, so " AB12CD34 " becomes "ab12cd34".
// Anything else gets a fresh random id, so two calls with the same bad value give different ids
// and the caller must hold on to the result.
std::string normalize_run_id(const Json& value) {
  // A null or otherwise falsy value becomes an empty text, which then fails the length check and
  // leads to a new id.
  std::string text = values::truthy(value) ? values::str(value) : std::string();
  text = text::lower(text::trim(text));
  const bool valid =
      text.size() >= 8 && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  return valid ? text : new_run_id();
}

// ---------------------------------------------------------------- prompt block

namespace {

// A stored level name, kept only when it is one of the Detail Levels.
std::optional<std::string> known_level(const Json& value) {
  // The string test must stay first, since get_ref throws on a value of another type. An unknown
  // name becomes none instead of an error, leaving the choice to normalize when the level is asked
  // for.
  if (value.is_string() && detail_level::is_level(value.get_ref<const std::string&>())) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

using detail::non_empty;

}  // namespace

// The signature belongs to the former path, so it is cleared even when the same path is set again.
// A caller with a new signature must assign it after this call.
void PromptBlock::set_mask_path(std::optional<std::string> path) {
  mask_path_ = std::move(path);
  mask_signature.reset();
}

// `point_levels` may be shorter than `points`; an index past its end, or a negative one, reads
// like a pin with no level of its own.
std::string PromptBlock::level_of(long long index) const {
  if (index >= 0 && static_cast<std::size_t>(index) < point_levels.size()) {
    return detail_level::normalize(point_levels[static_cast<std::size_t>(index)]);
  }
  return detail_level::normalize(std::nullopt);
}

// The result has one level for each point, whatever the length of `point_levels`: missing entries
// are filled in by level_of and surplus ones ignored.
std::vector<std::string> PromptBlock::pin_levels() const {
  std::vector<std::string> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    out.push_back(level_of(static_cast<long long>(i)));
  return out;
}

std::string PromptBlock::rectangle_level() const { return detail_level::normalize(box_level); }

// Points, labels and levels are parallel lists, and this adds one entry to each. A positive pin
// records its level now, the given one or else the current one, so a later change of the current
// level does not alter it; a negative pin stores none.
void PromptBlock::append_pin(std::array<double, 2> point, bool positive,
                             const std::optional<std::string>& level) {
  std::vector<std::optional<std::string>> levels(
      point_levels.begin(), point_levels.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       point_levels.size(), points.size())));
  // Levels are first cut or padded to the number of existing pins, so the new one lands at its own
  // pin's index. With 3 points and 1 level, two empty entries are added before the fourth is
  // appended.
  levels.resize(points.size());
  points.push_back({point[0], point[1]});
  labels.push_back(positive ? 1 : 0);
  if (positive) {
    levels.push_back(detail_level::normalize(non_empty(level) ? level : detail_level::current()));
  } else {
    levels.emplace_back(std::nullopt);
  }
  point_levels = std::move(levels);
}

// Removes the level alone; the caller must erase the same index from `points` and `labels`, or the
// later levels shift onto the wrong pins. An index without a stored level changes nothing.
void PromptBlock::drop_pin_level(long long index) {
  if (index >= 0 && static_cast<std::size_t>(index) < point_levels.size()) {
    point_levels.erase(point_levels.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

// A mask path does not count here, which is what separates this from is_empty: a block holding
// only a mask has no authored prompts yet is not empty.
bool PromptBlock::has_authored_prompts() const {
  return !texts.empty() || !points.empty() || (box && !box->empty());
}

bool PromptBlock::is_empty() const { return !has_authored_prompts() && !non_empty(mask_path_); }

// Pins alone are not enough to anchor; a text, a box or a mask is needed.
bool PromptBlock::can_anchor() const {
  return !texts.empty() || (box && !box->empty()) || non_empty(mask_path_);
}

// Two texts, a box and the labels 1, 1, 0 give: "cat", "dog" box +2 -1. The pin counts come from
// `labels`, and a label other than 0 or 1 is in neither count.
std::string PromptBlock::summary() const {
  std::vector<std::string> parts;
  if (!texts.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& t : texts) quoted.push_back("\"" + t + "\"");
    parts.push_back(text::join(quoted, ", "));
  }
  if (non_empty(mask_path_)) parts.emplace_back("mask");
  if (box && !box->empty()) parts.emplace_back("box");
  const auto plus = std::count(labels.begin(), labels.end(), 1);
  const auto minus = std::count(labels.begin(), labels.end(), 0);
  if (plus > 0) parts.push_back(fmt::format("+{}", plus));
  if (minus > 0) parts.push_back(fmt::format("-{}", minus));
  return parts.empty() ? "empty" : text::join(parts, " ");
}

// Empty parts are left out of the record, and dependent values go with their owner: labels and
// levels only with points, `box_level` only with a box, `mask_signature` only with a mask path.
Json PromptBlock::to_dict() const {
  Json d = Json::object();
  if (!texts.empty()) d["texts"] = texts;
  if (!points.empty()) {
    d["points"] = points;
    d["labels"] = labels;
    const std::size_t n = points.size();
    const std::size_t held = std::min(n, point_levels.size());
    // Only levels that belong to a point are looked at, so surplus entries cannot cause the key to
    // be written.
    const bool any_level =
        std::any_of(point_levels.begin(), point_levels.begin() + static_cast<std::ptrdiff_t>(held),
                    [](const auto& level) { return non_empty(level); });
    if (any_level) {
      Json levels = Json::array();
      for (std::size_t i = 0; i < n; ++i) {
        // Null holds the place of a pin without a level, keeping positions aligned: 3 points with
        // levels none and L give [null, L, null].
        levels.push_back(i < held && point_levels[i] ? Json(*point_levels[i]) : Json());
      }
      d["point_levels"] = std::move(levels);
    }
  }
  if (box && !box->empty()) {
    d["box"] = *box;
    if (non_empty(box_level)) d["box_level"] = *box_level;
  }
  if (non_empty(mask_path_)) {
    d["mask_path"] = *mask_path_;
    if (non_empty(mask_signature)) d["mask_signature"] = *mask_signature;
  }
  return detail::_serialized_fields(*this, std::move(d));
}

// Reading is strict for texts, points and labels, where a bad value raises with the field's name,
// and lenient for levels and the box, where a bad value is dropped.
PromptBlock PromptBlock::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw TypeError(fmt::format("a prompt record must be an object, not {}", d.type_name()));
  }
  PromptBlock block;
  if (const Json& raw = detail::value_or_null(d, "texts"); values::truthy(raw)) {
    detail::read_field("texts", [&] {
      // Since iterate walks a text by character, a bare "cat" stored in place of a list yields the
      // three prompts "c", "a" and "t".
      for (const Json& entry : detail::iterate(raw)) {
        if (values::truthy(entry)) block.texts.push_back(values::str(entry));
      }
    });
  }
  // Tested with contains, so a stored null reaches iterate and raises TypeError, unlike a null
  // under "texts", which is skipped. The same holds for "labels".
  if (d.contains("points")) {
    detail::read_field("points", [&] {
      for (const Json& point : detail::iterate(d.at("points"))) {
        std::vector<double> coords;
        for (const Json& c : detail::iterate(point)) coords.push_back(values::to_float(c));
        block.points.push_back(std::move(coords));
      }
    });
  }
  if (d.contains("labels")) {
    detail::read_field("labels", [&] {
      for (const Json& label : detail::iterate(d.at("labels"))) {
        block.labels.push_back(values::to_int(label));
      }
    });
  }
  // Pins and labels are paired by index, so the unpaired tail is dropped: 4 points with 3 labels
  // leave 3 of each. This must run before the levels are read, as their count is bounded by the
  // points that remain.
  if (block.points.size() != block.labels.size()) {
    const std::size_t n = std::min(block.points.size(), block.labels.size());
    logger()->warn("PromptBlock length mismatch: points={} labels={}, truncating to {}",
                   block.points.size(), block.labels.size(), n);
    block.points.resize(n);
    block.labels.resize(n);
  }
  if (const Json& raw = detail::value_or_null(d, "point_levels"); raw.is_array()) {
    const std::size_t n = std::min(raw.size(), block.points.size());
    // An unknown level is still pushed, as none, so that the levels after it stay with their own
    // pins.
    for (std::size_t i = 0; i < n; ++i) block.point_levels.push_back(known_level(raw[i]));
  }
  if (const std::optional<Rect> box = detail::normalized_rect(detail::value_or_null(d, "box"))) {
    block.box = std::vector<double>(box->begin(), box->end());
  }
  // A level is read only when the box survived normalized_rect, so a refused box leaves no stray
  // level behind.
  if (block.box) block.box_level = known_level(detail::value_or_null(d, "box_level"));
  const Json& path = detail::value_or_null(d, "mask_path");
  if (values::truthy(path)) block.mask_path_ = values::str(path);
  const Json& signature = detail::value_or_null(d, "mask_signature");
  // A signature without a path describes nothing and is ignored.
  if (values::truthy(path) && values::truthy(signature)) {
    block.mask_signature = values::str(signature);
  }
  return std::move(detail::_keep_unknown(block, d));
}

// Compares levels as stored, not as level_of resolves them: a pin with no level differs from one
// that names the very level normalize would give it.
bool PromptBlock::operator==(const PromptBlock& other) const {
  return texts == other.texts && points == other.points && labels == other.labels &&
         point_levels == other.point_levels && box == other.box && box_level == other.box_level &&
         mask_path_ == other.mask_path_ && mask_signature == other.mask_signature;
}

// ---------------------------------------------------------------- keyframe

bool Keyframe::is_authored() const { return !is_resume_checkpoint && !prompt.is_empty(); }

// True for a box or a text only; a prompt made of pins or a mask does not search.
bool Keyframe::searches() const {
  return (prompt.box && !prompt.box->empty()) || !prompt.texts.empty();
}

// Unlike the optional parts of a prompt, `resume_direction` is always written, as null when there
// is none.
Json Keyframe::to_dict() const {
  Json d = {{"frame_index", frame_index},
            {"prompt", prompt.to_dict()},
            {"is_corrective", is_corrective},
            {"is_resume_checkpoint", is_resume_checkpoint},
            {"resume_direction", resume_direction ? Json(*resume_direction) : Json()}};
  return detail::_serialized_fields(*this, std::move(d));
}

// Only `frame_index` is required. A missing flag reads as false, the same as null.
Keyframe Keyframe::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw TypeError(fmt::format("a keyframe record must be an object, not {}", d.type_name()));
  }
  auto frame = d.find("frame_index");
  if (frame == d.end()) throw KeyError("frame_index");
  auto prompt = d.find("prompt");
  Keyframe keyframe(detail::read_field("frame_index", [&] { return values::to_int(*frame); }),
                    detail::read_field("prompt", [&] {
                      // A missing prompt reads as an empty block, but a stored null is passed on
                      // and refused as not being an object.
                      return PromptBlock::from_dict(prompt != d.end() ? *prompt : Json::object());
                    }));
  keyframe.is_corrective = values::truthy(detail::value_or_null(d, "is_corrective"));
  keyframe.is_resume_checkpoint = values::truthy(detail::value_or_null(d, "is_resume_checkpoint"));
  if (const Json& direction = detail::value_or_null(d, "resume_direction");
      values::truthy(direction)) {
    keyframe.resume_direction = values::str(direction);
  }
  return std::move(detail::_keep_unknown(keyframe, d));
}

// The rendered masks are left out, so a keyframe equals its twin whether or not either has been
// rendered.
bool Keyframe::operator==(const Keyframe& other) const {
  return frame_index == other.frame_index && prompt == other.prompt &&
         is_corrective == other.is_corrective &&
         is_resume_checkpoint == other.is_resume_checkpoint &&
         resume_direction == other.resume_direction;
}

std::shared_ptr<Keyframe> Keyframe::clone() const {
  return std::make_shared<Keyframe>(*this);
}

// Copying the map itself would share the keyframes through their pointers; cloning each one lets
// the copy's prompts be edited without touching the source. A null entry stays null.
KeyframeMap clone_keyframes(const KeyframeMap& map) {
  KeyframeMap copy;
  for (const auto& [frame, keyframe] : map) {
    copy.insert_or_assign(frame, keyframe ? keyframe->clone() : nullptr);
  }
  return copy;
}

// With equal sizes, finding each frame of `a` in `b` proves that both hold the same frames, so `b`
// needs no walk of its own.
bool keyframes_equal(const KeyframeMap& a, const KeyframeMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [frame, keyframe] : a) {
    const auto* theirs = b.find(frame);
    if (!theirs) return false;
    // The same pointer, or null on both sides, is equal without a deeper look; past this line a
    // null on one side means the maps differ.
    if (keyframe == *theirs) continue;
    if (!keyframe || !*theirs || !(*keyframe == **theirs)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- tracked object

ObjectMeta::ObjectMeta(long long id, std::optional<std::string> uid)
    : sam3_obj_id(id),
      instance_uid(uid ? std::move(*uid) : app::layer_artifacts::new_layer_uid()) {}

Json ObjectMeta::to_dict() const {
  Json frames = Json::object();
  // JSON keys are texts, so the frame number is written in decimal and turned back into a number
  // by from_dict.
  for (const auto& [frame, keyframe] : keyframes)
    frames[std::to_string(frame)] = keyframe->to_dict();
  Json d = {{"sam3_obj_id", sam3_obj_id},
            {"instance_uid", instance_uid},
            {"label", label},
            {"origin_frame", origin_frame},
            {"origin_kind", origin_kind},
            {"keyframes", std::move(frames)}};
  if (parent_layer_id) d["parent_layer_id"] = *parent_layer_id;
  return detail::_serialized_fields(*this, std::move(d));
}

// Keyframes are read before the id, so a document with faults in both reports the keyframe. They
// are held aside until the object, which needs its id to be built, exists.
ObjectMeta ObjectMeta::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw TypeError(fmt::format("an object record must be an object, not {}", d.type_name()));
  }
  KeyframeMap keyframes;
  if (const Json& raw = detail::value_or_null(d, "keyframes"); values::truthy(raw)) {
    // Null or an empty value means no keyframes, but a filled list is refused, because the frame
    // numbers come from the map's keys.
    if (!raw.is_object()) {
      throw TypeError(fmt::format("object keyframes must be a map, not {}", raw.type_name()));
    }
    for (const auto& [key, value] : raw.items()) {
      try {
        auto keyframe = std::make_shared<Keyframe>(Keyframe::from_dict(value));
        // The map key decides the frame, and it is not checked against the record's own
        // `frame_index`. If two keys read as the same number, the later one replaces the earlier.
        keyframes.insert_or_assign(values::to_int(key), std::move(keyframe));
      } catch (const Error& e) {
        detail::raise_within(e, "keyframes[" + text::repr(key) + "]");
      }
    }
  }
  auto id = d.find("sam3_obj_id");
  if (id == d.end()) throw KeyError("sam3_obj_id");
  ObjectMeta object(
      detail::read_field("sam3_obj_id", [&] { return values::to_int(*id); }),
      detail::read_field("instance_uid", [&] {
        return app::layer_artifacts::normalize_layer_uid(detail::value_or_null(d, "instance_uid"));
      }));
  // A missing or empty label leaves the value the constructor gave.
  if (const Json& label = detail::value_or_null(d, "label"); values::truthy(label)) {
    object.label = detail::read_field("label", [&] { return values::str(label); });
  }
  auto origin_frame = d.find("origin_frame");
  if (origin_frame != d.end()) {
    object.origin_frame =
        detail::read_field("origin_frame", [&] { return values::to_int(*origin_frame); });
  }
  auto origin_kind = d.find("origin_kind");
  if (origin_kind != d.end()) {
    object.origin_kind =
        detail::read_field("origin_kind", [&] { return values::str(*origin_kind); });
  }
  // Tested against null rather than for truth, because 0 must be kept as a parent id.
  if (const Json& parent = detail::value_or_null(d, "parent_layer_id"); !parent.is_null()) {
    object.parent_layer_id =
        detail::read_field("parent_layer_id", [&] { return values::to_int(parent); });
  }
  object.keyframes = std::move(keyframes);
  return std::move(detail::_keep_unknown(object, d));
}

// Keyframes are compared last, since walking them costs the most, and by content, so an object
// equals a copy made with clone_keyframes.
bool ObjectMeta::operator==(const ObjectMeta& other) const {
  return sam3_obj_id == other.sam3_obj_id && label == other.label &&
         origin_frame == other.origin_frame && origin_kind == other.origin_kind &&
         parent_layer_id == other.parent_layer_id && instance_uid == other.instance_uid &&
         keyframes_equal(keyframes, other.keyframes);
}

}  // namespace twk::seg_session
