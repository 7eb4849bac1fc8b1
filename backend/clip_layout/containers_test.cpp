/*
 * Checks the declared folder table row by row, the choice of a row for a path, and the caching of
 * the table across registry edits and threads. Expected rows are written out as literals rather
 * than built from the layout constants, so a changed folder name or row order shows up as a
 * failure. Two tests add an engine to the process-wide registry and take it out again before their
 * next assertion, since the other tests expect the registry in its usual state. Table identity is
 * checked by comparing pointers while the earlier tables are still held.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backend/clip_layout/clip_layout.hpp"

namespace twk::clip_layout {
namespace {

using Opt = std::optional<std::string>;
// An empty optional, matching rows that leave child, tag or engine unset. It is distinct from an
// optional holding empty text.
const Opt none;

struct Row {
  const char* rel;
  const char* cls;
  Opt child;
  Opt tag;
  Opt engine;
  bool partial;
  const char* note;
};

// Compares by position, so a row added to the table needs its entry here at the same index.
TEST(Containers, TheWholeDeclaredTable) {
  const Row want[] = {
      {"source", "source", none, none, none, false, "the plate; protected below project scope"},
      {"Mattes", "delivery", none, none, none, false,
       "versioned delivery; a layer delete never rewrites it"},
      {".tarnwick_foreign", "quarantine", none, none, none, false, "preserved foreign payload"},
      {".tarnwick/trash", "trash", none, none, none, false, "deferred-delete holding area"},
      {"edge_extend", "out-of-scope", none, none, none, false,
       "owner's call 2026-08-20: real layer cost, not cleaned"},
      {"alpha/.sam3_subsets", "clip-transient", none, none, none, false,
       "hardlinks to source/frames; holds no layer bytes"},
      {"alpha/.merge_staging", "clip-transient", none, none, none, false,
       "a merge's output before it replaces anything live"},
      {"alpha/ma2", "layer-keyed", "dir", "layer", "ma2", false, "MA2 per-layer alpha"},
      {"alpha/Pre_Soft", "layer-keyed", "dir", "layer", "edge_light", false,
       "Pre Soft per-layer alpha"},
      {"alpha/Soft", "layer-keyed", "dir", "layer", "mematte", false, "Soft per-layer alpha"},
      {"alpha/Hard", "layer-keyed", "dir", "layer", "sam", true, "Hard per-layer alpha"},
      {"alpha/inverted", "layer-keyed", "dir", "layer", "inverted", false,
       "Inverted per-layer alpha"},
      {"review", "layer-keyed", "dir", "layer", "review", false,
       "the judge's repair, its maps and the review sidecar"},
      {"alpha/cache/hard", "layer-keyed", "dir", "layer", "hard-mask", false,
       "materialised hard masks for auto/merged/inverted layers"},
      {"cleanup/Cleanup", "run-keyed", "dir", "layer", "cleanup.void", false,
       "void versioned runs; outlive the layer they were made from"},
      {"cleanup/edge_extend", "run-keyed", "dir", "layer", "cleanup.edge_extend", false,
       "edge_extend versioned runs; outlive the layer they were made from"},
      {"cleanup/K", "run-keyed", "dir", "layer", "cleanup.corridorkey", false,
       "corridorkey versioned runs; outlive the layer they were made from"},
      {"alpha/Hard/_raw", "layer-keyed", "dir", "obj", none, true,
       "per-segmenter-object masks; a layer owns its members"},
      {"alpha/Hard/_inflight", "layer-keyed", "run", "obj", none, false,
       "masks a killed track never published"},
      {"alpha/Hard/prompts", "layer-keyed", "run", "layer", none, false, "prompt reference PNGs"},
      {"alpha/Hard/.preview", "layer-keyed", "dir", "layer", none, true,
       "preview masks a prompt produced before Track"},
      {"alpha/Hard/.thumbnails", "layer-keyed", "file", "layer", none, true,
       "layer card thumbnails"},
      {"alpha/Hard/.auto_masks", "clip-transient", none, none, none, false,
       "auto-mask candidates; no layer owns them yet"},
  };
  const auto table = containers();
  // Must stop the test on a mismatch: the loop below runs to the table's size and would read past
  // the end of want if the table were longer.
  ASSERT_EQ(table->size(), std::size(want));
  for (std::size_t i = 0; i < table->size(); ++i) {
    const Container& got = (*table)[i];
    const Row& w = want[i];
    // Adds the expected folder to each failure message of this pass, since the checks below don't
    // name the row themselves.
    SCOPED_TRACE(w.rel);
    EXPECT_EQ(got.rel, w.rel);
    EXPECT_EQ(got.cls, w.cls);
    EXPECT_EQ(got.child, w.child);
    EXPECT_EQ(got.tag, w.tag);
    EXPECT_EQ(got.engine, w.engine);
    EXPECT_EQ(got.partial, w.partial);
    EXPECT_EQ(got.note, w.note);
  }
}

TEST(Containers, DepthAndTextForm) {
  const auto raw = classify("alpha/Hard/_raw");
  // A null result has to end the test here, because the next lines dereference it.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->depth(), 3u);
  EXPECT_EQ(raw->text(), "<Container alpha/Hard/_raw layer-keyed>");
  EXPECT_EQ(classify("source")->depth(), 1u);
}

TEST(Containers, Classify) {
  struct Case {
    const char* path;
    const char* rel;  // null: no container
  };
  // Besides plain matches, these cover slash handling, whole-part matching ("alpha/Hardcopy" is
  // not inside "alpha/Hard"), letter case ("alpha/hard" matches nothing) and parents of declared
  // folders, such as "alpha", which belong to no row themselves.
  const Case cases[] = {
      {"alpha/Hard/_raw/obj_3", "alpha/Hard/_raw"},  // the deeper row beats alpha/Hard
      {"alpha/Hard/layer_2", "alpha/Hard"},
      {"alpha\\Hard\\layer_2\\", "alpha/Hard"},
      {"/alpha/Hard/layer_2", "alpha/Hard"},
      {"alpha/Hard", "alpha/Hard"},
      {"alpha/Hardcopy", nullptr},
      {"alpha/Hardcopy/layer_1", nullptr},
      {"alpha/hard/layer_1", nullptr},
      {"alpha", nullptr},
      {".tarnwick", nullptr},
      {".tarnwick/mask_manifest.json", nullptr},
      {".tarnwick/trash/", ".tarnwick/trash"},
      {".tarnwick/trash/old_layer_3", ".tarnwick/trash"},
      {"cleanup/K/layer_1/v003", "cleanup/K"},
      {"cleanup/edge_extend/layer_1", "cleanup/edge_extend"},
      {"edge_extend", "edge_extend"},
      {"edge_extend/layer_1/0001.png", "edge_extend"},
      {"source/plate_1/frames/0001.png", "source"},
      {"alpha/.merge_staging/a1b2", "alpha/.merge_staging"},
      {"alpha/cache/hard/layer_4", "alpha/cache/hard"},
      {"alpha/cache", nullptr},
      {"review/layer_1", "review"},
      {"clip.twk", nullptr},
      {"alpha/Hard//_raw", "alpha/Hard"},  // doubled separators are not folded
      {"", nullptr},
      {"/", nullptr},
      {"\\\\", nullptr},
  };
  for (const Case& c : cases) {
    const auto row = classify(c.path);
    if (c.rel == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when row is
      // non-null, so row->text() never runs on a null pointer.
      EXPECT_FALSE(row) << c.path << " gave " << row->text();
    } else {
      ASSERT_TRUE(row) << c.path;
      EXPECT_EQ(row->rel, c.rel) << c.path;
    }
  }
  // The engine field carries the kind, "corridorkey", although the folder in the path is "K".
  EXPECT_EQ(*classify("cleanup/K/layer_1/v003")->engine, "cleanup.corridorkey");
}

TEST(Containers, EqualDepthKeepsTheEarlierRow) {
  // An engine folder "Hard/_raw" gives an engine row with the same rel and depth
  // as the later _raw row of the SAM mask folder.
  testing::add_alpha_engine("rawx", {.label = "RawX", .folder = "Hard/_raw"});
  // The returned row shares ownership of the table built with the extra engine, so it can still be
  // read after the engine is removed below.
  const auto row = classify("alpha/Hard/_raw/obj_3");
  testing::remove_alpha_engine("rawx");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rel, "alpha/Hard/_raw");
  // Both candidate rows have the same rel, so engine and tag tell them apart: the SAM row has no
  // engine and the tag "obj".
  EXPECT_EQ(row->engine, "rawx");
  EXPECT_EQ(row->tag, "layer");
}

TEST(Containers, SameTableUntilTheRegistryChanges) {
  const auto first = containers();
  EXPECT_EQ(containers(), first);
  // Index 10 follows from the order: seven fixed rows at 0 to 6, then ma2, edge_light, mematte and
  // sam. Equal addresses show that classify hands out the cached row itself, not a copy.
  EXPECT_EQ(classify("alpha/Hard").get(), &(*first)[10]);

  testing::add_alpha_engine("extra", {.label = "Extra"});
  const auto grown = containers();
  testing::remove_alpha_engine("extra");
  // A meaningful pointer comparison, because first is still held and its address cannot have been
  // reused for the new table.
  ASSERT_NE(grown, first);
  ASSERT_EQ(grown->size(), first->size() + 1);
  // The new engine row follows the other engine rows, before "review".
  EXPECT_EQ((*grown)[12].rel, "alpha/extra");
  // The engine was added without a folder, so its id became the folder name, while the note is
  // made from its label.
  EXPECT_EQ((*grown)[12].note, "Extra per-layer alpha");
  EXPECT_EQ((*grown)[13].rel, "review");

  // The old table is gone from the cache: the registry as it was gets a new one.
  const auto again = containers();
  EXPECT_NE(again, first);
  EXPECT_NE(again, grown);
  EXPECT_EQ(again->size(), first->size());
  EXPECT_EQ(containers(), again);
}

TEST(Containers, ConcurrentCallersGetOneWholeTable) {
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<const ContainerTable>> seen(8);
  {
    // The jthreads join when this inner scope ends, so every write to seen is finished before the
    // checks below read it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        for (int n = 0; n < 200; ++n) {
          auto row = classify("alpha/Hard/_raw/obj_1");
          // Leaving early keeps this thread's slot null, which the main thread then reports
          // through ASSERT_TRUE.
          if (!row || row->rel != "alpha/Hard/_raw") return;
        }
        seen[i] = containers();
      });
    }
  }
  for (const auto& table : seen) {
    ASSERT_TRUE(table);
    EXPECT_EQ(table, seen.front());
    // Seven fixed rows, five engines, review, the hard mask cache, three clean-up kinds and six
    // folders under the SAM folder make 23.
    EXPECT_EQ(table->size(), 23u);
  }
}

}  // namespace
}  // namespace twk::clip_layout
