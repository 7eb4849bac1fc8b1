/*
 * Checks how disk numbers are read from frame names, how they turn into array indices and back,
 * and how names sort by number. The round trip builds names with seq_name and feeds them to two
 * separate parsers, which must agree on the number.
 */
#include "app/frame_naming.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/names.hpp"
#include "app/natural_sort.hpp"

namespace twk::app {
namespace {

TEST(FrameNamingTest, DiskNumberAtTheEndOfTheName) {
  struct Case {
    std::string_view name;
    std::optional<long long> number;
  };
  // Only the last extension is dropped, leading zeros do not count, and digits in a folder name,
  // as in v3, must not be taken for the frame's.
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

TEST(FrameNamingTest, ArrayIndicesCountFromTheStartFrame) {
  EXPECT_EQ(frame_naming::parse_array_index("plate.1001.exr", 1001), 0);
  // 1036 - 1001 = 35.
  EXPECT_EQ(frame_naming::parse_array_index("frame_001036.png", 1001), 35);
  EXPECT_EQ(frame_naming::parse_array_index("frame_000007.png", 0), 7);
  EXPECT_EQ(frame_naming::parse_array_index("still.png", 1001), std::nullopt);
  for (const long long index : {0LL, 1LL, 35LL, 100000LL}) {
    const long long disk = frame_naming::to_disk_number(index, 1001);
    EXPECT_EQ(frame_naming::to_array_index(disk, 1001), index);
  }
  EXPECT_EQ(frame_naming::clip_start_frame(std::nullopt), frame_naming::DEFAULT_START_FRAME);
  // A start frame of 0 is a real value and must not fall back to the default.
  EXPECT_EQ(frame_naming::clip_start_frame(0), 0);
}

// A mask or alpha frame is named by seq_name on one side and read back by the
// host's parser (parse_trailing) and by the jobs' (parse_disk_number): both must
// find the disk number it was named for, whatever the folder is called.
TEST(FrameNamingTest, SequenceNamesRoundTripThroughBothParsers) {
  // The folders hold the characters that could mislead a parser: digits, dots, spaces, a trailing
  // underscore and a trailing slash.
  for (const std::string_view folder :
       {"layer_3", "alpha/mematte/layer_12", "frames 2", "obj_7_", "v1.2", "sam/"}) {
    for (const long long disk : {0LL, 7LL, 1001LL, 999999LL, 1234567LL}) {
      // The extension is given both without and with its dot.
      for (const std::string_view ext : {"png", ".exr"}) {
        const std::string file = names::seq_name(folder, disk, ext);
        EXPECT_EQ(names::parse_trailing(file), disk) << file;
        EXPECT_EQ(frame_naming::parse_disk_number(file), disk) << file;
        // Numbers below the start frame give negative indices: disk 0 gives -1001.
        EXPECT_EQ(frame_naming::parse_array_index(file, 1001), disk - 1001) << file;
      }
    }
  }
}

TEST(NaturalSortTest, NumbersCompareByValue) {
  // As plain text, frame_10 would come before frame_2. 2 and 02 have the same value and are
  // expected in the order they were given.
  EXPECT_EQ(
      natural_sort::natsorted({"frame_10.png", "frame_2.png", "Frame_1.png", "frame_02.png"}),
      (std::vector<std::string>{"Frame_1.png", "frame_2.png", "frame_02.png", "frame_10.png"}));
}

}  // namespace
}  // namespace twk::app
