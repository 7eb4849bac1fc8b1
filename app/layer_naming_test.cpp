/*
 * Pins down how names are split, numbered and compared by channel, mostly through short literal
 * cases. The numbering tests pass the taken names in directly, so each line stands on its own.
 */
#include "app/layer_naming.hpp"

#include <gtest/gtest.h>

namespace twk::app::layer_naming {
namespace {

TEST(SplitName, FinalNumberAfterBlankOrUnderscore) {
  struct Case {
    const char* name;
    const char* base;
    std::optional<long long> number;
  };
  // "Take3" and "a-2" keep their digits because no blank or underscore comes before them, and "12"
  // because nothing does.
  const Case cases[] = {
      {"SCT 0030 1", "SCT 0030", 1},
      {"SCT_0030_1", "SCT_0030", 1},
      {"Hero", "Hero", {}},
      {"Take3", "Take3", {}},
      {"x_007", "x", 7},
      {"12", "12", {}},
      {"a-2", "a-2", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    const NameParts parts = split_name(c.name);
    EXPECT_EQ(parts.base, c.base) << c.name;
    EXPECT_EQ(parts.number, c.number) << c.name;
  }
}

TEST(UniqueLayerName, LowestFreeNumberJoinsTheSeries) {
  EXPECT_EQ(unique_layer_name("Group", {}), "Group 1");
  // The gap at 2 is filled before counting goes past 3.
  EXPECT_EQ(unique_layer_name("Group", {"Group 1", "Group 3"}), "Group 2");
  EXPECT_EQ(unique_layer_name("Group 1", {"Group 1"}), "Group 2");
  EXPECT_EQ(unique_layer_name("SCT_0030_1", {"SCT_0030_1"}), "SCT_0030_2");
  // Without exact_base the 0030 would be split off as a number, leaving "SCT" and giving "SCT 1".
  EXPECT_EQ(unique_layer_name("SCT_0030", {"SCT_0030_1"}, {.exact_base = true}), "SCT_0030_2");
  EXPECT_EQ(unique_layer_name("", {}, {.fallback = "project", .separator = "_"}), "project_1");
  // Case counts by default, so "x_1" does not block "X_1"; the next line folds both and moves on
  // to 2.
  EXPECT_EQ(unique_layer_name("X", {"x_1"}, {.separator = "_"}), "X_1");
  EXPECT_EQ(unique_layer_name("X", {"x_1"}, {.separator = "_", .ignore_case = true}), "X_2");
}

}  // namespace
}  // namespace twk::app::layer_naming

namespace twk::app::layer_naming {
namespace {

TEST(ResolveExplicitName, FreeNamesStayAndTakenOnesAreNumbered) {
  EXPECT_EQ(resolve_explicit_name("Hero", {"Rotor"}), "Hero");
  EXPECT_EQ(resolve_explicit_name("Hero", {"Hero"}), "Hero 1");
  // The number is split off first, so the result is "Hero 2" and not "Hero 1 1".
  EXPECT_EQ(resolve_explicit_name("Hero 1", {"Hero 1", "Hero"}), "Hero 2");
}

TEST(NameConflict, OnlyAnotherNameOnTheSameChannelRefuses) {
  EXPECT_EQ(export_channel("  Hero  Left! "), "hero_left");
  // A name already in the set does not conflict with itself.
  EXPECT_EQ(name_conflict("Hero", {"Hero"}), std::nullopt);
  EXPECT_EQ(name_conflict("Hero", {"Rotor"}), std::nullopt);
  EXPECT_EQ(name_conflict("!!!", {"???"}), std::nullopt);
  EXPECT_EQ(name_conflict("hero-left", {"Hero Left"}),
            "\"hero-left\" would export as the same channel as layer \"Hero Left\" (hero_left)");
}

}  // namespace
}  // namespace twk::app::layer_naming
