#include "models/runtime/card.hpp"

#include "core/errors.hpp"

namespace twk::models::runtime {

bool device_present() { return false; }

void set_memory_fraction(double /*fraction*/, int /*device*/) {
  throw RuntimeError("no CUDA device is available");
}

void empty_cache() {}

}  // namespace twk::models::runtime
