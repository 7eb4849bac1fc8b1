// The track hand-off record, which carries a track run's outcome from a farm
// worker's session to the live one, and the merge of a farm run's session
// back into the live one.

#include <tuple>
#include <map>
#include <set>

#include "app/layer_sources.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace {

// Writes a session's track outcome as JSON, reads such a record back, and merges a remote session
// into the live one. merge_remote_result checks the outcome's shape, then accepts or refuses
// remote layers one at a time; the accepted ids decide which objects, checkpoints, lost frames and
// boxes follow and whether the id counters move. The filtered outcome goes through
// apply_track_runtime_handoff, which parses the full record before it assigns a field. Object sync
// and then the announcements come last, so listeners meet the finished state.
Json list_or_empty(const Json& data, std::string_view key) {
  auto it = data.find(key);
  return it == data.end() ? Json::array() : *it;
}

const Json& map_value(const Json& data, std::string_view key) {
  static const Json empty = Json::object();
  auto it = data.find(key);
  if (it == data.end()) return empty;
  if (!it->is_object()) throw TypeError(std::string(key) + " must be a map, not " + it->type_name());
  return *it;
}

std::vector<Json> sequence(const Json& value) {
  if (!value.is_array()) throw TypeError("expected a list, not " + std::string(value.type_name()));
  return {value.begin(), value.end()};
}

}  // namespace

// ---------------------------------------------------------------- hand-off

Json SegSession::track_runtime_handoff() const {
  // JSON keys must be text, so layer ids are written as strings. The set behind each entry puts
  // frames in ascending order: 12, 5, 9 is written as [5, 9, 12].
  Json lost = Json::object();
  for (const auto& [layer_id, frames] : _track_lost_frames) {
    lost[std::to_string(layer_id)] = Json(std::vector<long long>(frames.begin(), frames.end()));
  }
  Json bounds = Json::object();
  for (const auto& [layer_id, box] : _track_layer_bboxes) bounds[std::to_string(layer_id)] = box;
  return {{"resume_checkpoints", _resume_checkpoints},
          {"partial_track_stop", _partial_track_stop},
          {"partial_track_masks_saved", _partial_track_masks_saved},
          {"vram_rollovers", _vram_rollovers},
          {"track_lost_frames", std::move(lost)},
          {"track_layer_bboxes", std::move(bounds)},
          {"track_checkpoints_cleared", _track_checkpoints_cleared}};
}

void SegSession::apply_track_runtime_handoff(const Json& data) {
  // Values are parsed into locals first, so a conversion that throws leaves the session's old
  // track state whole. A missing key resets its field to the default instead of keeping the old
  // value.
  Json checkpoints = list_or_empty(data, "resume_checkpoints");
  auto stop_it = data.find("partial_track_stop");
  Json stop = stop_it == data.end() ? Json() : *stop_it;
  auto count_it = data.find("partial_track_masks_saved");
  // Missing means 0, but a null under the key goes to to_int and throws TypeError.
  const long long count = count_it == data.end() ? 0 : values::to_int(*count_it);
  Json rollovers = list_or_empty(data, "vram_rollovers");
  std::map<long long, std::set<long long>> lost;
  for (const auto& [key, frames] : map_value(data, "track_lost_frames").items()) {
    std::set<long long> set;
    for (const Json& frame : sequence(frames)) set.insert(values::to_int(frame));
    // Two spellings of one id meet here and the later replaces the earlier: {"7": [1], "07": [2]}
    // leaves frame 2 for layer 7.
    lost[values::to_int(key)] = std::move(set);
  }
  std::map<long long, std::vector<double>> bounds;
  for (const auto& [key, box] : map_value(data, "track_layer_bboxes").items()) {
    std::vector<double> values_of_box;
    for (const Json& v : sequence(box)) values_of_box.push_back(values::to_float(v));
    bounds[values::to_int(key)] = std::move(values_of_box);
  }
  Json cleared = list_or_empty(data, "track_checkpoints_cleared");
  _resume_checkpoints = std::move(checkpoints);
  _partial_track_stop = std::move(stop);
  _partial_track_masks_saved = count;
  _vram_rollovers = std::move(rollovers);
  _track_lost_frames = std::move(lost);
  _track_layer_bboxes = std::move(bounds);
  _track_checkpoints_cleared = std::move(cleared);
}

// ---------------------------------------------------------------- merge-back

namespace {

std::optional<std::filesystem::path> masks_path(const Layer& layer) {
  if (!layer.masks_dir_str || layer.masks_dir_str->empty()) return std::nullopt;
  return std::filesystem::path(*layer.masks_dir_str);
}

// The entries of a map whose keys name accepted layers.
Json accepted_entries(const Json& outcome, std::string_view key, const std::set<long long>& accepted) {
  // A missing value or one that isn't a map yields an empty map. Kept entries retain their text
  // key; just the comparison is numeric.
  Json out = Json::object();
  auto it = outcome.find(key);
  if (it == outcome.end() || !it->is_object()) return out;
  for (const auto& [id, value] : it->items()) {
    if (accepted.contains(values::to_int(id))) out[id] = value;
  }
  return out;
}

// Refuses, before the merge changes anything, a track outcome whose shape the
// merge cannot take apart.
void check_track_runtime(const std::optional<Json>& track_runtime) {
  if (!track_runtime || track_runtime->is_null()) return;
  if (!track_runtime->is_object()) {
    throw TypeError("track_runtime must be a dict or None, not " + std::string(json::type_name(*track_runtime)));
  }
  for (const Json& entry : list_or_empty(*track_runtime, "track_checkpoints_cleared")) {
    if (!entry.is_object()) {
      throw TypeError("track_runtime's track_checkpoints_cleared entries must be dicts, not " +
                      std::string(json::type_name(entry)));
    }
  }
}

}  // namespace

std::vector<long long> SegSession::merge_remote_result(SegSession* remote,
                                                       const std::optional<Json>& track_runtime) {
  check_track_runtime(track_runtime);
  // Comes after the check, so a malformed outcome throws even when there is no remote session.
  if (!remote) return {};
  std::set<long long> local_ids;
  std::map<std::string, long long> local_by_uid;  // uid -> live id
  for (const Layer& layer : layers) {
    local_ids.insert(layer.object_id);
    local_by_uid[layer.artifact_uid] = layer.object_id;
  }
  std::vector<long long> added;
  std::vector<long long> changed;
  std::set<long long> accepted_layer_ids;
  std::vector<long long> remote_ids;
  // A copy, so renaming it and binding its masks leaves the remote session's layer as it was.
  for (Layer incoming : remote->layers) {
    const long long id = incoming.object_id;
    remote_ids.push_back(id);
    if (!local_ids.contains(id)) {
      // The id is new but the layer's identity may not be; taking it would put one artifact_uid on
      // two live layers.
      if (auto owner = local_by_uid.find(incoming.artifact_uid); owner != local_by_uid.end()) {
        logger()->warn("Ignoring remote layer {}: artifact_uid already belongs to live layer {}", id,
                       owner->second);
        continue;
      }
      incoming.set_masks_dir(masks_path(incoming));
      incoming.name = resolve_name(incoming.name);
      layers.push_back(incoming);
      // Recorded at once, so a later remote layer with the same id or uid is judged against this
      // one too.
      local_ids.insert(id);
      local_by_uid[incoming.artifact_uid] = id;
      added.push_back(id);
      accepted_layer_ids.insert(id);
      continue;
    }
    Layer& live = *get_layer(id);
    // Both sessions can hand out the same number after they part: if each creates a layer 3, the
    // uids differ and the remote one is refused with what belongs to it.
    if (live.artifact_uid != incoming.artifact_uid) {
      logger()->warn("Ignoring stale remote result for layer {}: live uid {}, remote uid {}", id,
                     live.artifact_uid, incoming.artifact_uid);
      continue;
    }
    accepted_layer_ids.insert(id);
    // A snapshot by value, since live is edited below. New crop boxes or member ids alone don't
    // put the layer on the changed list.
    const auto before = std::make_tuple(live.alpha_dir, live.masks_dir_str, live.source);
    if (detail::non_empty(incoming.alpha_dir)) {
      logger()->warn("Farm result for layer {} carries an alpha dir on a {} layer; not binding it",
                     id, text::repr(incoming.source));
    }
    if (detail::non_empty(incoming.masks_dir_str)) {
      live.masks_dir_str = incoming.masks_dir_str;
      live.set_masks_dir(masks_path(incoming));
    }
    // A default source or an empty list counts as nothing to report and leaves the live value in
    // place.
    if (incoming.source != app::layer_sources::DEFAULT_SOURCE) live.source = incoming.source;
    if (!incoming.merged_source_ids.empty()) live.merged_source_ids = incoming.merged_source_ids;
    if (!incoming.member_obj_ids.empty()) live.member_obj_ids = incoming.member_obj_ids;
    if (!incoming.crop_boxes.empty()) {
      // Merged by frame: live boxes on other frames stay, and the remote box wins on a shared
      // frame.
      update_layer_crop_boxes(id, detail::crop_boxes_json(incoming.crop_boxes));
    }
    const Layer& after = *get_layer(id);
    if (std::make_tuple(after.alpha_dir, after.masks_dir_str, after.source) != before) {
      changed.push_back(id);
    }
  }

  std::set<long long> accepted_object_ids;
  for (const Layer& layer : remote->layers) {
    if (!accepted_layer_ids.contains(layer.object_id)) continue;
    accepted_object_ids.insert(layer.member_obj_ids.begin(), layer.member_obj_ids.end());
  }
  // The records join the live session as they are: both sessions then hold
  // the same keyframe records until the caller drops the remote one.
  for (const auto& [obj_id, object] : remote->objects) {
    if (accepted_object_ids.contains(obj_id) && !objects.contains(obj_id)) {
      objects.insert_or_assign(obj_id, object);
    }
  }

  // With layers present but none accepted, the outcome describes refused work and the live track
  // state stays. A remote with no layers had nothing refused, so its outcome is applied.
  if (track_runtime && (!accepted_layer_ids.empty() || remote_ids.empty())) {
    Json outcome = *track_runtime;
    Json checkpoints = Json::array();
    for (const Json& record : list_or_empty(outcome, "resume_checkpoints")) {
      const Json& layer_id = detail::value_or_null(record, "layer_id");
      if (!accepted_layer_ids.contains(layer_id.is_null() ? -1 : values::to_int(layer_id))) continue;
      const Json& obj = detail::value_or_null(record, "obj_id");
      if (!obj.is_null()) {
        const long long obj_id = values::to_int(obj);
        const ObjectMeta* live_object = objects.find(obj_id);
        const ObjectMeta* remote_object = remote->objects.find(obj_id);
        // The same object number may mean different objects in the two sessions, so the instance
        // uids must agree. Objects new to the live session were added above, which lets their
        // checkpoints pass; with that step later they would be dropped here.
        if (!live_object || !remote_object ||
            live_object->instance_uid != remote_object->instance_uid) {
          continue;
        }
      }
      checkpoints.push_back(record);
    }
    outcome["resume_checkpoints"] = std::move(checkpoints);
    outcome["track_lost_frames"] = accepted_entries(outcome, "track_lost_frames", accepted_layer_ids);
    outcome["track_layer_bboxes"] =
        accepted_entries(outcome, "track_layer_bboxes", accepted_layer_ids);
    Json cleared = Json::array();
    for (const Json& entry : list_or_empty(outcome, "track_checkpoints_cleared")) {
      Json copy = entry;
      Json kept_ids = Json::array();
      if (const Json& ids = detail::value_or_null(entry, "layer_ids"); values::truthy(ids)) {
        for (const Json& id : detail::iterate(ids)) {
          const long long layer_id = values::to_int(id);
          if (accepted_layer_ids.contains(layer_id)) kept_ids.push_back(layer_id);
        }
      }
      // The entry stays even if no id is left: with layer 1 accepted, [1, 3] becomes [1] and [3]
      // becomes an empty list.
      copy["layer_ids"] = std::move(kept_ids);
      cleared.push_back(std::move(copy));
    }
    outcome["track_checkpoints_cleared"] = std::move(cleared);
    apply_track_runtime_handoff(outcome);
  }

  if (!accepted_layer_ids.empty()) {
    // The larger counter keeps future ids clear of both sessions' layers: live 3 and remote 4 give
    // 4.
    next_object_id = std::max(next_object_id, remote->next_object_id);
    next_sam3_obj_id = std::max(next_sam3_obj_id, remote->next_sam3_obj_id);
  }
  sync_objects_to_layers();
  for (long long id : added) detail::announce_quietly([&] { notifier->layer_added(id); });
  for (long long id : changed) detail::announce_quietly([&] { notifier->layer_changed(id); });
  return added;
}

}  // namespace twk::seg_session
