#include "models/runtime/card.hpp"

#include "core/errors.hpp"

namespace twk::models::runtime {

bool device_present() { return false; }

void set_memory_fraction(double /*fraction*/, int /*device*/) {
  throw RuntimeError("no CUDA device is available");
}

MemInfo mem_get_info(int /*device*/) { return {}; }

std::uint64_t memory_allocated() { return 0; }
std::uint64_t memory_reserved() { return 0; }
std::uint64_t max_memory_allocated() { return 0; }

void empty_cache() {}

}  // namespace twk::models::runtime
