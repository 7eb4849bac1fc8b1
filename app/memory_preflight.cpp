/*
 * Builds the operator's one-line warning from the host's memory report. ask_lower first applies
 * the process-wide lowering setting to the report, then words the outcome by whether a fitted size
 * remains.
 */
#include "app/memory_preflight.hpp"

#include <atomic>

#include <fmt/format.h>

namespace twk::app::memory_preflight {

namespace {

std::atomic<bool>& allowed() {
  static std::atomic<bool> value{true};
  return value;
}

std::string gigabytes(const Json& report, std::string_view key) {
  const Json* bytes = json::field(report, key, json::Kind::Number, json::OnWrongKind::Absent);
  // A missing or non-numeric amount shows as "?", so an incomplete report still gives a warning.
  if (!bytes || !bytes->is_number()) return "?";
  // Decimal gigabytes: 9500000000 bytes become "9.5 GB".
  return fmt::format("{:.1f} GB", bytes->get<double>() / 1e9);
}

std::string size_text(const Json* size) {
  // Only a pair is accepted: [1280, 720] becomes "1280x720".
  if (!size || !size->is_array() || size->size() != 2) return "?";
  return json::dumps((*size)[0]) + "x" + json::dumps((*size)[1]);
}

}  // namespace

bool lowering_allowed() { return allowed().load(); }
void set_lowering_allowed(bool allowed_now) { allowed().store(allowed_now); }

void ask_lower(progress_context::ProgressContext& ctx, const std::string& name, Json& report) {
  // Cleared before the lookup below, so the wording matches what the caller finds in the report. A
  // report without the key does not gain one.
  if (!lowering_allowed() && report.is_object() && report.contains("fitted")) report["fitted"] = nullptr;
  const Json* fitted = json::field(report, "fitted", json::Kind::Any, json::OnWrongKind::Absent);
  const std::string need = fmt::format("'{}' needs {} of graphics memory at {} and {} is free", name,
                                       gigabytes(report, "required"),
                                       size_text(json::field(report, "input")),
                                       gigabytes(report, "room"));
  if (fitted) {
    ctx.warn(need + "; it runs at " + size_text(fitted) + " instead");
  } else {
    ctx.warn(need + "; no lower size fits, so the job stops");
  }
}

}  // namespace twk::app::memory_preflight
