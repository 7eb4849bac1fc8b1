// Edge Light completion and progress markers: the one file in a layer's alpha
// folder that says how its alpha was made, and the tests that decide whether it
// still holds.

#include <algorithm>

#include "app/auto_enhance.hpp"
#include "app/json_state.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

// A missing member and a value that is not a string both count as unequal, so callers can pass the
// result of a lookup straight in. get_ref reads the string in place, without a copy or a
// conversion.
bool text_equals(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

std::optional<Json> _edge_light_read_marker(const stdfs::path& alpha_dir) {
  return app::auto_enhance::read_first_pass_record(alpha_dir);
}

void _edge_light_write_marker(const stdfs::path& alpha_dir, const Json& payload) {
  app::json_state::write(alpha_dir / std::string(app::auto_enhance::FIRST_PASS_MARKER), payload);
}

void _edge_light_clear_marker(const stdfs::path& alpha_dir) {
  // The overload with an error code does not throw for a file system error, so clearing a marker
  // that is absent, or whose folder is absent, is simply a no-op. Other failures to remove it are
  // dropped as well.
  std::error_code ignored;
  stdfs::remove(alpha_dir / std::string(app::auto_enhance::FIRST_PASS_MARKER), ignored);
}

// Joins the prints carried over from earlier work with those of this run, the carried ones first
// so that this run wins on a shared name. Kept {a: 1, b: old} with new {b: 2, c: 3} gives {a: 1,
// b: 2, c: 3}. A member that is missing or not a map adds nothing.
Json _edge_light_mask_frames(const Json& cand) {
  Json frames = Json::object();
  for (const std::string_view key : {"kept_frame_fps", "frame_fps"}) {
    const Json* prints = json::member(cand, key);
    if (prints == nullptr || !prints->is_object()) continue;
    // Assigning keeps a name already carried in its place with this run's value.
    for (const auto& [name, print] : prints->items()) frames[name] = print;
  }
  return frames;
}

Json _edge_light_progress_marker(const Json& cand, const std::vector<Json>& done) {
  std::vector<long long> disks;
  disks.reserve(done.size());
  // Disk numbers may arrive as numbers or as text; turning them into integers first makes the sort
  // numeric, so {1003, 1001, "1002"} is recorded as 1001, 1002, 1003.
  for (const Json& disk : done) disks.push_back(values::to_int(disk));
  std::sort(disks.begin(), disks.end());
  const Json* params_hash = json::member(cand, "params_hash");
  const Json* settings_hash = json::member(cand, "settings_hash");
  Json marker{
      {"state", app::auto_enhance::FIRST_PASS_IN_PROGRESS},
      {"params_hash", params_hash != nullptr ? *params_hash : Json()},
      {"settings_hash", settings_hash != nullptr ? *settings_hash : Json()},
      {"window_policy", EDGE_LIGHT_WINDOW_POLICY},
      {"mask_frames", _edge_light_mask_frames(cand)},
      {"done", disks},
  };
  // Only a literal true sets the flag. Otherwise the key is left out, and
  // _edge_light_stays_lowered reads its absence as not lowered.
  if (const Json* lowered = json::member(cand, "lowered"); lowered != nullptr && *lowered == true) {
    marker[std::string(EDGE_LIGHT_LOWER_TO_FIT)] = true;
  }
  return marker;
}

// Asks whether a record was made under the same window policy and under either the same params
// hash or the same settings hash. A record with hashes P and S is current for P, and for Q when S
// is also given, but not for Q alone. The state is not looked at, so an unfinished run can be
// current too.
bool _edge_light_marker_params_current(const std::optional<Json>& marker, std::string_view params_hash,
                                       const std::optional<std::string>& settings_hash) {
  if (!marker || !marker->is_object()) return false;
  if (!text_equals(json::member(*marker, "window_policy"), EDGE_LIGHT_WINDOW_POLICY)) return false;
  if (text_equals(json::member(*marker, "params_hash"), params_hash)) return true;
  // An empty settings hash is treated as none given, so it cannot match a record that holds an
  // empty string.
  if (!settings_hash || settings_hash->empty()) return false;
  return text_equals(json::member(*marker, "settings_hash"), *settings_hash);
}

// The strict test for a finished layer: the exact params hash, not merely the same settings, a
// state other than in progress, and an equal mask fingerprint. A record without a fingerprint does
// not match.
bool _edge_light_marker_matches(const std::optional<Json>& marker, std::string_view params_hash,
                                const Json& mask_fp) {
  // Also refuses a missing marker or one that is not a map, which the dereferences below rely on.
  // Passing no settings hash closes the looser way to match.
  if (!_edge_light_marker_params_current(marker, params_hash, std::nullopt)) return false;
  if (text_equals(json::member(*marker, "state"), app::auto_enhance::FIRST_PASS_IN_PROGRESS)) return false;
  const Json* recorded = json::member(*marker, "mask_fingerprint");
  return recorded != nullptr && *recorded == mask_fp;
}

bool _edge_light_stays_lowered(const std::optional<Json>& marker, const Json& hash_params,
                               const Json& frame_fps) {
  if (!marker || !marker->is_object() || marker->empty()) return false;
  const Json* lowered = json::member(*marker, EDGE_LIGHT_LOWER_TO_FIT);
  if (lowered == nullptr || !values::truthy(*lowered)) return false;
  // The caller's params lack the lowered flag, while a lowered run was hashed with it. The flag is
  // put into a copy before hashing; without it the two hashes could not agree.
  Json recorded_with = hash_params;
  recorded_with[std::string(EDGE_LIGHT_LOWER_TO_FIT)] = true;
  if (!_edge_light_marker_params_current(marker, _edge_light_params_hash(recorded_with),
                                         _edge_light_settings_hash(recorded_with))) {
    return false;
  }
  // No answer counts like a changed mask: the layer stays lowered only when the comparison could
  // be made and found nothing changed.
  const std::optional<std::set<std::string>> changed = _edge_light_changed_mask_frames(*marker, frame_fps);
  return changed && changed->empty();
}

}  // namespace twk::matte_jobs::detail
