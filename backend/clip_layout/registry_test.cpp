/*
 * Pins the shipped engine table and the queries built on it, by comparing whole lists and small
 * case tables against literal values. The cases separate the lookup that ignores case,
 * engine_runs, from the label and token lookups that do not. Nothing here changes the registry, so
 * the tests may run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backend/clip_layout/clip_layout.hpp"

namespace twk::clip_layout {
namespace {

using Ids = std::vector<std::string>;

TEST(Registry, ShippedRowsInRegistryOrder) {
  EXPECT_EQ(alpha_engine_ids(), (Ids{"ma2", "edge_light", "mematte", "sam", "inverted"}));
  struct Case {
    const char* id;
    const char* label;
    const char* folder;  // as alpha_subdir reads it
  };
  // "ma2" and "inverted" name no folder in their rows, so their ids serve as folder names; the
  // other three use the folder from the row.
  const Case cases[] = {{"ma2", "MA2", "alpha/ma2"},
                        {"edge_light", "Pre Soft", "alpha/Pre_Soft"},
                        {"mematte", "Soft", "alpha/Soft"},
                        {"sam", "Hard", "alpha/Hard"},
                        {"inverted", "Inverted", "alpha/inverted"}};
  for (const Case& c : cases) {
    EXPECT_EQ(label_for(c.id), c.label) << c.id;
    EXPECT_EQ(alpha_subdir(c.id), c.folder) << c.id;
    EXPECT_EQ(fmt_for(c.id), "png") << c.id;
  }
}

TEST(Registry, ReturnedListsAreTheCallersOwn) {
  Ids ids = alpha_engine_ids();
  // Clearing the returned vector must not reach the registry, so the second call still sees five
  // rows.
  ids.clear();
  EXPECT_EQ(alpha_engine_ids().size(), 5u);
}

TEST(Registry, ListQueries) {
  // "ma2" and "inverted" are marked as not running and drop out; the other three keep their table
  // order.
  EXPECT_EQ(runnable_engine_ids(), (Ids{"edge_light", "mematte", "sam"}));
  EXPECT_EQ(kept_retired_engine_ids(), (Ids{"ma2"}));
  EXPECT_EQ(export_alpha_engine_ids(), (Ids{"sam"}));
  // "sam" is already the last runnable row, so moving it to the end changes nothing with the
  // shipped table.
  EXPECT_EQ(representative_engine_ids(), (Ids{"edge_light", "mematte", "sam"}));
  EXPECT_EQ(cleanup_subdirs(), (Ids{"cleanup/Cleanup", "cleanup/edge_extend", "cleanup/K"}));
}

TEST(Registry, EngineRunsIgnoresCaseOnly) {
  struct Case {
    const char* engine;
    bool runs;
  };
  // The last two cases fix the rule that a name without a row counts as running.
  const Case cases[] = {{"ma2", false},     {"MA2", false},   {"Inverted", false},
                        {"inverted", false}, {"edge_light", true}, {"sam", true},
                        {"unknown", true},   {"", true}};
  for (const Case& c : cases) EXPECT_EQ(engine_runs(c.engine), c.runs) << c.engine;
}

TEST(Registry, LabelsAndFormatsMatchExactly) {
  struct LabelCase {
    const char* engine;
    const char* label;
  };
  // "MA2" is not an id here; it comes back unchanged as an unknown name, which happens to equal
  // the label of "ma2".
  const LabelCase labels[] = {{".review_fix", "Review fix"}, {"ma2", "MA2"}, {"MA2", "MA2"},
                              {"sam", "Hard"},               {"", ""},       {"foo", "foo"}};
  for (const LabelCase& c : labels) EXPECT_EQ(label_for(c.engine), c.label) << c.engine;

  struct IdCase {
    const char* label;
    std::optional<std::string> id;
  };
  // Ids are not labels, so "sam" finds nothing although "Hard" does.
  const IdCase ids[] = {{"Hard", "sam"},           {"hard", std::nullopt},
                        {"Pre Soft", "edge_light"}, {"Review fix", std::nullopt},
                        {"Inverted", "inverted"},   {"sam", std::nullopt}};
  for (const IdCase& c : ids) EXPECT_EQ(id_for_label(c.label), c.id) << c.label;

  EXPECT_EQ(fmt_for("inverted"), "png");
  EXPECT_EQ(fmt_for("no such engine"), "png");
}

TEST(Registry, TokenResolution) {
  struct Case {
    std::optional<std::string_view> token;
    std::optional<std::string> id;
  };
  // Covers each step of the lookup: id, label, folder, then the last part of a path. "soft" fails
  // because case counts, and "///" because no leaf remains once the slashes are dropped.
  const Case cases[] = {
      {"sam", "sam"},
      {"  Pre Soft  ", "edge_light"},
      {"Pre_Soft", "edge_light"},
      {"D:\\shots\\clip\\alpha\\Pre_Soft\\", "edge_light"},
      {"alpha/Soft", "mematte"},
      {"alpha/Soft/", "mematte"},
      {"alpha/sam", "sam"},
      {"alpha/Hard", "sam"},
      {"/clips/a/alpha/Pre Soft", "edge_light"},  // a leaf that is a label
      {"Inverted", "inverted"},
      {"soft", std::nullopt},
      {"///", std::nullopt},
      {"Review fix", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::engine_id_from_token(c.token), c.id) << c.token.value_or("<none>");
  }
}

}  // namespace
}  // namespace twk::clip_layout
