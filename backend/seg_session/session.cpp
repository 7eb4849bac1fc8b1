// The session container: construction and its repairs, the session document,
// the object registry, layer lookup, instances and keyframe creation.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

#include "app/layer_artifacts.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace {

// Where a layer record stands in a session document: its place in the list,
// and its id when the record holds a whole number there.
std::string layer_place(const Json& record, std::size_t index) {
  std::string place = fmt::format("layers[{}]", index);
  const Json* id = record.is_object() ? json::field(record, "object_id") : nullptr;
  // An id held as text, as a fraction or not at all is left out, so the place names only the list
  // position. The third record with object_id 7 reads "layers[2] (object_id 7)".
  if (id != nullptr && id->is_number_integer()) {
    place += fmt::format(" (object_id {})", json::dumps(*id));
  }
  return place;
}

}  // namespace

// Gives a number only when the JSON value is a whole number that fits a signed 64-bit integer.
// Null, text, floating-point values such as 3.0, and unsigned values above the signed maximum all
// come back empty. The size test comes before the read because converting such an unsigned value
// would wrap it to a negative number.
std::optional<long long> int_value(const Json& field) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
  const bool too_large = field.is_number_unsigned() && field.get<std::uint64_t>() > most;
  if (!field.is_number_integer() || too_large) return std::nullopt;
  return field.get<long long>();
}

// ---------------------------------------------------------------- construction

SegSession::SegSession() { _after_construction(); }

// Takes the parts by move, then runs the same repairs as the default constructor, so a session
// built from a document also starts with distinct layer uids and a normalized run id.
SegSession::SegSession(Fields fields)
    : layers(std::move(fields.layers)),
      current_frame(std::move(fields.current_frame)),
      active_layer_id(std::move(fields.active_layer_id)),
      in_point(std::move(fields.in_point)),
      out_point(std::move(fields.out_point)),
      next_object_id(fields.next_object_id),
      next_sam3_obj_id(fields.next_sam3_obj_id),
      run_id(normalize_run_id(fields.run_id)),
      objects(std::move(fields.objects)) {
  _after_construction();
}

// Makes artifact uids unique by walking the layers in list order: the first layer to hold a uid
// keeps it and later holders get a new one. With uids A, B, A, only the third layer changes.
void SegSession::_after_construction() {
  run_id = normalize_run_id(run_id);
  std::set<std::string> seen;
  for (Layer& layer : layers) {
    std::string uid = app::layer_artifacts::normalize_layer_uid(layer.artifact_uid);
    // A loop rather than a single test, because the fresh uid is also checked against those
    // already taken.
    while (seen.contains(uid)) {
      logger()->warn("Duplicate layer artifact_uid on object {}; rotating it", layer.object_id);
      uid = app::layer_artifacts::new_layer_uid();
    }
    layer.artifact_uid = uid;
    seen.insert(uid);
  }
}

// The registries are compared by id, so the order of their entries does not matter. Equal sizes
// are needed as well, since the loop looks up only this session's ids and would miss extra ones on
// the other side. The layer selection takes no part in equality.
bool SegSession::operator==(const SegSession& other) const {
  bool same_objects = objects.size() == other.objects.size();
  for (const auto& [id, object] : objects) {
    const ObjectMeta* theirs = other.objects.find(id);
    same_objects = same_objects && theirs && *theirs == object;
  }
  return layers == other.layers && current_frame == other.current_frame &&
         active_layer_id == other.active_layer_id && in_point == other.in_point &&
         out_point == other.out_point && next_object_id == other.next_object_id &&
         next_sam3_obj_id == other.next_sam3_obj_id && run_id == other.run_id && same_objects;
}

// ---------------------------------------------------------------- document

Json SegSession::to_dict() const {
  Json stored_layers = Json::array();
  for (const Layer& layer : layers) stored_layers.push_back(layer.to_dict());
  // The ids are distinct, so each key is appended without the search for an
  // existing one that would make a large registry quadratic.
  Json stored_objects = Json::object();
  auto& stored = stored_objects.get_ref<Json::object_t&>();
  // JSON object keys must be text, so ids are written as decimal strings; from_dict turns them
  // back into numbers.
  for (const auto& [id, object] : objects) stored.emplace_back(std::to_string(id), object.to_dict());
  // The version written is the current format, whatever version the session was loaded from.
  Json d = {{"version", SESSION_FORMAT_VERSION},
            {"layers", std::move(stored_layers)},
            {"objects", std::move(stored_objects)},
            {"current_frame", current_frame},
            {"active_layer_id", active_layer_id},
            {"in_point", in_point},
            {"out_point", out_point},
            {"next_object_id", next_object_id},
            {"next_sam3_obj_id", next_sam3_obj_id},
            {"run_id", run_id}};
  return detail::_serialized_fields(*this, std::move(d));
}

// Builds a session in a fixed order: version check, layers, registry, pruning of orphaned objects,
// counters, then construction and the keyframe sync. The pruning needs the layers, and the
// counters need the pruned registry, so the steps cannot be swapped freely.
SegSession SegSession::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw TypeError(fmt::format("a session document must be an object, not {}", d.type_name()));
  }
  using detail::read_field;
  auto version_it = d.find("version");
  // A document without a version is taken to be in the current format and so passes the check
  // below.
  const long long version =
      version_it == d.end() ? SESSION_FORMAT_VERSION
                            : read_field("version", [&] { return values::to_int(*version_it); });
  if (version < MIN_SUPPORTED_SESSION_VERSION) {
    throw ValueError(fmt::format(
        "Session format v{} is no longer supported. Re-create the project under v{}.", version,
        SESSION_FORMAT_VERSION));
  }
  Fields fields;
  if (auto it = d.find("layers"); it != d.end()) {
    if (!it->is_array()) {
      throw TypeError(fmt::format("session layers must be a list, not {}", it->type_name()));
    }
    // The index is kept for the error text, so that a bad record can be found in the document.
    // Exceptions that are not Error pass through without a place.
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& record = (*it)[i];
      try {
        fields.layers.push_back(Layer::from_dict(record));
      } catch (const Error& e) {
        detail::raise_within(e, layer_place(record, i));
      }
    }
  }
  // The truthiness test comes before the type check, so a null registry is treated as having no
  // objects and does not raise.
  if (const Json& raw = detail::value_or_null(d, "objects"); values::truthy(raw)) {
    if (!raw.is_object()) {
      throw TypeError(fmt::format("session objects must be a map, not {}", raw.type_name()));
    }
    for (const auto& [key, value] : raw.items()) {
      try {
        ObjectMeta object = ObjectMeta::from_dict(value);
        // The registry key comes from the map key, not from the id inside the record. If two keys
        // convert to the same number, the later record replaces the earlier one.
        fields.objects.insert_or_assign(values::to_int(key), std::move(object));
      } catch (const Error& e) {
        detail::raise_within(e, "objects[" + text::repr(key) + "]");
      }
    }
  }
  if (!fields.objects.empty()) {
    std::set<long long> layer_ids;
    for (const Layer& layer : fields.layers) layer_ids.insert(layer.object_id);
    // Drops objects whose parent layer is not in the document, and every object when there are no
    // layers. With layers 1 and 2, an object whose parent is 5 goes, while one without a parent
    // stays.
    fields.objects.erase_if([&](long long, const ObjectMeta& object) {
      return fields.layers.empty() ||
             (object.parent_layer_id && !layer_ids.contains(*object.parent_layer_id));
    });
  }
  // A missing counter starts at 1; the steps below then raise it past the ids in use.
  auto counter = [&d](std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? 1LL : read_field(key, [&] { return values::to_int(*it); });
  };
  fields.next_object_id = counter("next_object_id");
  for (const Layer& layer : fields.layers) {
    // A stored counter can only be raised here, never lowered. With a stored value of 2 and layers
    // 1 and 6, it becomes 7, so the next id cannot repeat an existing layer's.
    fields.next_object_id = std::max(fields.next_object_id, layer.object_id + 1);
  }
  fields.next_sam3_obj_id = counter("next_sam3_obj_id");
  // The guard is needed because the largest element of an empty list cannot be read. Object ids
  // push up both counters, as allocate_object also does: a highest object id of 9 makes each at
  // least 10.
  if (!fields.objects.empty()) {
    const std::vector<long long> ids = fields.objects.keys();
    const long long top = *std::max_element(ids.begin(), ids.end());
    fields.next_sam3_obj_id = std::max(fields.next_sam3_obj_id, top + 1);
    fields.next_object_id = std::max(fields.next_object_id, top + 1);
  }
  // Without this key, the default from Fields stays in place.
  if (auto it = d.find("current_frame"); it != d.end()) fields.current_frame = *it;
  fields.active_layer_id = detail::value_or_null(d, "active_layer_id");
  fields.in_point = detail::value_or_null(d, "in_point");
  fields.out_point = detail::value_or_null(d, "out_point");
  fields.run_id = detail::value_or_null(d, "run_id");
  SegSession session(std::move(fields));
  // Replaces each layer's keyframes with those of its registered instance, so the registry wins
  // over whatever the layer record supplied. It must follow construction, since it looks objects
  // up in the finished session.
  session.sync_objects_to_layers();
  detail::_keep_unknown(session, d);
  return session;
}

std::string SegSession::begin_new_run() {
  run_id = new_run_id();
  return run_id;
}

// ---------------------------------------------------------------- registry

ObjectMeta& SegSession::allocate_object(const std::string& label, long long origin_frame,
                                        const ObjectOrigin& origin_kind,
                                        std::optional<long long> parent_layer_id) {
  // The object id comes from its own counter, and the layer counter is then moved past it. With
  // counters at 4 for objects and 3 for layers, the new object is 4 and both counters end at 5.
  const long long obj_id = next_sam3_obj_id++;
  next_object_id = std::max(next_object_id, obj_id + 1);
  ObjectMeta object(obj_id);
  object.label = label;
  object.origin_frame = origin_frame;
  object.origin_kind = origin_kind;
  object.parent_layer_id = parent_layer_id;
  // The reference must come from the registry entry, because the local object has been moved from
  // and callers go on to use the stored one.
  ObjectMeta& stored = objects.insert_or_assign(obj_id, std::move(object));
  // The object keeps the given parent id even if no such layer is found; only the member entry is
  // skipped then. New members go at the end, so an existing primary stays first.
  if (parent_layer_id) {
    if (Layer* parent = get_layer(*parent_layer_id)) {
      auto& members = parent->member_obj_ids;
      if (std::find(members.begin(), members.end(), obj_id) == members.end()) {
        members.push_back(obj_id);
      }
    }
  }
  return stored;
}

// An unknown id returns false before any layer is touched. Otherwise the id is taken out of the
// layers' member lists, and if it stood first, the next member becomes the primary.
bool SegSession::remove_object(long long sam3_obj_id) {
  if (!objects.erase(sam3_obj_id)) return false;
  for (Layer& layer : layers) {
    auto& members = layer.member_obj_ids;
    auto it = std::find(members.begin(), members.end(), sam3_obj_id);
    if (it != members.end()) members.erase(it);
  }
  return true;
}

Layer* SegSession::get_layer(const Json& object_id) { return layer_by_id(layers, object_id); }

const Layer* SegSession::get_layer(const Json& object_id) const {
  return layer_by_id(layers, object_id);
}

Layer* SegSession::get_active_layer() {
  // The active id is held as JSON and may be null or of another type, which counts as having no
  // active layer.
  const std::optional<long long> id = int_value(active_layer_id);
  return id ? get_layer(*id) : nullptr;
}

Layer* SegSession::active_layer_in_selection() {
  Layer* active = get_active_layer();
  if (!active || !selected_layer_ids.contains(active->object_id)) return nullptr;
  return active;
}

// Copies from registry to layers, the opposite direction to sync_layers_to_objects. A layer with
// no registered instance ends up with an empty map, so layer edits not yet written back are lost.
void SegSession::sync_objects_to_layers() {
  for (Layer& layer : layers) {
    const ObjectMeta* sole = sole_instance(layer);
    layer.keyframes = sole ? sole->keyframes : KeyframeMap();
  }
}

void SegSession::sync_layers_to_objects() {
  for (Layer& layer : layers) {
    const std::optional<long long> primary = primary_obj_id(layer);
    // Only the first member receives the layer's keyframes. If that id has no record, nothing is
    // written, and later members are not tried.
    ObjectMeta* object = primary ? objects.find(*primary) : nullptr;
    if (object) object->keyframes = layer.keyframes;
  }
}

// ---------------------------------------------------------------- instances

Layer* SegSession::_resolve(const LayerRef& ref) {
  // A ref carries either a layer pointer or an id, and the pointer wins. The id is read without a
  // check, so it must be set when the pointer is null.
  return ref.layer ? ref.layer : get_layer(*ref.id);
}

// The primary is simply the first member id, so the order of the member list carries meaning. The
// id is returned even if the registry has no record for it; callers must check.
std::optional<long long> SegSession::primary_obj_id(LayerRef ref) {
  const Layer* layer = _resolve(ref);
  if (!layer || layer->member_obj_ids.empty()) return std::nullopt;
  return layer->member_obj_ids.front();
}

ObjectMeta* SegSession::instance(long long sam3_obj_id) { return objects.find(sam3_obj_id); }

std::vector<ObjectMeta*> SegSession::layer_instances(LayerRef ref) {
  std::vector<ObjectMeta*> out;
  const Layer* layer = _resolve(ref);
  if (!layer) return out;
  for (long long id : layer->member_obj_ids) {
    // Member ids without a record are skipped, so the result can be shorter than the member list.
    // It keeps member order and points into the registry, without owning the objects.
    if (ObjectMeta* object = objects.find(id)) out.push_back(object);
  }
  return out;
}

ObjectMeta* SegSession::sole_instance(LayerRef ref) {
  const std::vector<ObjectMeta*> found = layer_instances(ref);
  if (found.empty()) return nullptr;
  if (found.size() > 1) {
    const long long layer_id = ref.layer ? ref.layer->object_id : *ref.id;
    logger()->warn("sole_instance called on layer {} with {} instances; returning the first (obj {})",
                   layer_id, found.size(), found.front()->sam3_obj_id);
  }
  return found.front();
}

// Returns a map the caller can read or change, trying the primary object's first, then the layer's
// own if it has entries. The caller's scratch map is the last resort, and changes made to it do
// not reach the session.
KeyframeMap& SegSession::_primary_keyframes(LayerRef ref, KeyframeMap& scratch) {
  Layer* layer = _resolve(ref);
  if (!layer) return scratch;
  const std::optional<long long> primary = primary_obj_id(*layer);
  if (ObjectMeta* object = primary ? objects.find(*primary) : nullptr) return object->keyframes;
  if (!layer->keyframes.empty()) return layer->keyframes;
  return scratch;
}

ObjectMeta& SegSession::add_instance(LayerRef ref, const std::string& label,
                                     long long origin_frame, const ObjectOrigin& origin_kind) {
  Layer* layer = _resolve(ref);
  // The id can be read here because a lookup fails only for a ref without a layer pointer.
  if (!layer) throw ValueError(fmt::format("Layer {} not found", *ref.id));
  return allocate_object(label, origin_frame, origin_kind, layer->object_id);
}

std::shared_ptr<Keyframe> SegSession::get_or_create_keyframe(long long sam3_obj_id,
                                                             long long frame_index,
                                                             bool is_corrective) {
  ObjectMeta* object = objects.find(sam3_obj_id);
  if (!object) return nullptr;
  // An existing keyframe is returned unchanged, so is_corrective matters only when a new one is
  // made.
  if (const auto* held = object->keyframes.find(frame_index)) return *held;
  auto keyframe = std::make_shared<Keyframe>(frame_index);
  keyframe->is_corrective = is_corrective;
  object->keyframes.insert_or_assign(frame_index, keyframe);
  if (object->parent_layer_id) {
    Layer* layer = get_layer(*object->parent_layer_id);
    // The layer's map mirrors its primary object alone, so keyframes of other instances stay out
    // of it. Both maps hold the same shared keyframe, and an edit through one shows in the other.
    if (layer && primary_obj_id(*layer) == sam3_obj_id) {
      layer->keyframes.insert_or_assign(frame_index, keyframe);
    }
  }
  return keyframe;
}

std::shared_ptr<Keyframe> SegSession::get_or_create_keyframe_for_layer(LayerRef ref,
                                                                       long long frame_index,
                                                                       bool is_corrective) {
  Layer* layer = _resolve(ref);
  if (!layer) throw ValueError(fmt::format("Layer {} not found", *ref.id));
  std::optional<long long> primary = primary_obj_id(*layer);
  // A layer without members first gets an object named after it, since keyframes are stored on
  // objects.
  if (!primary) {
    primary = allocate_object(layer->name, frame_index, "manual", layer->object_id).sam3_obj_id;
  }
  std::shared_ptr<Keyframe> keyframe = get_or_create_keyframe(*primary, frame_index, is_corrective);
  // A null result means the member list names an id that the registry lacks.
  if (!keyframe) {
    throw std::logic_error(fmt::format("Layer {} has no record for its primary object {}",
                                       layer->object_id, *primary));
  }
  // Needed even after the call above, which returns early for a keyframe that already exists and
  // so may not have put it in the layer's map.
  layer->keyframes.insert_or_assign(frame_index, keyframe);
  return keyframe;
}

std::vector<SegSession::LayerKeyframe> SegSession::iter_layer_keyframes(LayerRef ref) {
  std::vector<LayerKeyframe> out;
  for (ObjectMeta* object : layer_instances(ref)) {
    for (const auto& [frame, keyframe] : object->keyframes) {
      out.push_back({object->sam3_obj_id, frame, keyframe});
    }
  }
  // Merges the instances into one timeline, by frame and then by object id. Object 4 at frames 0
  // and 10 with object 2 at frame 10 gives (0, 4), (10, 2), (10, 4).
  std::stable_sort(out.begin(), out.end(), [](const LayerKeyframe& a, const LayerKeyframe& b) {
    return std::tie(a.frame_index, a.obj_id) < std::tie(b.frame_index, b.obj_id);
  });
  return out;
}

// Relies on the timeline order to pair each text with the earliest frame that uses it. With "cat"
// at frames 0 and 12 and "dog" at 12, the result is (0, cat), (12, dog).
std::vector<std::pair<long long, std::string>> SegSession::layer_unique_texts(LayerRef ref) {
  std::vector<std::pair<long long, std::string>> out;
  std::set<std::string> seen;
  for (const LayerKeyframe& entry : iter_layer_keyframes(ref)) {
    if (!entry.keyframe) continue;
    for (const std::string& text : entry.keyframe->prompt.texts) {
      if (text.empty() || !seen.insert(text).second) continue;
      out.emplace_back(entry.frame_index, text);
    }
  }
  return out;
}

// ---------------------------------------------------------------- add-prompt request

Json build_keyframe_prompt_args(const Keyframe& keyframe, long long obj_id) {
  const PromptBlock& prompt = keyframe.prompt;
  // Copies are taken so that any trimming below leaves the stored keyframe as it was.
  std::vector<std::vector<double>> points = prompt.points;
  std::vector<long long> labels = prompt.labels;
  // Points and labels are matched by position, so the lists must be equally long. Three points
  // with two labels are cut to two of each, dropping the last point.
  if (points.size() != labels.size()) {
    const std::size_t n = std::min(points.size(), labels.size());
    logger()->warn("Keyframe pins length mismatch: points={} labels={}, truncating to {}",
                   points.size(), labels.size(), n);
    points.resize(n);
    labels.resize(n);
  }
  Json args = {{"frame_index", keyframe.frame_index},
               {"obj_id", obj_id},
               {"points", points},
               {"point_labels", labels},
               {"clear_old_points", true}};
  // The mask key is left out when there is no path or an empty one, whereas texts are sent even as
  // an empty list.
  if (prompt.mask_path() && !prompt.mask_path()->empty()) args["mask_path"] = *prompt.mask_path();
  args["texts"] = prompt.texts;
  return args;
}

}  // namespace twk::seg_session
