/*
 * Follows the records through a run in a temporary folder, from none to unfinished to finished,
 * then checks damaged records and engine ids that cannot be part of a file name.
 */
#include "app/run_settings.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::run_settings {
namespace {

TEST(RunSettings, AnUnfinishedRunGivesWayToTheFinishedRecord) {
  fs::TempDir dir;
  const Json options{{"erode", 3}, {"variant", "base"}};
  EXPECT_EQ(read(dir.path(), "mematte"), std::nullopt);
  EXPECT_EQ(progress(dir.path(), "mematte"), std::nullopt);

  // The set sorts the numbers, so 1003, 1001, 1002 are stored as 1001, 1002, 1003.
  write_progress(dir.path(), "mematte", options, {}, std::set<long long>{1003, 1001, 1002});
  // Without `frames` the planned numbers come from the record just written; only "done" changes,
  // from empty to 1001.
  write_progress(dir.path(), "mematte", options, {1001});  // the planned frames stay
  const Json held = *progress(dir.path(), "mematte");
  EXPECT_EQ(held, (Json{{"options", options}, {"frames", {1001, 1002, 1003}}, {"done", {1001}}}));
  EXPECT_EQ(progress(dir.path(), "edge_light"), std::nullopt);  // records are per engine

  write(dir.path(), "mematte", options);
  EXPECT_EQ(read(dir.path(), "mematte"), options);
  EXPECT_EQ(progress(dir.path(), "mematte"), std::nullopt);
}

TEST(RunSettings, AnUnreadableRecordIsTheRecipeOfNoRun) {
  fs::TempDir dir;
  fs::write_atomic(settings_path(dir.path(), "mematte"), "{not json");
  // Valid JSON but not a map, so it takes the other way to the empty map than the broken text
  // above.
  fs::write_atomic(progress_path(dir.path(), "mematte"), "[1, 2]");
  EXPECT_EQ(read(dir.path(), "mematte"), Json::object());
  EXPECT_EQ(progress(dir.path(), "mematte"), Json::object());
}

TEST(RunSettings, AnEngineIdThatIsNoPlainNameIsRefused) {
  fs::TempDir dir;
  // No record exists here, so the error can only come from the check of the id itself.
  for (const std::string_view engine : {"", "../x", "a/b", "me matte"}) {
    EXPECT_THROW(read(dir.path(), engine), ValueError) << engine;
  }
}

}  // namespace
}  // namespace twk::app::run_settings
