/*
 * Takes the marker through its states in a temporary folder: none, under way, finished, finished
 * for other masks, and unreadable or not an object. The steps of the first test build on one
 * another, as each call finds the marker the last one left.
 */
#include "app/auto_enhance.hpp"

#include <gtest/gtest.h>

#include "app/json_state.hpp"
#include "core/fs.hpp"

namespace twk::app::auto_enhance {
namespace {

TEST(FirstPassRecord, ARecordUnderWayIsFinishedOnceForItsMasks) {
  fs::TempDir dir;
  const Json fingerprint{{"count", 3}, {"total_bytes", 4096}, {"newest_mtime_ns", 1700000000123456789LL}};
  EXPECT_FALSE(finish_first_pass_record(dir.path(), fingerprint));  // no record
  json_state::write(dir.path() / FIRST_PASS_MARKER,
                    Json{{"state", FIRST_PASS_IN_PROGRESS}, {"params_hash", "ab"}, {"done", {1001}}});
  ASSERT_TRUE(finish_first_pass_record(dir.path(), fingerprint));
  const Json record = *read_first_pass_record(dir.path());
  EXPECT_FALSE(record.contains("state"));
  EXPECT_FALSE(record.contains("done"));
  EXPECT_EQ(record["params_hash"], "ab");
  EXPECT_EQ(record["mask_fingerprint"], fingerprint);
  EXPECT_TRUE(record["completed_at"].is_number_float());
  // The record now has no state and an equal fingerprint, so nothing is written.
  EXPECT_FALSE(finish_first_pass_record(dir.path(), fingerprint));
  Json other = fingerprint;
  other["count"] = 4;
  // A count of 4 against the stored 3 makes the fingerprints differ, so the finished record is
  // written anew.
  EXPECT_TRUE(finish_first_pass_record(dir.path(), other));
}

TEST(FirstPassRecord, AnUnreadableMarkerIsNone) {
  fs::TempDir dir;
  fs::write_atomic(dir.path() / FIRST_PASS_MARKER, "{");
  EXPECT_EQ(read_first_pass_record(dir.path()), std::nullopt);
  // This is valid JSON, but an array, so it is the object check that turns it down.
  fs::write_atomic(dir.path() / FIRST_PASS_MARKER, "[1]");
  EXPECT_EQ(read_first_pass_record(dir.path()), std::nullopt);
  EXPECT_FALSE(finish_first_pass_record(dir.path(), Json::object()));
}

}  // namespace
}  // namespace twk::app::auto_enhance
