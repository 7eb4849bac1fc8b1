// The alpha-engine registry and its queries.

#include <algorithm>
#include <map>

#include "app/matte_roles.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/text.hpp"

namespace twk::clip_layout {

namespace {

using app::matte_roles::HARD;
using app::matte_roles::SOFT;
using app::matte_roles::label;

using NameMap = std::map<std::string, std::string, std::less<>>;

// Rows are kept in insertion order, and the list queries return ids in that order. The two maps
// are for lookup only: they are filled when the registry is built, and the testing hooks change
// `engines` alone.
struct Registry {
  EngineTable engines;
  // Derived once from the rows as they first stand; a later row wins a shared name.
  NameMap label_to_id;
  // Keyed by the bare folder name, not by a path such as "alpha/Hard".
  NameMap folder_to_id;
};

// Fields left out of a row take their meaning from the readers: no folder means the id is the
// folder name, no `runs` means the engine runs, and no `kept` means it is not kept. The order of
// the rows here is the order callers see.
EngineTable shipped_engines() {
  EngineTable rows;
  rows.push_back({"ma2",
                  {.label = "MA2", .fmt = "png", .spectrum = "SPECTRUM_ORANGE", .runs = false,
                   .kept = true}});
  rows.push_back({std::string(app::edge_light::ENGINE),
                  {.label = "Pre Soft", .folder = "Pre_Soft", .fmt = "png",
                   .spectrum = "SPECTRUM_YELLOW"}});
  rows.push_back({"mematte",
                  {.label = label(SOFT), .folder = label(SOFT), .fmt = "png",
                   .spectrum = "SPECTRUM_CYAN"}});
  rows.push_back({"sam",
                  {.label = label(HARD), .folder = label(HARD), .fmt = "png",
                   .spectrum = "SPECTRUM_RED"}});
  rows.push_back({"inverted", {.label = "Inverted", .fmt = "png", .runs = false}});
  return rows;
}

Registry& registry() {
  // Built on the first call, and C++ guarantees that happens once even with several threads. The
  // reference handed out is mutable because the testing hooks edit the rows through it.
  static Registry instance = [] {
    Registry r{.engines = shipped_engines()};
    for (const auto& [id, row] : r.engines) {
      r.label_to_id[row.label] = id;
      // A row without a folder is filed under its own id, so "ma2" maps to "ma2", while "sam" is
      // found under "Hard".
      r.folder_to_id[row.folder.value_or(id)] = id;
    }
    return r;
  }();
  return instance;
}

const NameMap& label_to_id() { return registry().label_to_id; }
const NameMap& folder_to_id() { return registry().folder_to_id; }

// The maps use the transparent std::less<>, so a string_view is looked up without building a
// std::string first. The match is exact, case included.
std::optional<std::string> find_in(const NameMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool contains(std::string_view id) { return detail::engine_row(id) != nullptr; }

}  // namespace

const EngineTable& ALPHA_ENGINES() { return registry().engines; }

namespace detail {

// Scans for an exact id and returns the first match, or null. The pointer goes into the table
// itself, so do not hold it across add_alpha_engine or remove_alpha_engine.
const EngineRow* engine_row(std::string_view engine) {
  for (const auto& [id, row] : ALPHA_ENGINES()) {
    if (id == engine) return &row;
  }
  return nullptr;
}

// Accepts an id, a label, a folder name or a path ending in one of them. The whole trimmed text is
// tried first, then its last path part: "D:\shots\clip\alpha\Pre_Soft\" shrinks to "Pre_Soft",
// which is no id but is a folder, giving "edge_light".
std::optional<std::string> engine_id_from_token(std::optional<std::string_view> token) {
  const std::string raw = text::trim(token.value_or(""));
  if (raw.empty()) return std::nullopt;
  if (contains(raw)) return raw;
  if (auto id = find_in(label_to_id(), raw)) return id;
  std::string leaf = raw;
  // Backslashes are turned on every platform, so a Windows path resolves elsewhere too. Trailing
  // slashes must go before the split, or "alpha/Soft/" would leave an empty leaf.
  std::replace(leaf.begin(), leaf.end(), '\\', '/');
  while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
  if (auto slash = leaf.rfind('/'); slash != std::string::npos) leaf.erase(0, slash + 1);
  // An id wins over a folder name, and a folder name over a label.
  if (contains(leaf)) return leaf;
  if (auto id = find_in(folder_to_id(), leaf)) return id;
  return find_in(label_to_id(), leaf);
}

}  // namespace detail

std::vector<std::string> alpha_engine_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : ALPHA_ENGINES()) ids.push_back(entry.first);
  return ids;
}

bool engine_runs(std::string_view engine) {
  // Only the query is lowered, so this lookup relies on table ids being lower case.
  const EngineRow* row = detail::engine_row(text::lower(engine));
  // An unknown or empty name counts as running; only a row with `runs` set to false says no.
  return row == nullptr || row->runs.value_or(true);
}

std::vector<std::string> kept_retired_engine_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, row] : ALPHA_ENGINES()) {
    if (row.kept.value_or(false)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> runnable_engine_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : ALPHA_ENGINES()) {
    if (engine_runs(entry.first)) ids.push_back(entry.first);
  }
  return ids;
}

std::vector<std::string> export_alpha_engine_ids() {
  std::vector<std::string> ids = runnable_engine_ids();
  std::erase_if(ids, [](const std::string& id) {
    return std::find(NOT_EXPORTED_ENGINE_IDS.begin(), NOT_EXPORTED_ENGINE_IDS.end(), id) !=
           NOT_EXPORTED_ENGINE_IDS.end();
  });
  return ids;
}

std::vector<std::string> representative_engine_ids() {
  std::vector<std::string> ids = runnable_engine_ids();
  // Puts "sam" last whatever its place in the table; the erase keeps it from appearing twice.
  std::erase(ids, "sam");
  ids.push_back("sam");
  return ids;
}

std::vector<std::string> cleanup_subdirs() {
  std::vector<std::string> dirs;
  for (const auto& [kind, folder] : CLEANUP_KINDS) dirs.push_back(detail::rel({CLEANUP, folder}));
  return dirs;
}

std::string label_for(std::string_view engine) {
  // REVIEW_FIX is answered ahead of the table, and id_for_label does not map its label back.
  if (engine == REVIEW_FIX) return std::string(REVIEW_FIX_LABEL);
  const EngineRow* row = detail::engine_row(engine);
  return row ? row->label : std::string(engine);
}

std::optional<std::string> id_for_label(std::string_view label_text) {
  return find_in(label_to_id(), label_text);
}

std::string fmt_for(std::string_view engine) {
  const EngineRow* row = detail::engine_row(engine);
  // "png" covers both an unknown engine and a row that names no format.
  return row && row->fmt ? *row->fmt : "png";
}

namespace testing {

void add_alpha_engine(std::string id, EngineRow row) {
  // Appends without looking for the same id; engine_row stops at the first match, so an earlier
  // row would still answer.
  registry().engines.emplace_back(std::move(id), std::move(row));
}

void remove_alpha_engine(std::string_view id) {
  std::erase_if(registry().engines, [&](const auto& entry) { return entry.first == id; });
}

}  // namespace testing

}  // namespace twk::clip_layout
