/*
 * Watches card memory while a propagate request walks its frames and tells the tracker when to
 * stop. The constructor turns the request's settings into a guard and takes a base reading of this
 * process's card memory; the pre-frame hook then samples the card, lets the guard judge, and tries
 * one reclaim before accepting a stop. The accepted decision is kept in the run, and later hook
 * calls answer from it.
 */
#include "cli/sam3_host/video_guard.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/json.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::sam3_host {
namespace {

// The request's value when given, else the default.
Json setting(const std::optional<Json>& given, Json fallback) { return given ? *given : fallback; }

}  // namespace

// Freed host memory back to the system and the card's cached blocks back to the driver.
void reclaim() {
  ::malloc_trim(0);
  if (models::runtime::device_present()) models::runtime::empty_cache();
}

// Judged by the message text in any letter case, so "No points given" matches; rewording the
// tracker's messages would change the outcome.
bool _is_empty_memory_error(const std::exception& exc) {
  const std::string msg = text::lower(exc.what());
  return msg.find("no prompts") != std::string::npos || msg.find("no points") != std::string::npos;
}

app::cli::sam3_vram_guard::VRAMGuard _vram_guard_from(const PropagateRequest& req) {
  using S = SAM3Server;
  constexpr options::Range FREE_GIB{.low = 0};
  constexpr options::Range RESERVED_SHARE{.low = 0, .high = 1};
  constexpr options::Range GUARD_SAMPLES{.low = 1, .high = std::numeric_limits<int>::max()};
  // The numbers are checked even when the guard is switched off, so a bad value fails the request
  // either way. The upper bound on samples makes the cast to int lossless.
  return {values::truthy(setting(req.vram_guard_enabled, S::VRAM_GUARD_ENABLED)),
          options::number_in(setting(req.vram_guard_min_free_gb, S::VRAM_GUARD_MIN_FREE_GB),
                             "vram_guard_min_free_gb", FREE_GIB),
          options::number_in(setting(req.vram_guard_reserved_ratio, S::VRAM_GUARD_RESERVED_RATIO),
                             "vram_guard_reserved_ratio", RESERVED_SHARE),
          static_cast<int>(options::whole_in(setting(req.vram_guard_samples, S::VRAM_GUARD_SAMPLES),
                                             "vram_guard_samples", GUARD_SAMPLES))};
}

PropagationRun::PropagationRun(const PropagateRequest& req, std::function<std::optional<Snapshot>()> sample_,
                               std::function<Reading()> residency_)
    : vram_guard(_vram_guard_from(req)),
      sample(std::move(sample_)),
      residency(std::move(residency_)),
      residency_base(residency ? residency() : std::nullopt),
      frame_offset(req.frame_offset) {}

// Counts growth of the reading's second number: base 100 and now 350 give 250, while now 40 gives
// 0. A missing reader, base or current reading counts as no spill.
std::int64_t PropagationRun::_spilled() const {
  if (!residency || !residency_base) return 0;
  const Reading now = residency();
  if (!now) return 0;
  return std::max<std::int64_t>(now->second - residency_base->second, 0);
}

std::optional<PropagationRun::Decision> PropagationRun::_observe_vram_guard(long long frame_idx,
                                                                            const std::string& direction) {
  if (!vram_guard.enabled) return std::nullopt;
  const std::optional<Snapshot> snapshot = sample();
  if (!snapshot) return std::nullopt;
  std::optional<Decision> decision = vram_guard.observe(*snapshot, frame_idx, direction, _spilled());
  if (!decision) return std::nullopt;
  // The reclaim waits until the guard has decided to stop, so ordinary frames do not pay for it.
  reclaim();
  const std::optional<Snapshot> reclaimed = sample();
  // Without a second sample nothing shows that the pressure has gone, so the first decision
  // stands.
  if (!reclaimed) return decision;
  if (!vram_guard.is_under_pressure(*reclaimed, _spilled())) {
    debug(fmt::format("[VRAM GUARD] allocator reclaim restored {:.2f} GiB free; continuing", reclaimed->free_gib()));
    vram_guard.reset();
    return std::nullopt;
  }
  // Frame and direction come from the first decision, the snapshot from after the reclaim.
  return Decision{.frame_index = decision->frame_index,
                  .direction = decision->direction,
                  .snapshot = reclaimed,
                  .reason = decision->reason + "; pressure remained after allocator reclaim"};
}

bool PropagationRun::_before_propagate_frame(long long local_frame_idx, bool /*_runtime_reverse*/,
                                             const std::string& _direction) {
  if (guard_stop_decision) return true;
  // The offset turns the tracker's local index into the plate frame: local 12 with offset 100 is
  // observed as 112.
  guard_stop_decision = _observe_vram_guard(local_frame_idx + frame_offset, _direction);
  return guard_stop_decision.has_value();
}

PropagationRun host_propagation_run(const PropagateRequest& req) {
  // Shared ownership keeps the reader alive inside the run and lets copies of the callable use the
  // same one.
  auto reader = std::make_shared<app::card_residency::ProcessCardMemory>(::getpid());
  return {req, &SAM3Server::_sample_vram, [reader] { return reader->read(); }};
}

}  // namespace twk::sam3_host
