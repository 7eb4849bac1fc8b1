/*
 * Checks the two planning steps apart: coverage on files in a temporary folder, segments through a
 * table of covered sets, ranges and expected results.
 */
#include "app/continue_plan.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::continue_plan {
namespace {

TEST(AlphaCoverage, CountsTheAlphaFramesByNumberInTheirBounds) {
  fs::TempDir dir;
  for (const char* name : {"layer_1_001001.png", "layer_1_001002.exr", "layer_1_001005.tif",
                           "layer_1_001003.jpg",            // no alpha format
                           "layer_1_001004.tmp.3f2a9c.png",  // a writer's staging file
                           ".layer_1_001006.png", "notes.png"}) {
    fs::write_atomic(dir.path() / name, "x");
  }
  EXPECT_EQ(alpha_coverage(dir.path()), (std::set<long long>{1001, 1002, 1005}));
  // Numbers are the disk numbers less 1001, so 1001, 1002 and 1005 become 0, 1 and 4.
  EXPECT_EQ(alpha_coverage(dir.path(), 1001), (std::set<long long>{0, 1, 4}));
  // The bounds apply after the subtraction: of 0, 1 and 4, only 1 lies within 1 to 3.
  EXPECT_EQ(alpha_coverage(dir.path(), 1001, 1, 3), (std::set<long long>{1}));
  EXPECT_TRUE(alpha_coverage(dir.path() / "missing").empty());
}

TEST(ContinueSegments, HolesBetweenCoveredFramesContinueFromTheFrameBefore) {
  struct Case {
    std::set<long long> covered;
    long long first, last;
    std::vector<Segment> segments;
  };
  // A fully covered range and an empty one, 3 to 2, both give no segments.
  const std::vector<Case> cases{
      {{}, 0, 4, {{0, 4, std::nullopt}}},
      {{0, 1, 2, 3, 4}, 0, 4, {}},
      {{0, 1, 4}, 0, 6, {{1, 3, 1}, {4, 6, 4}}},
      {{2, 3}, 0, 5, {{0, 1, std::nullopt}, {3, 5, 3}}},
      {{9}, 10, 12, {{10, 12, std::nullopt}}},  // a covered frame outside the range anchors nothing
      {{}, 3, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(continue_segments(c.covered, c.first, c.last, "forward"), c.segments)
        << c.first << ".." << c.last;
  }
  EXPECT_THROW(continue_segments({}, 0, 1, "backward"), ValueError);
}

}  // namespace
}  // namespace twk::app::continue_plan
