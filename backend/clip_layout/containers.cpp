// The table of declared folders of a clip and the classification of paths by
// ownership. The deletion owner walks this table and names no folder itself.

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/path_scope.hpp"
#include "backend/clip_layout/clip_layout.hpp"

namespace twk::clip_layout {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the table is built from: (engine id, folder) and (kind, folder). Labels
// only enter the notes, so they are not part of it.
struct Key {
  // Filled in registry order and compared element by element, so a reordered registry also counts
  // as a change. Row order matters because classify settles ties by it.
  Pairs engines;
  Pairs kinds;
  bool operator==(const Key&) const = default;
};

// An engine without a folder of its own is keyed by its id, the same fallback its alpha folder
// uses. CLEANUP_KINDS is a compile-time constant, so while the program runs only the engine half
// can differ between two calls.
Key container_key() {
  Key key;
  for (const auto& [id, row] : ALPHA_ENGINES()) key.engines.emplace_back(id, row.folder.value_or(id));
  for (const auto& [kind, folder] : CLEANUP_KINDS) key.kinds.emplace_back(kind, folder);
  return key;
}

// For folders not divided by key: child, tag and engine stay empty and partial keeps its default
// of false.
Container row(std::string_view rel, std::string_view cls, std::string note) {
  return {.rel = std::string(rel), .cls = std::string(cls), .note = std::move(note)};
}

Container keyed(std::string rel, std::string_view cls, std::string_view child,
                std::string_view tag, std::optional<std::string> engine, std::string note,
                bool partial) {
  return {.rel = std::move(rel),
          .cls = std::string(cls),
          .child = std::string(child),
          .tag = std::string(tag),
          .engine = std::move(engine),
          .note = std::move(note),
          .partial = partial};
}

// Push order is part of the result: when two rows of equal depth cover a path, classify returns
// the one pushed first. Nested folders need no special order, because the deeper row wins wherever
// it stands.
ContainerTable build_table() {
  using detail::rel;
  ContainerTable t;
  t.push_back(row(SOURCE, SOURCE_CLASS, "the plate; protected below project scope"));
  t.push_back(row(MATTES, DELIVERY, "versioned delivery; a layer delete never rewrites it"));
  t.push_back(row(FOREIGN, QUARANTINE, "preserved foreign payload"));
  t.push_back(row(TRASH, TRASH_CLASS, "deferred-delete holding area"));
  t.push_back(row(EDGE_EXTEND, OUT_OF_SCOPE, "owner's call 2026-08-20: real layer cost, not cleaned"));
  t.push_back(row(sam3_subsets_subdir(), CLIP_TRANSIENT,
                  "hardlinks to source/frames; holds no layer bytes"));
  t.push_back(row(merge_staging_subdir(), CLIP_TRANSIENT,
                  "a merge's output before it replaces anything live"));
  for (const std::string& id : alpha_engine_ids()) {
    t.push_back(keyed(alpha_subdir(id), LAYER_KEYED, CHILD_DIR, "layer", id,
                      fmt::format("{} per-layer alpha", label_for(id)), id == "sam"));
  }
  t.push_back(keyed(review_subdir(), LAYER_KEYED, CHILD_DIR, "layer", "review",
                    "the judge's repair, its maps and the review sidecar", false));
  t.push_back(keyed(hard_mask_cache_subdir(), LAYER_KEYED, CHILD_DIR, "layer", "hard-mask",
                    "materialised hard masks for auto/merged/inverted layers", false));
  // The "edge_extend" kind gives "cleanup/edge_extend", a run-keyed row separate from the
  // out-of-scope top-level "edge_extend" above.
  for (const auto& [kind, folder] : CLEANUP_KINDS) {
    t.push_back(keyed(cleanup_subdir(kind), RUN_KEYED, CHILD_DIR, "layer",
                      fmt::format("cleanup.{}", kind),
                      fmt::format("{} versioned runs; outlive the layer they were made from", kind),
                      false));
  }
  const std::string sam = sam_subdir();
  t.push_back(keyed(rel({sam, RAW}), LAYER_KEYED, CHILD_DIR, "obj", std::nullopt,
                    "per-segmenter-object masks; a layer owns its members", true));
  t.push_back(keyed(rel({sam, INFLIGHT}), LAYER_KEYED, CHILD_RUN, "obj", std::nullopt,
                    "masks a killed track never published", false));
  t.push_back(keyed(rel({sam, PROMPTS}), LAYER_KEYED, CHILD_RUN, "layer", std::nullopt,
                    "prompt reference PNGs", false));
  t.push_back(keyed(rel({sam, PREVIEW}), LAYER_KEYED, CHILD_DIR, "layer", std::nullopt,
                    "preview masks a prompt produced before Track", true));
  t.push_back(keyed(rel({sam, THUMBNAILS}), LAYER_KEYED, CHILD_FILE, "layer", std::nullopt,
                    "layer card thumbnails", true));
  t.push_back(row(rel({sam, AUTO_MASKS}), CLIP_TRANSIENT,
                  "auto-mask candidates; no layer owns them yet"));
  return t;
}

// The one table kept, with the key it was built for. Built under the lock, so a
// reader never sees a part of it.
struct Cache {
  // Guards key and table together, so the two are always seen as a matching pair.
  std::mutex mutex;
  std::optional<Key> key;
  std::shared_ptr<const ContainerTable> table;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

// Separators plus one: "alpha/Hard/_raw" holds two slashes and gives 3, "source" gives 1.
std::size_t Container::depth() const {
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

std::string Container::text() const { return fmt::format("<Container {} {}>", rel, cls); }

// Compares a freshly made key with the stored one, so registry edits need no explicit
// invalidation. A replaced table lives on for as long as a caller still holds its pointer.
std::shared_ptr<const ContainerTable> containers() {
  Key key = container_key();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.table && c.key == key) return c.table;
  // Built in full before either cache field is touched; if building throws, the earlier key and
  // table stay in place.
  auto table = std::make_shared<const ContainerTable>(build_table());
  c.key = std::move(key);
  c.table = table;
  return table;
}

std::shared_ptr<const Container> classify(std::string_view rel) {
  std::string path(rel);
  // Done before the trimming, so that leading and trailing backslashes are stripped as well.
  std::replace(path.begin(), path.end(), '\\', '/');
  // For a path of slashes alone the search returns npos and the erase empties the string. The next
  // line then gets npos + 1, which wraps to 0, and erases nothing from an empty string.
  path.erase(0, path.find_first_not_of('/'));
  path.erase(path.find_last_not_of('/') + 1);
  if (path.empty()) return nullptr;

  // Holding the pointer through the loop keeps best valid even if another thread replaces the
  // cached table meanwhile.
  const std::shared_ptr<const ContainerTable> table = containers();
  const Container* best = nullptr;
  for (const Container& row : *table) {
    // The strict comparison keeps the earlier row on a tie. "alpha/Hard/_raw/obj_3" first matches
    // "alpha/Hard" at depth 2, then "alpha/Hard/_raw" at depth 3 takes over.
    if (app::path_scope::is_within(path, row.rel, "/") &&
        (best == nullptr || row.depth() > best->depth())) {
      best = &row;
    }
  }
  if (best == nullptr) return nullptr;
  // The aliasing constructor points at the row but shares the table's reference count, so a
  // returned row keeps its whole table alive.
  return std::shared_ptr<const Container>(table, best);
}

}  // namespace twk::clip_layout
