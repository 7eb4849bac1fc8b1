// Readings of the card's memory: the log line, the snapshot, the out-of-memory
// stop record of a propagation, the prompt's memory report and the reclaim command.

#include <fmt/format.h>

#include <algorithm>

#include "app/engine_host/protocol.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace card = models::runtime;
using app::cli::sam3_vram_guard::VRAMSnapshot;


}  // namespace

// Does nothing when logging is off or no card is present, so callers need not check either first.
void SAM3Server::log_vram(std::string_view label) const {
  if (!VRAM_LOG_ENABLED || !card::device_present()) return;
  debug(fmt::format("[VRAM] {}: allocated={:.2f}GB reserved={:.2f}GB", label,
                    static_cast<double>(card::memory_allocated()) / GIB,
                    static_cast<double>(card::memory_reserved()) / GIB));
}

// Allocated and reserved come from the allocator, free and total from the driver. Without a card
// there is no snapshot, and callers must handle the empty result.
std::optional<VRAMSnapshot> SAM3Server::_sample_vram() {
  if (!card::device_present()) return std::nullopt;
  const std::int64_t allocated = card::memory_allocated();
  const std::int64_t reserved = card::memory_reserved();
  std::int64_t free = 0;
  std::int64_t total = 0;
  try {
    const card::MemInfo info = card::mem_get_info();
    free = info.free;
    total = info.total;
  } catch (const std::exception&) {
    // The driver's query failed: the device's own total, less what is reserved.
    try {
      total = card::device_total();
    } catch (const std::exception&) {
      total = 0;
    }
    // This estimate leaves out memory held by other processes. The clamp matters when the total is
    // unknown: 0 less 2 GiB reserved gives 0, not a negative size.
    free = std::max<std::int64_t>(total - reserved, 0);
  }
  return VRAMSnapshot{.allocated_bytes = allocated, .reserved_bytes = reserved, .free_bytes = free,
                      .total_bytes = total};
}

Json SAM3Server::_build_oom_stop(const std::string& direction, std::optional<long long> resume_frame,
                                 const std::exception& exc) const {
  // With no frame to resume from, both frame keys are present and null.
  const Json frame = resume_frame ? Json(*resume_frame) : Json(nullptr);
  Json stop = {{"frame_index", frame}, {"resume_frame", frame}, {"direction", direction}};
  stop["reason"] = "CUDA OOM fallback: " + models::runtime::tensors::error_text(exc);
  const std::optional<VRAMSnapshot> snapshot = _sample_vram();
  // Without a snapshot the record keeps its frame, direction and reason, and the memory keys are
  // absent rather than null.
  if (!snapshot) return stop;
  stop["allocated_gb"] = values::round_half_even(snapshot->allocated_gib(), 3);
  stop["reserved_gb"] = values::round_half_even(snapshot->reserved_gib(), 3);
  stop["free_gb"] = values::round_half_even(snapshot->free_gib(), 3);
  stop["reserved_ratio"] = values::round_half_even(snapshot->reserved_ratio(), 4);
  return stop;
}

// The peak counts from the last reset of the statistics, so a caller must reset them before the
// work it measures. The log line is in GiB, the returned report in bytes, and without a card the
// report is null.
Json SAM3Server::_prompt_vram_report(std::int64_t allocated_before, std::string_view label) const {
  const std::optional<VRAMSnapshot> snapshot = _sample_vram();
  if (!snapshot) return nullptr;
  const std::int64_t peak = card::max_memory_allocated();
  debug(fmt::format("[VRAM] {}: before={:.2f}GB peak={:.2f}GB allocated={:.2f}GB reserved={:.2f}GB free={:.2f}GB",
                    label, static_cast<double>(allocated_before) / GIB, static_cast<double>(peak) / GIB,
                    snapshot->allocated_gib(), snapshot->reserved_gib(), snapshot->free_gib()));
  return {{"allocated_before", allocated_before},
          {"peak_allocated", peak},
          {"allocated", snapshot->allocated_bytes},
          {"reserved", snapshot->reserved_bytes},
          {"free", snapshot->free_bytes},
          {"total", snapshot->total_bytes}};
}

// Leaves the allocation from before the prompt in `_prompt_vram_before` while the handler runs.
// Without a card the value is not set here.
void SAM3Server::_add_prompt_measured(const Json& req_id, const AddPromptRequest& req) {
  if (card::device_present()) {
    // The reset first, so the peak covers exactly the prompt.
    card::reset_peak_memory_stats();
    _prompt_vram_before = card::memory_allocated();
  }
  try {
    handle_add_prompt(req_id, req);
  } catch (...) {
    // Cleared on failure too, so a later prompt cannot take this one's starting value for its own;
    // the exception then goes on to the caller unchanged.
    _prompt_vram_before.reset();
    throw;
  }
  _prompt_vram_before.reset();
}

void SAM3Server::handle_reclaim_vram(const Json& req_id, const Json& /*params*/) {
  cleanup();
  Json report = nullptr;
  // Without a card the reply still reports success, with a null "vram".
  if (card::device_present()) {
    // Measured after the clean-up: what the card still holds.
    const std::int64_t before = card::memory_allocated();
    // Resetting here drops the peak to what is allocated now, so the report does not show a high
    // mark from earlier work.
    card::reset_peak_memory_stats();
    report = _prompt_vram_report(before, app::twk_text::not_text("reclaim"));
  }
  _respond(protocol::response(req_id, true, {{"status", "reclaimed"}, {"vram", report}}));
}

}  // namespace twk::sam3_host
