// How far the tracker's memories reach back, and the trimming of its
// per-frame state behind a propagation walk, which lets a long clip fit the card.

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "app/cli/sam3_model_settings.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "models/runtime/card.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {

// Keeps a propagation walk's memory bounded by dropping or thinning the results it has left
// behind. Eviction derives two windows, partly from how far the tracker models look back: past the
// shorter an entry loses its heavy fields, past the longer it goes altogether. Frames around
// conditioning frames are exempt from both. The per-frame cache follows its own, separate window,
// without that exemption.
std::pair<long long, long long> SAM3Server::_memory_reach() const {
  long long spatial = 7;
  long long pointer = 16;
  try {
    for (const models::sam3::TrackerModel* model :
         app::cli::sam3_model_settings::_video_model_targets(residency_.video_predictor().get())) {
      if (model == nullptr) continue;
      // An unset (0) setting keeps what an earlier model, or the default, gave.
      if (model->num_maskmem != 0) spatial = model->num_maskmem;
      if (model->max_obj_ptrs_in_encoder != 0) pointer = model->max_obj_ptrs_in_encoder;
    }
  } catch (const std::exception&) {
    debug("memory reach unreadable, assuming SAM3.1 defaults");
  }
  // One less than each setting, so 7 and 16 give 6 and 15; the floor of 1 keeps a setting of 1
  // from leaving no window.
  return {std::max(spatial - 1, 1LL), std::max(pointer - 1, 1LL)};
}

std::set<long long> SAM3Server::_protected_frames(const models::sam3::InferenceState* inference_state,
                                                  long long reach) const {
  // A set merges overlapping ranges. Numbers below 0 can be in it when a conditioning frame is
  // near the clip's start.
  std::set<long long> protected_frames;
  for (const auto& output_dict : _iter_tracking_output_dicts(inference_state)) {
    for (const auto& [frame_index, entry] : output_dict->cond_frame_outputs) {
      const long long center = frame_index;
      for (long long frame = center - reach; frame <= center + reach; ++frame) protected_frames.insert(frame);
    }
  }
  return protected_frames;
}

void SAM3Server::_evict_frame_cache(models::sam3::InferenceState* inference_state, long long frame_idx,
                                    std::optional<long long> keep_recent, bool reverse) const {
  if (inference_state == nullptr) return;
  const long long recent = keep_recent.value_or(KEEP_RECENT_FRAMES);
  // Behind means in the walk's direction: frames ahead, or within the window, never are.
  const auto _is_behind = [frame_idx, reverse](long long key, long long window) {
    return reverse ? key > frame_idx + window : key < frame_idx - window;
  };

  auto& cache = inference_state->cached_frame_outputs;
  // Keys are gathered first, because erasing inside the range-for would invalidate its iterator.
  std::vector<long long> old_keys;
  for (const auto& [key, outputs] : cache) {
    if (_is_behind(key, recent)) old_keys.push_back(key);
  }
  for (const long long key : old_keys) cache.erase(key);

  const auto [spatial_reach, pointer_reach] = _memory_reach();
  const long long heavy_window = spatial_reach;
  // The longer window covers the pointer reach even where that exceeds OUTPUT_DICT_KEEP, so
  // entries whose pointers are still within reach survive.
  const long long entry_window = std::max<long long>(OUTPUT_DICT_KEEP, pointer_reach);
  const std::set<long long> protected_frames = _protected_frames(inference_state, pointer_reach);

  for (const auto& output_dict : _iter_tracking_output_dicts(inference_state)) {
    auto& non_cond = output_dict->non_cond_frame_outputs;
    std::vector<long long> keys;
    for (const auto& [key, entry] : non_cond) keys.push_back(key);
    for (const long long key : keys) {
      if (protected_frames.count(key) != 0) continue;
      if (_is_behind(key, entry_window)) {
        non_cond.erase(key);
      } else if (_is_behind(key, heavy_window)) {
        // An entry can be null; one that isn't is thinned in place, so whoever shares it sees the
        // fields go too.
        if (const auto& entry = non_cond.at(key)) {
          for (const std::string_view field : HEAVY_MEMORY_FIELDS) entry->erase(std::string(field));
        }
      }
    }
  }

  // The first test also keeps the modulo from dividing by zero, and frame 0, which divides evenly
  // by any interval, does no cleanup.
  if (CLEANUP_INTERVAL > 0 && frame_idx > 0 && frame_idx % CLEANUP_INTERVAL == 0) {
    ::malloc_trim(0);
    if (models::runtime::device_present()) models::runtime::empty_cache();
    log_vram("periodic cleanup at frame " + std::to_string(frame_idx));
  }
}

}  // namespace twk::sam3_host
