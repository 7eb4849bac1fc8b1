/*
 * Answers a memory snapshot from a test's override when one is set, and otherwise from the card
 * layer, with one mutex guarding the override.
 */
#include "app/engine_host/server/vram_probe.hpp"

#include <mutex>

#include "models/runtime/card.hpp"

namespace twk::app::vram_probe {
namespace {

std::mutex& answer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<Json>& answer_given() {
  static std::optional<Json> given;
  return given;
}

}  // namespace

Json vram_snapshot() {
  {
    // The lock ends with this block, so the card is read without holding it.
    std::lock_guard lock(answer_mutex());
    if (answer_given()) return *answer_given();
  }
  if (!models::runtime::device_present()) return {{"source", "none"}};
  const models::runtime::MemInfo info = models::runtime::mem_get_info();
  // GIB is 2^30, so 25,769,803,776 bytes read as 24.0 here.
  return {{"source", "runtime"},
          {"free_gb", static_cast<double>(info.free) / GIB},
          {"total_gb", static_cast<double>(info.total) / GIB}};
}

namespace testing {
void answer(std::optional<Json> snapshot) {
  std::lock_guard lock(answer_mutex());
  answer_given() = std::move(snapshot);
}
}  // namespace testing

}  // namespace twk::app::vram_probe
