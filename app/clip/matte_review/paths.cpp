/*
 * Finds the folders that hold a layer's matte reviews, tells from a folder's path which layer and
 * engine it belongs to, and reads a review's sidecar. The lookup for a layer prefers its own
 * folder under the review folder and falls back to the engine run folders, then to a bound folder.
 * Folder checks look at the entry itself, so a link to a folder is passed over. The functions keep
 * no state and write nothing; each answer reflects the disk at the time of the call.
 */
#include "app/clip/matte_review/paths.hpp"

#include <algorithm>

#include "app/json_state.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"

namespace twk::app::matte_review {

namespace {

using clip_layout::ALPHA;
using clip_layout::REVIEW;

// Whether any of the entries a review leaves is in the folder.
bool holds_review(const stdfs::path& folder) {
  std::error_code ec;
  for (const std::string_view name : {clip_layout::REVIEW_FIX, RECOVER_DIR_NAME, SIDECAR_NAME}) {
    // The status is taken of the entry and not of a link's target, so a dangling link under one of
    // these names still counts as a review.
    if (stdfs::exists(stdfs::symlink_status(folder / name, ec))) return true;
  }
  return false;
}

bool is_real_dir(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(path, ec));
}

}  // namespace

std::vector<stdfs::path> owned_review_dirs(const stdfs::path& root, long long layer_id,
                                           const std::optional<std::string>& bound_alpha_dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  // When the alpha folder cannot be opened, the error code keeps the constructor from throwing and
  // the loop runs zero times; a bound folder is still looked at below.
  for (const auto& engine : stdfs::directory_iterator(root / ALPHA, ec)) {
    const stdfs::path run = engine.path() / names::name("layer", layer_id);
    if (is_real_dir(run) && holds_review(run)) out.push_back(run);
  }
  // Sorted before the bound folder is added, so that one stays last and review_dir_for_layer takes
  // it when no engine run folder qualifies.
  std::sort(out.begin(), out.end());
  if (bound_alpha_dir && !bound_alpha_dir->empty()) {
    // An absolute bound path stays itself; "." parts and a trailing "/" are dropped.
    stdfs::path bound = (root / *bound_alpha_dir).lexically_normal();
    // A normalised path such as "imports/matte/" has an empty last part; its parent path is the
    // same folder without the slash.
    if (!bound.has_filename()) bound = bound.parent_path();
    if (is_real_dir(bound) && holds_review(bound)) out.push_back(bound);
  }
  return out;
}

std::pair<std::optional<long long>, std::string> fix_dir_owner(const stdfs::path& folder,
                                                               const stdfs::path& root) {
  // Both made absolute: a folder may come spelled in full under a relative root.
  const stdfs::path rel = stdfs::absolute(folder).lexically_normal().lexically_relative(
      stdfs::absolute(root).lexically_normal());
  const std::vector<stdfs::path> parts(rel.begin(), rel.end());
  const auto layer =
      parts.empty() ? std::nullopt : names::parse_tag(parts.back().string(), "layer");
  // The name has to be spelled exactly as names::name writes it, so another spelling that parses
  // to the same number is refused.
  if (!layer || parts.back().string() != names::name("layer", *layer)) return {std::nullopt, ""};
  if (parts.size() == 2 && parts[0] == REVIEW) return {layer, std::string(REVIEW)};
  // "alpha/Pre_Soft/layer_3" has three parts and gives layer 3 with "Pre_Soft"; any other depth
  // leaves the engine empty and ends in the refusal below.
  const std::string engine = parts.size() == 3 ? parts[1].string() : "";
  if (parts[0] == ALPHA && !engine.empty() && engine.front() != '.') return {layer, engine};
  return {std::nullopt, ""};
}

std::vector<stdfs::path> leftover_stage_dirs(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(STAGE_PREFIX) && is_real_dir(entry.path())) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<stdfs::path> review_dir_for_layer(const stdfs::path& root, long long layer_id,
                                                const std::optional<std::string>& bound_alpha_dir) {
  const stdfs::path own = clip_layout::ClipLayout(root).review_layer_dir(layer_id);
  // This folder wins by being there: its content is not checked, unlike that of the owned folders.
  if (is_real_dir(own)) return own;
  const std::vector<stdfs::path> owned = owned_review_dirs(root, layer_id, bound_alpha_dir);
  if (owned.empty()) return std::nullopt;
  return owned.front();
}

std::optional<ReviewReport> load_report(const stdfs::path& folder) {
  std::optional<Json> sidecar;
  try {
    sidecar = json_state::read(folder / SIDECAR_NAME);
  } catch (const json_state::UnreadableJSON&) {
    return std::nullopt;
  }
  if (!sidecar || !sidecar->is_object()) return std::nullopt;
  ReviewReport report;
  // A sidecar without a "target" map still gives a report, with its target left unset, so callers
  // must test for it.
  if (const Json* target = json::find(*sidecar, "target"); target != nullptr && target->is_object()) {
    const Json* smoothing = json::find(*target, "temporal_smoothing");
    report.target = ReviewTarget{smoothing != nullptr ? *smoothing : Json(0)};
  }
  if (const Json* sources = json::find(*sidecar, "sources"); sources != nullptr && sources->is_object()) {
    report.sources = *sources;
  }
  return report;
}

}  // namespace twk::app::matte_review
