/*
 * Reads the marker as a JSON object and turns a record under way, or one finished for other masks,
 * into a finished record. Finishing edits the record it read and writes it back, so members it
 * does not name survive.
 */
#include "app/auto_enhance.hpp"

#include <chrono>

#include "app/json_state.hpp"

namespace twk::app::auto_enhance {

std::optional<Json> read_first_pass_record(const std::filesystem::path& folder) {
  try {
    std::optional<Json> record = json_state::read(folder / FIRST_PASS_MARKER);
    if (record && record->is_object()) return record;
  } catch (const json_state::UnreadableJSON&) {
  }
  return std::nullopt;
}

bool finish_first_pass_record(const std::filesystem::path& folder, const Json& mask_fingerprint) {
  std::optional<Json> record = read_first_pass_record(folder);
  if (!record) return false;
  const bool under_way = record->value("state", Json()) == Json(FIRST_PASS_IN_PROGRESS);
  // A record under way is finished even if its fingerprint already matches; only a finished one
  // with equal masks is left unwritten.
  if (!under_way && record->value("mask_fingerprint", Json()) == mask_fingerprint) return false;
  record->erase("state");
  record->erase("done");
  (*record)["mask_fingerprint"] = mask_fingerprint;
  (*record)["completed_at"] =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json_state::write(folder / FIRST_PASS_MARKER, *record);
  return true;
}

}  // namespace twk::app::auto_enhance
