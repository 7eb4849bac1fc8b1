#include "app/frame_naming.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/natural_sort.hpp"

namespace twk::app {
namespace {

TEST(FrameNamingTest, DiskNumberAtTheEndOfTheName) {
  struct Case {
    std::string_view name;
    std::optional<long long> number;
  };
  for (const Case& c : std::vector<Case>{{"plate.1001.exr", 1001},
                                         {"frame_001001.png", 1001},
                                         {"f9.png", 9},
                                         {"plate.take2.0001.exr", 1},
                                         {"shots/v2/plate_0000.tif", 0},
                                         {"C:\\v3\\still.png", std::nullopt},
                                         {"plate.1001", std::nullopt},  // the extension is "1001"
                                         {".1001", 1001},
                                         {"still.png", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(frame_naming::parse_disk_number(c.name), c.number) << c.name;
  }
}

TEST(NaturalSortTest, NumbersCompareByValue) {
  EXPECT_EQ(
      natural_sort::natsorted({"frame_10.png", "frame_2.png", "Frame_1.png", "frame_02.png"}),
      (std::vector<std::string>{"Frame_1.png", "frame_2.png", "frame_02.png", "frame_10.png"}));
}

}  // namespace
}  // namespace twk::app
