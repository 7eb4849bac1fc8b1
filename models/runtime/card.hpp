#pragma once
// The graphics card as the engine hosts see it: whether one is there and the cap
// on this process's share of its memory. This build has no card: a cap is
// refused.

namespace twk::models::runtime {

bool device_present();

// Caps the share of device `device`'s memory that this process's allocator may
// take. RuntimeError when there is no card or the fraction is outside (0, 1].
void set_memory_fraction(double fraction, int device = 0);

// Hands cached card memory back to the driver.
void empty_cache();

}  // namespace twk::models::runtime
