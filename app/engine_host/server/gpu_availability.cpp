/*
 * Turns the card layer's answers into the JSON fields of a ping, leaving out whatever the card
 * layer has no value for.
 */
#include "app/engine_host/server/gpu_availability.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "models/runtime/card.hpp"

namespace twk::app::gpu_availability {
namespace {

namespace card = models::runtime;

// Decimal gigabytes to two places: 25,769,803,776 bytes / 1e7 is 2576.98, which rounds to 2577 and
// gives 25.77.
double gigabytes(std::int64_t bytes) { return std::round(static_cast<double>(bytes) / 1e7) / 100.0; }

}  // namespace

Json cuda_ping_fields() {
  Json fields = {{"cuda_available", card::device_present()}};
  if (!card::device_present()) return fields;
  fields["cuda_device"] = card::card_name();
  fields["cuda_simulated"] = card::is_simulated();
  try {
    // Both figures come from this one reading, so a throw here leaves out both fields.
    const card::MemInfo info = card::mem_get_info();
    fields["vram_total_gb"] = gigabytes(info.total);
    fields["vram_free_gb"] = gigabytes(info.free);
  } catch (const Error&) {
    // A ping answers without the memory figures rather than fail.
  }
  return fields;
}

}  // namespace twk::app::gpu_availability
