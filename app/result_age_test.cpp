/*
 * Builds result, mask and hint folders with chosen modification times and checks which disk
 * numbers come back as stale, and in which order.
 */
#include "app/result_age.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace twk::app::result_age {
namespace {

namespace stdfs = std::filesystem;

void touch(const stdfs::path& path, int seconds) {
  stdfs::create_directories(path.parent_path());
  fs::write_atomic(path, "x");
  // Taken once and shared by all calls, so two files touched with the same offset get exactly the
  // same time; a fresh now() per call would break the equal-age case.
  static const stdfs::file_time_type base = stdfs::file_time_type::clock::now();
  stdfs::last_write_time(path, base + std::chrono::seconds(seconds));
}

TEST(ResultAge, AResultOlderThanAnySourceOrMissingIsStale) {
  fs::TempDir dir;
  const stdfs::path result = dir.path() / "alpha";
  const stdfs::path masks = dir.path() / "masks";
  const stdfs::path hints = dir.path() / "hints";
  for (int disk = 1001; disk <= 1004; ++disk) touch(result / ("a_00" + std::to_string(disk) + ".png"), 100);
  touch(masks / "m_001001.png", 50);   // older: fresh
  touch(masks / "m_001002.png", 150);  // newer mask: stale
  touch(hints / "h_001003.png", 150);  // newer guide frame: stale
  touch(hints / "h_001004.png", 100);  // same age: fresh
  // The answer follows the order asked for, not the numeric one; 1005 is listed because it has no
  // result at all.
  EXPECT_EQ(stale_disks(result, {1004, 1003, 1002, 1001, 1005}, {masks, hints}),
            (std::vector<long long>{1003, 1002, 1005}));
  // Both numbers were stale above, but with no source to compare against an existing result stays
  // fresh.
  EXPECT_EQ(stale_disks(result, {1002, 1003}, {std::nullopt, std::nullopt}), std::vector<long long>{});
  const auto times = folder_times(result);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times.at(1001), fs::mtime_ns(result / "a_001001.png"));
}

}  // namespace
}  // namespace twk::app::result_age
