/*
 * Runs prepare_cleanup_masks on small temporary folders whose mask files hold short texts instead
 * of pictures, so the contents of each output file tell which source it was copied from. The cases
 * cover gaps before, between and after the existing masks, a tie between two neighbours, and a
 * folder without masks.
 */
#include "app/cleanup_masks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::cleanup_masks {
namespace {

// Pairs each file name with its contents, so one comparison catches missing, extra, misnamed and
// wrongly filled files.
std::map<std::string, std::string> folder_contents(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = fs::read_file(entry.path());
  }
  return out;
}

TEST(CleanupMasks, AMissingFrameTakesTheNearestMask) {
  fs::TempDir tmp;
  const stdfs::path masks = tmp.path() / "layer_3";
  stdfs::create_directories(masks);
  for (const int disk : {1002, 1005, 1006}) {
    std::ofstream(masks / ("layer_3_00" + std::to_string(disk) + ".png")) << "m" << disk;
  }
  // Must neither serve as a source nor appear in the output.
  std::ofstream(masks / "readme.txt") << "not a mask";
  const stdfs::path target = tmp.path() / "run" / "input" / "masks";

  // With start frame 1001, indices 0 to 8 are disk numbers 1001 to 1009.
  EXPECT_EQ(prepare_cleanup_masks(masks, target, {0, 9}, 1001), target);
  EXPECT_EQ(folder_contents(target), (std::map<std::string, std::string>{
                                         {"layer_3_001001.png", "m1002"},  // before the first: the first
                                         {"layer_3_001002.png", "m1002"},
                                         {"layer_3_001003.png", "m1002"},
                                         {"layer_3_001004.png", "m1005"},  // 1003 and 1005 nearer than 1002
                                         {"layer_3_001005.png", "m1005"},
                                         {"layer_3_001006.png", "m1006"},
                                         {"layer_3_001007.png", "m1006"},  // past the last: the last
                                         {"layer_3_001008.png", "m1006"},
                                         {"layer_3_001009.png", "m1006"},
                                     }));
}

TEST(CleanupMasks, TieGoesToTheEarlierFrame) {
  fs::TempDir tmp;
  const stdfs::path masks = tmp.path() / "m";
  stdfs::create_directories(masks);
  std::ofstream(masks / "f_1001.png") << "a";
  std::ofstream(masks / "f_1003.png") << "b";
  // Only index 1, disk number 1002, is asked for; it lies one frame from both 1001 and 1003, so
  // the earlier "a" is expected.
  prepare_cleanup_masks(masks, tmp.path() / "out", {1, 2}, 1001);
  EXPECT_EQ(folder_contents(tmp.path() / "out"), (std::map<std::string, std::string>{{"f_1002.png", "a"}}));
}

TEST(CleanupMasks, NothingToFillFromIsRefused) {
  fs::TempDir tmp;
  // Caught by hand, since the message is compared as well as the type.
  try {
    prepare_cleanup_masks(tmp.path() / "none", tmp.path() / "out", {0, 3}, 1001);
    FAIL() << "no masks were accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "no masks in " + (tmp.path() / "none").string() + " to fill the missing frames from");
  }
  // The refusal has to come before the target folder is made.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "out"));
}

}  // namespace
}  // namespace twk::app::cleanup_masks
