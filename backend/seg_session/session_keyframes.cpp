// Keyframe reads across a layer's instances, approved-mask stamps, phrase and
// pin prompts, keyframe deletion, the working range and resume checkpoints.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/track_record.hpp"
#include "backend/seg_session/record_values.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::seg_session {

namespace {

// What the operator authored on a prompt, as the stamp's input: levels as the
// Detail Level module reads them, so an unrecorded level and the default sign alike.
Json authored_prompts(const PromptBlock& prompt) {
  // The mask path and the stamp stay out of this input, so storing a mask or stamping it leaves
  // the signature as it was. A new phrase, pin, label or level changes what gets signed.
  Json authored = {{"texts", prompt.texts},
                   {"points", prompt.points},
                   {"labels", prompt.labels},
                   {"point_levels", prompt.pin_levels()}};
  // The box keys are added just for a box with coordinates, so an absent box and an empty one give
  // the same input.
  if (prompt.box && !prompt.box->empty()) {
    authored["box"] = *prompt.box;
    authored["box_level"] = prompt.rectangle_level();
  }
  return authored;
}

}  // namespace

// ---------------------------------------------------------------- approved masks

bool SegSession::approved_mask_on_disk(long long /*obj_id*/, long long /*frame_index*/,
                                       const Keyframe& kf) {
  const std::optional<std::string>& path = kf.prompt.mask_path();
  if (!path || path->empty()) return false;
  // With an error code passed in, a path that cannot be examined comes back as false instead of
  // throwing. A directory is also false, since it is not a regular file.
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

// Lists the frames whose corrective keyframe has prompts but no usable approved mask, in ascending
// order. Usable means two things at once: the availability test passes and the stamp still matches
// the prompts.
std::vector<long long> SegSession::corrections_without_mask(LayerRef layer,
                                                            const CorrectionsOptions& options) {
  // A caller's test replaces the file check but not the stamp check below.
  const MaskAvailable available =
      options.mask_available ? options.mask_available : MaskAvailable(approved_mask_on_disk);
  // A set sorts the frames and merges instances: corrections on objects 1 and 2 that both lack a
  // mask at frame 10 give a single 10.
  std::set<long long> missing;
  for (const LayerKeyframe& entry : iter_layer_keyframes(layer)) {
    const long long frame = entry.frame_index;
    // Both bounds are inclusive and an unset one is open, so lo = 4 with hi = 4 looks at frame 4
    // alone.
    if ((options.lo && frame < *options.lo) || (options.hi && frame > *options.hi)) continue;
    const Keyframe& kf = *entry.keyframe;
    if (!kf.is_corrective || kf.is_resume_checkpoint || kf.prompt.is_empty()) continue;
    // Availability is asked first, and the signature is computed just for masks that are there.
    // The caller's test therefore also sees entries whose stamp turns out to be stale.
    const bool has_mask = available(entry.obj_id, frame, kf) && approved_mask_is_current(frame, kf);
    if (!has_mask) missing.insert(frame);
  }
  return {missing.begin(), missing.end()};
}

// The frame index is signed together with the prompts, so the same prompts on another frame do not
// match a stamp made here. A null keyframe has no signature.
std::optional<std::string> SegSession::prompt_signature(long long frame_index, const Keyframe* kf) {
  if (!kf) return std::nullopt;
  return app::track_record::keyframe_signature(frame_index, authored_prompts(kf->prompt));
}

// A missing or empty signature is stored as none, which turns the mask back into an unstamped one
// that approved_mask_is_current accepts.
void SegSession::stamp_approved_mask(long long /*frame_index*/, Keyframe& kf,
                                     const std::optional<std::string>& signature) {
  kf.prompt.mask_signature = detail::non_empty(signature) ? signature : std::nullopt;
}

// Signs the keyframe's present prompts again and compares the result with the stored stamp. A mask
// without a stamp counts as current, so it is not reported as missing merely for lacking one.
bool SegSession::approved_mask_is_current(long long frame_index, const Keyframe& kf) {
  const std::optional<std::string>& stamp = kf.prompt.mask_signature;
  if (!detail::non_empty(stamp)) return true;
  return *stamp == prompt_signature(frame_index, &kf);
}

// Reads the instances' own maps and not the layer's mirror, so a keyframe held by the mirror alone
// is not listed. Keyframes without prompts are included.
std::vector<long long> SegSession::layer_keyframe_indices(LayerRef layer) {
  std::set<long long> frames;
  for (const ObjectMeta* object : layer_instances(layer)) {
    for (const auto& entry : object->keyframes) frames.insert(entry.first);
  }
  return {frames.begin(), frames.end()};
}

// Kinds with a count of zero get no key, so an unknown layer and a layer without prompts both give
// an empty object.
Json SegSession::layer_prompt_counts(LayerRef layer) {
  Json counts = Json::object();
  if (!_layer_of(layer)) return counts;
  const std::size_t pins = layer_pin_rows(layer).size();
  // Phrases are gathered over the layer's instances and counted once per exact spelling: "cup" on
  // two objects is one phrase, while "cup" and "Cup" are two.
  std::set<std::string> phrases;
  for (const LayerKeyframe& entry : iter_layer_keyframes(layer)) {
    for (const std::string& text : entry.keyframe->prompt.texts) {
      if (!text.empty()) phrases.insert(text);
    }
  }
  const std::size_t boxes = search_boxes(layer).size();
  if (!phrases.empty()) counts["text"] = phrases.size();
  if (pins > 0) counts["points"] = pins;
  if (boxes > 0) counts["box"] = boxes;
  return counts;
}

// ---------------------------------------------------------------- text prompts

ObjectMeta* SegSession::add_text_to_layer(LayerRef ref, long long frame_index,
                                          const std::string& text) {
  Layer* layer = _resolve(ref);
  // An unknown layer throws here, whereas clear_text answers false for one.
  if (!layer) throw ValueError(fmt::format("Layer {} not found", *ref.id));
  const long long layer_id = layer->object_id;
  std::optional<long long> obj_id = primary_obj_id(*layer);
  // The primary id can be missing, or can name an object that has no record. Either way a new
  // object is allocated under this layer, labelled with the phrase, and the keyframe goes to it.
  if (!obj_id || !objects.contains(*obj_id)) {
    obj_id = allocate_object(text, frame_index, "text", layer_id).sam3_obj_id;
  }
  const std::shared_ptr<Keyframe> keyframe = get_or_create_keyframe(*obj_id, frame_index);
  std::vector<std::string>& texts = keyframe->prompt.texts;
  // The comparison is exact, including case and spaces. A null result means the phrase was already
  // there and that nothing was changed or announced.
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return nullptr;
  texts.push_back(text);
  // Masks cached for the old phrases no longer fit the changed prompt.
  detail::drop_cached_masks(*keyframe);
  // The mirror gets the same shared keyframe, not a copy, so a later edit through the object shows
  // in the layer too.
  layer->keyframes.insert_or_assign(frame_index, keyframe);
  notifier->prompt_added(layer_id, frame_index);
  return objects.find(*obj_id);
}

// Removes one phrase, or every phrase when no text is given, from the instances and the mirror at
// this frame. The result says whether a phrase went, not whether a keyframe was dropped.
bool SegSession::clear_text(LayerRef ref, long long frame_index,
                            const std::optional<std::string>& text) {
  Layer* layer = _resolve(ref);
  if (!layer) return false;
  std::vector<KeyframeMap*> maps;
  for (ObjectMeta* object : layer_instances(*layer)) maps.push_back(&object->keyframes);
  // The mirror often holds the very keyframe that one of the instances holds, which is why visits
  // are tracked by pointer below.
  maps.push_back(&layer->keyframes);
  bool changed = false;
  std::set<const Keyframe*> visited;
  for (KeyframeMap* map : maps) {
    const std::shared_ptr<Keyframe>* held = map->find(frame_index);
    if (!held) continue;
    const std::shared_ptr<Keyframe> keyframe = *held;
    std::vector<std::string>& texts = keyframe->prompt.texts;
    // A keyframe shared by two maps is edited once. The emptiness check further down stays outside
    // this condition, so the second map also lets go of it.
    if (visited.insert(keyframe.get()).second && !texts.empty()) {
      const std::size_t before = texts.size();
      if (text) {
        // Every copy goes: {"cup", "cup", "lid"} without "cup" leaves {"lid"}.
        std::erase(texts, *text);
      } else {
        texts.clear();
      }
      if (texts.size() != before) {
        changed = true;
        detail::drop_cached_masks(*keyframe);
      }
    }
    // This also drops a keyframe that was empty before the call. In that case changed stays false,
    // so nothing is announced and the caller gets false.
    if (keyframe->prompt.is_empty()) map->erase(frame_index);
  }
  if (changed) notifier->prompt_removed(layer->object_id, frame_index);
  return changed;
}

// Appends a pin to one object's keyframe, creating the keyframe when needed. Coordinates are
// stored as given, without clamping. False means that the object is unknown.
bool SegSession::add_keyframe_point(long long sam3_obj_id, long long frame_index, double x_norm,
                                    double y_norm, bool positive, bool is_corrective,
                                    const std::optional<std::string>& level) {
  ObjectMeta* object = objects.find(sam3_obj_id);
  if (!object) return false;
  std::shared_ptr<Keyframe> keyframe;
  if (const std::shared_ptr<Keyframe>* held = object->keyframes.find(frame_index)) {
    keyframe = *held;
  } else {
    // Only the object's own map: the mirror catches up at its next rebuild.
    keyframe = std::make_shared<Keyframe>(frame_index);
    keyframe->is_corrective = is_corrective;
    object->keyframes.insert_or_assign(frame_index, keyframe);
  }
  // Must be read before the pin is appended, since afterwards the prompt is no longer empty and
  // the announcement below would not be sent.
  const bool was_empty = keyframe->prompt.is_empty();
  keyframe->prompt.append_pin({x_norm, y_norm}, positive, level);
  detail::drop_cached_masks(*keyframe);
  // The flag is raised here but not lowered: a later ordinary pin leaves a corrective keyframe
  // corrective.
  if (is_corrective) keyframe->is_corrective = true;
  // Further pins on a filled keyframe are not announced, nor are pins on an object without a
  // parent layer.
  if (was_empty && object->parent_layer_id) {
    notifier->prompt_added(*object->parent_layer_id, frame_index);
  }
  return true;
}

bool SegSession::delete_keyframe_for_layer(long long layer_id, long long frame_index) {
  Layer* layer = get_layer(layer_id);
  if (!layer) return false;
  bool removed = false;
  for (ObjectMeta* object : layer_instances(*layer)) {
    // The erase stands before the "or", so it runs for each instance even after one has already
    // reported a removal.
    removed = object->keyframes.erase(frame_index) || removed;
  }
  // The mirror is cleared in any case, but its erase does not count: a keyframe found there alone
  // gives false and no announcement.
  layer->keyframes.erase(frame_index);
  if (removed) notifier->keyframe_cleared(layer_id, frame_index);
  return removed;
}

// A mark that does not read as an integer counts as unset. The ends are neither clamped nor put in
// order: an in point of 50 with 20 frames and no out point gives {50, 19}, and zero frames give
// {0, -1}.
std::pair<long long, long long> SegSession::get_effective_range(long long total_frames) const {
  return {int_value(in_point).value_or(0), int_value(out_point).value_or(total_frames - 1)};
}

// ---------------------------------------------------------------- resume checkpoints

namespace {

// An empty mask_path stands for a record without a picture, which apply_resume_checkpoints skips.
struct CheckpointRecord {
  long long layer_id;
  long long obj_id;
  long long frame_index;
  std::string mask_path;
  std::optional<std::string> direction;  // "forward" or "backward" only
};

// A record as apply reads it; none when it is not a map, lacks a key or holds
// a value that does not convert.
std::optional<CheckpointRecord> read_checkpoint(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"layer_id", "obj_id", "frame_index", "mask_path"}) {
    if (!record.contains(key)) return std::nullopt;
  }
  CheckpointRecord out;
  // Integers may arrive as text: " 11 " reads as 11, while "nine" fails and rejects the whole
  // record.
  try {
    out.layer_id = values::to_int(record.at("layer_id"));
    out.obj_id = values::to_int(record.at("obj_id"));
    out.frame_index = values::to_int(record.at("frame_index"));
  } catch (const Error&) {
    return std::nullopt;
  }
  // A null path names no picture (its text form would be a file called "None").
  const Json& path = record.at("mask_path");
  out.mask_path = path.is_null() ? std::string() : values::str(path);
  const Json& direction = detail::value_or_null(record, "direction");
  const std::string text = values::truthy(direction) ? values::str(direction) : "";
  // The match is exact, so "Forward" or " forward" leaves the direction unset without rejecting
  // the record.
  if (text == "forward" || text == "backward") out.direction = text;
  return out;
}

}  // namespace

// Gives the keyframe only where the operator's own work stands. A missing object, an empty frame
// and a resume checkpoint all give null, which tells apply_resume_checkpoints that the place may
// be written.
std::shared_ptr<Keyframe> SegSession::authored_key_at(long long obj_id, long long frame_index) {
  const ObjectMeta* object = objects.find(obj_id);
  if (!object) return nullptr;
  const std::shared_ptr<Keyframe>* held = object->keyframes.find(frame_index);
  if (!held || !(*held)->is_authored()) return nullptr;
  return *held;
}

// Turns stored records into checkpoint keyframes and returns how many were installed. A record
// that cannot be used is skipped without stopping the rest.
long long SegSession::apply_resume_checkpoints(const Json& records) {
  if (!records.is_array()) return 0;
  long long applied = 0;
  for (const Json& raw : records) {
    const std::optional<CheckpointRecord> record = read_checkpoint(raw);
    if (!record) continue;
    Layer* layer = get_layer(record->layer_id);
    const ObjectMeta* object = objects.find(record->obj_id);
    if (!layer || !object || record->mask_path.empty()) continue;
    const auto& members = layer->member_obj_ids;
    // Both ids may exist and still not belong together, so the object must be a member of the
    // layer the record names.
    if (std::find(members.begin(), members.end(), record->obj_id) == members.end()) continue;
    if (authored_key_at(record->obj_id, record->frame_index)) continue;
    const std::shared_ptr<Keyframe> keyframe =
        get_or_create_keyframe(record->obj_id, record->frame_index);
    // An older checkpoint or empty keyframe is reused in place. The whole prompt is reset first so
    // that no old stamp or path survives, and the new path has to be set after that.
    keyframe->prompt = PromptBlock();
    keyframe->prompt.set_mask_path(record->mask_path);
    keyframe->is_corrective = false;
    keyframe->is_resume_checkpoint = true;
    keyframe->resume_direction = record->direction;
    detail::drop_cached_masks(*keyframe);
    // The mirror follows the same rule as the object: a secondary instance's
    // checkpoint never takes the place of the primary's authored keyframe,
    // which the next sync to the objects would otherwise lose.
    const std::shared_ptr<Keyframe>* mirrored = layer->keyframes.find(record->frame_index);
    if (!mirrored || *mirrored == keyframe || !(*mirrored)->is_authored()) {
      layer->keyframes.insert_or_assign(record->frame_index, keyframe);
    }
    ++applied;
    detail::announce_quietly(
        [&] { notifier->prompt_added(record->layer_id, record->frame_index); });
  }
  return applied;
}

// Works in two passes: checkpoint keyframes leave the objects, then matching stored records are
// dropped. The result counts keyframes alone, so it can be 0 although records went.
long long SegSession::clear_resume_checkpoints(const ClearCheckpointOptions& options) {
  std::optional<std::string> direction;
  if (options.direction && !options.direction->empty()) {
    direction = text::lower(text::trim(*options.direction));
  }
  // No direction, an empty one and "bidirectional" all select everything, including checkpoints
  // that carry no direction.
  const bool every_direction = !direction || *direction == "bidirectional";
  auto allowed = [&options](long long layer_id) {
    // An unset layer filter allows every layer, while an empty set allows none.
    return !options.layer_ids || options.layer_ids->contains(layer_id);
  };
  long long removed = 0;
  bool affected = false;
  for (long long id : objects.keys()) {
    ObjectMeta& object = *objects.find(id);
    if (!object.parent_layer_id || !allowed(*object.parent_layer_id)) continue;
    for (long long frame : object.keyframes.keys()) {
      const std::shared_ptr<Keyframe> keyframe = *object.keyframes.find(frame);
      if (!keyframe || !keyframe->is_resume_checkpoint) continue;
      // A checkpoint without a direction does not match a specific one and stays.
      if (!every_direction && keyframe->resume_direction != direction) continue;
      object.keyframes.erase(frame);
      affected = true;
      ++removed;
    }
  }
  Json kept = Json::array();
  for (const Json& record : _resume_checkpoints) {
    std::optional<long long> layer_id;
    if (record.is_object() && record.contains("layer_id")) {
      try {
        layer_id = values::to_int(record.at("layer_id"));
      } catch (const Error&) {
      }
    }
    // A record whose layer cannot be read is kept, even when everything else is cleared, because
    // the layer filter cannot be applied to it.
    if (!layer_id) {
      kept.push_back(record);
      continue;
    }
    const Json& stored = detail::value_or_null(record, "direction");
    const std::string record_direction = values::truthy(stored) ? values::str(stored) : "";
    // The stored direction is compared as written, while the requested one was trimmed and
    // lowercased: asking for " FORWARD " selects a record with "forward" but not one with
    // "FORWARD".
    const bool selected = allowed(*layer_id) && (every_direction || record_direction == *direction);
    if (!selected) kept.push_back(record);
  }
  _resume_checkpoints = std::move(kept);
  // The erasures above touched the objects' maps alone, so the layers' mirrors must be brought in
  // line. Dropping records by itself needs no such sync.
  if (affected) sync_objects_to_layers();
  return removed;
}

}  // namespace twk::seg_session
