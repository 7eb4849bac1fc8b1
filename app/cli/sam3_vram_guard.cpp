#include "app/cli/sam3_vram_guard.hpp"

namespace twk::app::cli::sam3_vram_guard {
namespace {

constexpr double GIB = 1073741824.0;

}  // namespace

double VRAMSnapshot::allocated_gib() const { return static_cast<double>(allocated_bytes) / GIB; }
double VRAMSnapshot::reserved_gib() const { return static_cast<double>(reserved_bytes) / GIB; }
double VRAMSnapshot::free_gib() const { return static_cast<double>(free_bytes) / GIB; }

double VRAMSnapshot::reserved_ratio() const {
  if (total_bytes == 0) return 0.0;
  return static_cast<double>(reserved_bytes) / static_cast<double>(total_bytes);
}

}  // namespace twk::app::cli::sam3_vram_guard
