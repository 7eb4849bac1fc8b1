#pragma once
// The run state of one propagate request: the card-memory watch (the guard
// built from the request's settings, the spilled-byte count since the request
// began, one observation per frame and the tracker's pre-frame hook), the
// walk's counters, each frame's publish items and the progress messages.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/card_residency.hpp"
#include "app/cli/sam3_vram_guard.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/json.hpp"

namespace twk::sam3_host {

// Whether a tracker failure only says its memory is empty (nothing prompted).
bool _is_empty_memory_error(const std::exception& exc);

// The request's guard: each setting as given (a null given included, which
// fails), else the server's default. ValueError or TypeError for a value that
// does not convert.
app::cli::sam3_vram_guard::VRAMGuard _vram_guard_from(const PropagateRequest& req);

struct PropagationRun {
  using Snapshot = app::cli::sam3_vram_guard::VRAMSnapshot;
  using Decision = app::cli::sam3_vram_guard::VRAMStopDecision;
  using Reading = std::optional<std::pair<std::int64_t, std::int64_t>>;

  // `sample` reads the card, `residency` this process's card memory (none:
  // no reader); the reader's first reading is the base spills count from.
  PropagationRun(const PropagateRequest& req, std::function<std::optional<Snapshot>()> sample,
                 std::function<Reading()> residency);

  // Bytes spilled off the card since the request began, never below 0.
  std::int64_t _spilled() const;
  // One observation of the frame (a plate frame number); a decision that
  // survives one reclaim of freed memory stops the walk.
  std::optional<Decision> _observe_vram_guard(long long frame_idx, const std::string& direction);
  // The tracker's hook before each frame of `direction`: true stops the walk.
  // Once it has recorded a decision it answers true without sampling.
  bool _before_propagate_frame(long long local_frame_idx, bool _runtime_reverse, const std::string& _direction);

  // The frame's outputs as one publish item per object, in mask order; every
  // object id joins obj_ids_seen. `support` holds the frame's support rows
  // when support capture is on.
  std::vector<PublishItem> _frame_items(const models::sam3::FrameOutputs& outputs, long long frame_idx,
                                        long long orig_frame_idx, const SupportSources* support);
  // "Frame c/T - x.xxs/frame - ETA m:ss" through `progress`; nothing when the
  // plan expects no frames.
  void _emit_progress();

  app::cli::sam3_vram_guard::VRAMGuard vram_guard;
  std::function<std::optional<Snapshot>()> sample;
  std::function<Reading()> residency;
  Reading residency_base;
  std::optional<Decision> guard_stop_decision;
  long long frame_offset;

  std::optional<std::string> output_dir;
  std::string support_run_id;
  long long masks_count = 0;
  std::set<long long> obj_ids_seen;
  std::set<long long> frames_seen;
  std::set<long long> mask_frames_seen;
  std::set<std::pair<bool, long long>> work_seen;  // (backward, local frame)
  long long plan_frame_total = 0;
  std::chrono::steady_clock::time_point t_prop_start = std::chrono::steady_clock::now();
  std::optional<Json> partial_stop;
  std::map<std::string, long long> last_saved_by_direction;
  // Sends one progress event of the request.
  std::function<void(long long current, long long total, std::string_view message)> progress;
};

// Freed host memory back to the system and the card's cached blocks back to the driver.
void reclaim();

// The host's own readers: the card through SAM3Server::_sample_vram and this
// process's card memory.
PropagationRun host_propagation_run(const PropagateRequest& req);

}  // namespace twk::sam3_host
