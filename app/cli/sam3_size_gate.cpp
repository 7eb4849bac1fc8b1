/*
 * Judges whether a tracked mask is large enough to count, and remembers the frames where it was
 * not. The model calls keeps through the hook that install sets; start_direction must first name
 * the states to judge. Frames reported through passed decide which of the remembered losses show
 * up in fired and lost_frames.
 */
#include "app/cli/sam3_size_gate.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_size_gate {

void SizeGate::forget() {
  frame_scale = nullptr;
  clear();
}

void SizeGate::clear() {
  watched_.clear();
  lost_.clear();
  passed_.clear();
}

void SizeGate::start_direction(const TrackingStates& states) {
  // Only the watched states are replaced; losses and passed frames stay, so the directions of one
  // run add up until clear.
  watched_.clear();
  for (const auto& state : states) {
    if (state) watched_.insert(state.get());
  }
}

void SizeGate::passed(long long frame) { passed_.insert(frame); }

bool SizeGate::keeps(const models::sam3::TrackingState& state, long long obj_idx, long long frame,
                     double model_pixels) {
  if (watched_.count(&state) == 0) return true;
  const double scale = frame_scale ? frame_scale(frame) : 1.0;
  // Exactly 64 plate pixels is enough. A mask of 20 model pixels at scale 3 gives 60 and is kept
  // absent; at scale 4 it gives 80 and stays.
  if (model_pixels * scale >= MIN_PLATE_PIXELS) return true;
  lost_[{&state, obj_idx}].insert(frame);
  return false;
}

bool SizeGate::fired() const {
  for (const auto& [object, frames] : lost_) {
    for (const long long frame : frames) {
      if (passed_.count(frame) != 0) return true;
    }
  }
  return false;
}

std::map<long long, std::vector<long long>> SizeGate::lost_frames(
    const TrackingStates& states,
    const std::function<long long(const models::sam3::TrackingState&, long long)>& obj_idx_to_id,
    long long frame_offset) const {
  std::map<long long, std::vector<long long>> lost;
  for (const auto& state : states) {
    if (!state) continue;
    for (const auto& [object, frames] : lost_) {
      if (object.first != state.get()) continue;
      std::set<long long> plate;
      for (const long long frame : frames) {
        // Frames are stored with local indices; local frame 5 with offset 1000 is reported as
        // 1005.
        if (passed_.count(frame) != 0) plate.insert(frame + frame_offset);
      }
      // Leaving here keeps objects without a reported frame out of the result, since the lookup
      // below would create an empty entry.
      if (plate.empty()) continue;
      std::vector<long long>& into = lost[obj_idx_to_id(*state, object.second)];
      // Several states can map to the same object id, so their frames are merged through a set,
      // which keeps them ascending and free of duplicates.
      std::set<long long> merged(into.begin(), into.end());
      merged.insert(plate.begin(), plate.end());
      into.assign(merged.begin(), merged.end());
    }
  }
  return lost;
}

std::shared_ptr<SizeGate> install(models::sam3::Sam3VideoModel& model) {
  auto gate = std::make_shared<SizeGate>();
  gate->image_size = model.image_size;
  if (model.tracker) gate->tracker = model.tracker->model;
  // The model's hook holds the gate weakly, so the caller must keep the returned pointer; once it
  // is gone, every object counts as present.
  std::weak_ptr<SizeGate> held = gate;
  model.presence_gate = [held](const models::sam3::TrackingState& state, std::int64_t obj_idx, std::int64_t frame,
                               double model_pixels) {
    const std::shared_ptr<SizeGate> live = held.lock();
    return !live || live->keeps(state, obj_idx, frame, model_pixels);
  };
  return gate;
}

}  // namespace twk::app::cli::sam3_size_gate
