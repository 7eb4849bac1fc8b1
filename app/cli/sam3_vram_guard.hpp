#pragma once
// Stands for the application's cli.sam3_vram_guard module: one reading of the
// card's memory, as the propagation guard and the prompt report use it.

#include <cstdint>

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

}  // namespace twk::app::cli::sam3_vram_guard
