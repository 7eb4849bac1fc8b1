/*
 * Decides from video-memory samples when tracking should stop. Each snapshot given to observe goes
 * through pressure, which describes every limit it breaks, and a counter tracks how many samples
 * in a row were bad. Once the run is long enough, observe returns a decision that to_dict turns
 * into a rounded record. A separate helper recognises out-of-memory errors.
 */
#include "app/cli/sam3_vram_guard.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::app::cli::sam3_vram_guard {
namespace {

constexpr double GIB = 1073741824.0;

}  // namespace

double VRAMSnapshot::allocated_gib() const { return static_cast<double>(allocated_bytes) / GIB; }
double VRAMSnapshot::reserved_gib() const { return static_cast<double>(reserved_bytes) / GIB; }
double VRAMSnapshot::free_gib() const { return static_cast<double>(free_bytes) / GIB; }

double VRAMSnapshot::reserved_ratio() const {
  // An unknown or zero total gives ratio 0, which avoids a division by zero.
  if (total_bytes == 0) return 0.0;
  return static_cast<double>(reserved_bytes) / static_cast<double>(total_bytes);
}

Json VRAMStopDecision::to_dict() const {
  Json record = {{"frame_index", frame_index}, {"direction", direction}, {"reason", reason}};
  // The memory figures appear only when the decision carries a snapshot, so readers of the record
  // can't count on them.
  if (snapshot) {
    record["allocated_gb"] = values::round_half_even(snapshot->allocated_gib(), 3);
    record["reserved_gb"] = values::round_half_even(snapshot->reserved_gib(), 3);
    record["free_gb"] = values::round_half_even(snapshot->free_gib(), 3);
    record["reserved_ratio"] = values::round_half_even(snapshot->reserved_ratio(), 4);
  }
  return record;
}

VRAMGuard::VRAMGuard(bool enabled_, double min_free_gib_, double max_reserved_ratio_, int consecutive_samples_)
    : enabled(enabled_),
      min_free_gib(min_free_gib_),
      max_reserved_ratio(max_reserved_ratio_),
      consecutive_samples(consecutive_samples_) {}

std::string VRAMGuard::pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const {
  std::string found;
  const auto add = [&found](const std::string& what) { found += (found.empty() ? "" : ", ") + what; };
  // Both limits are strict, so a value exactly on the limit is no pressure. With 1.5 GiB free and
  // a minimum of 2, the text reads "free 1.50 GiB below 2.00 GiB".
  if (snapshot.free_gib() < min_free_gib) {
    add(fmt::format("free {:.2f} GiB below {:.2f} GiB", snapshot.free_gib(), min_free_gib));
  }
  if (snapshot.reserved_ratio() > max_reserved_ratio) {
    add(fmt::format("reserved {:.1f}% of the card above {:.1f}%", snapshot.reserved_ratio() * 100,
                    max_reserved_ratio * 100));
  }
  // Any spilled byte counts as pressure, however much memory is free.
  if (spilled_bytes > 0) add(fmt::format("{:.2f} GiB spilled off the card", static_cast<double>(spilled_bytes) / GIB));
  return found;
}

bool VRAMGuard::is_under_pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const {
  // Built on the same text as observe, so the two agree on what pressure is, but this check leaves
  // the counter alone.
  return !pressure(snapshot, spilled_bytes).empty();
}

std::optional<VRAMStopDecision> VRAMGuard::observe(const VRAMSnapshot& snapshot, long long frame_index,
                                                   const std::string& direction, std::int64_t spilled_bytes) {
  if (!enabled) return std::nullopt;
  const std::string found = pressure(snapshot, spilled_bytes);
  if (found.empty()) {
    // One sample without pressure ends the run, so only consecutive bad samples add up.
    pressured_ = 0;
    return std::nullopt;
  }
  ++pressured_;
  // A setting of zero or less acts as 1, which stops on the first bad sample.
  const int needed = std::max(consecutive_samples, 1);
  // With 3 needed, the first two bad samples return nothing and the third returns a decision. The
  // counter is not cleared then, so a fourth returns another, unless reset is called.
  if (pressured_ < needed) return std::nullopt;
  return VRAMStopDecision{.frame_index = frame_index,
                          .direction = direction,
                          .snapshot = snapshot,
                          .reason = fmt::format("VRAM pressure for {} frames in a row: {}", pressured_, found)};
}

void VRAMGuard::reset() { pressured_ = 0; }

bool looks_like_cuda_oom(const std::exception& error) {
  // The exception type is checked first; other exceptions are matched by their message, case and
  // full stop included.
  if (dynamic_cast<const models::runtime::OutOfMemoryError*>(&error) != nullptr) return true;
  return std::strstr(error.what(), "CUDA out of memory.") != nullptr;
}

}  // namespace twk::app::cli::sam3_vram_guard
