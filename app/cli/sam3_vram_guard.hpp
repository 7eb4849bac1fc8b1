#pragma once
// Stands for the application's cli.sam3_vram_guard module: readings of the
// card's memory, and the guard that stops a propagation walk before the card
// runs out.
//
// The guard's rule: a reading is under pressure when the card's free memory is
// below `min_free_gib`, the reserved share of the card is above
// `max_reserved_ratio`, or the process has spilled any bytes off the card. A
// stop decision comes once `consecutive_samples` readings in a row were under
// pressure (a single spike never stops a walk); a reading without pressure
// starts the count afresh, and so does `reset`.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace twk::app::cli::sam3_vram_guard {

struct VRAMSnapshot {
  std::int64_t allocated_bytes = 0;  // held by live tensors
  std::int64_t reserved_bytes = 0;   // held by the caching allocator (live and cached)
  std::int64_t free_bytes = 0;       // free on the device
  std::int64_t total_bytes = 0;      // the device's total; 0 when unknown

  double allocated_gib() const;
  double reserved_gib() const;
  double free_gib() const;
  // The reserved share of the card; 0 when the total is unknown.
  double reserved_ratio() const;
};

// Why and where a walk was stopped for card memory.
struct VRAMStopDecision {
  long long frame_index = 0;
  std::string direction;
  std::optional<VRAMSnapshot> snapshot;
  std::string reason;

  // frame_index, direction and reason; with a snapshot also allocated_gb,
  // reserved_gb, free_gb (GiB, three decimals) and reserved_ratio (four).
  Json to_dict() const;
};

class VRAMGuard {
 public:
  VRAMGuard(bool enabled, double min_free_gib, double max_reserved_ratio, int consecutive_samples);

  // A stop decision once enough readings in a row were under pressure; none
  // to go on (always none when the guard is off).
  std::optional<VRAMStopDecision> observe(const VRAMSnapshot& snapshot, long long frame_index,
                                          const std::string& direction, std::int64_t spilled_bytes);
  bool is_under_pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const;
  // Forgets the pressured readings counted so far.
  void reset();

  bool enabled;
  double min_free_gib;
  double max_reserved_ratio;
  int consecutive_samples;

 private:
  std::string pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const;
  int pressured_ = 0;
};

// Whether a failure is the card running out of memory: the card layer's
// OutOfMemoryError, or a failure whose text says "CUDA out of memory.".
bool looks_like_cuda_oom(const std::exception& error);

}  // namespace twk::app::cli::sam3_vram_guard
