#pragma once
// The graphics card as the engine hosts see it: whether one is there, the cap on
// this process's share of its memory, and its memory readings. This build has
// no card: every reading is zero and a cap is refused.

#include <cstdint>

namespace twk::models::runtime {

bool device_present();

// Caps the share of device `device`'s memory that this process's allocator may
// take. RuntimeError when there is no card or the fraction is outside (0, 1].
void set_memory_fraction(double fraction, int device = 0);

struct MemInfo {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
MemInfo mem_get_info(int device = 0);

std::uint64_t memory_allocated();
std::uint64_t memory_reserved();
std::uint64_t max_memory_allocated();

// Hands cached card memory back to the driver.
void empty_cache();

}  // namespace twk::models::runtime
