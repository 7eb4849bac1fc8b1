// The listing of a layer's results and the module's tables.

#include <algorithm>

#include "app/clip/soft_matte.hpp"
#include "app/dir_scan.hpp"
#include "app/layer_artifacts.hpp"
#include "app/matte_roles.hpp"
#include "app/names.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/values.hpp"

namespace twk::layer_results {

namespace {

// Matches the source exactly against SOURCE_LABELS and falls back to the source itself, so the
// table holds only labels that differ: "Fix" reads "Review fix", while "Soft" stays "Soft".
std::string label_of_source(std::string_view source) {
  for (const auto& [from, to] : detail::SOURCE_LABELS) {
    if (from == source) return std::string(to);
  }
  return std::string(source);
}

}  // namespace

namespace detail {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The rows keep the order of runnable_engine_ids(), which scan_layer_results passes on as
// the order of its result.
const std::vector<OutputSource>& OUTPUT_SOURCES() {
  static const std::vector<OutputSource> table = [] {
    std::vector<OutputSource> rows;
    for (const std::string& engine : clip_layout::runnable_engine_ids()) {
      rows.push_back({engine, clip_layout::label_for(engine), clip_layout::alpha_subdir(engine),
                      clip_layout::fmt_for(engine)});
    }
    return rows;
  }();
  return table;
}

// Derived from OUTPUT_SOURCES() so that the two tables cannot drift apart. REVIEW_FIX_SOURCE is
// not in the set, because it has no engine row.
const std::set<std::string>& DELETABLE_OUTPUT_DIRS() {
  static const std::set<std::string> dirs = [] {
    std::set<std::string> out;
    for (const OutputSource& row : OUTPUT_SOURCES()) out.insert(row.dir_name);
    return out;
  }();
  return dirs;
}

int count_frames(const stdfs::path& d) {
  return app::dir_scan::count_frames(d, app::dir_scan::ALPHA_FRAME_EXTS);
}

std::optional<OutputRow> review_fix_output(const stdfs::path& root, long long object_id,
                                          const seg_session::Layer* layer) {
  // Looked for where the deletion of reviews looks, so that what is listed can
  // be deleted and what can be deleted is listed.
  const auto soft = app::soft_matte::source_of(
      root, object_id, {.alpha_dir = layer ? layer->alpha_dir : std::nullopt});
  // Finding a review is not enough: one that is not ready for preview gives no row, even when its
  // frames are already on disk.
  if (!soft || !app::soft_matte::preview_ready(*soft)) return std::nullopt;
  const int count = app::soft_matte::frame_count(*soft);
  if (count <= 0) return std::nullopt;
  return OutputRow{"Fix", label_of_source("Fix"), std::string(REVIEW_FIX_SOURCE), count,
                   soft->review_dir.string()};
}

}  // namespace detail

Json OutputRow::to_dict() const {
  return Json{{"source", source},
              {"label", label},
              {"dir_name", dir_name},
              {"frame_count", frame_count},
              {"path", path}};
}

std::vector<OutputRow> scan_layer_results(const stdfs::path& clip_root, const Json& object_id,
                                          const seg_session::Layer* layer) {
  // Both 3 and "3" become the number 3 here, and so lead to the same layer folder name.
  const long long n = values::to_int(object_id);
  const std::string layer_name = app::names::name("layer", n);
  std::vector<OutputRow> rows;
  for (const detail::OutputSource& row : detail::OUTPUT_SOURCES()) {
    const stdfs::path folder = clip_root / row.dir_name / layer_name;
    std::error_code ec;
    // With the error code overload, a missing clip root or an unreadable path counts as "no
    // folder" instead of throwing. A plain file under the layer's name is passed over too.
    if (!stdfs::is_directory(folder, ec)) continue;
    // Layer numbers are handed out again after a delete: an earlier layer of
    // the same number may have left this folder behind.
    if (layer && !app::layer_artifacts::artifact_identity_matches(folder, layer->artifact_uid, row.engine)) {
      continue;
    }
    const int count = detail::count_frames(folder);
    // Keeps the promise that a listed row has at least one frame; a folder holding only other
    // files drops out here.
    if (count <= 0) continue;
    rows.push_back({row.source, label_of_source(row.source), row.dir_name, count, folder.string()});
  }
  // Appended after the loop, so the Review fix stands last whichever engines have results.
  if (auto fix = detail::review_fix_output(clip_root, n, layer)) rows.push_back(std::move(*fix));
  return rows;
}

// The matte roles are asked first, then the Review fix, then the engine table. Folder names are
// compared with case in the engine table, and a name nobody knows comes back unchanged.
std::string output_label_for_dir(std::string_view dir_name) {
  if (const auto role = app::matte_roles::role_of_output(dir_name)) {
    return app::matte_roles::label(*role);
  }
  if (dir_name == REVIEW_FIX_SOURCE) return label_of_source("Fix");
  const auto& sources = detail::OUTPUT_SOURCES();
  const auto it =
      std::find_if(sources.begin(), sources.end(),
                   [&](const detail::OutputSource& row) { return row.dir_name == dir_name; });
  if (it != sources.end()) return label_of_source(it->source);
  return std::string(dir_name);
}

}  // namespace twk::layer_results
