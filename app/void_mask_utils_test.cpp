/*
 * Fills temporary folders with one-byte files, since the listings go by name and file type and
 * never by content, and compares the returned names in order.
 */
#include "app/void_mask_utils.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace twk::app::void_mask_utils {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> names(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const stdfs::path& path : paths) out.push_back(path.filename().string());
  return out;
}

TEST(VoidMaskUtils, MaskFramesInFrameOrderNarrowedToTheRange) {
  fs::TempDir tmp("void_masks_");
  for (const char* name : {"mask_1010.png", "mask_1002.PNG", "mask_1001.png", "mask.png",
                           "mask_1003.exr", "notes.txt"}) {
    fs::write_atomic(tmp.path() / name, "x");
  }
  // A folder with a fitting name and number must still be left out, as only regular files are
  // listed.
  stdfs::create_directories(tmp.path() / "mask_1004.png");
  EXPECT_EQ(names(_list_sorted_mask_frames(tmp.path(), std::nullopt, 1001)),
            (std::vector<std::string>{"mask_1001.png", "mask_1002.PNG", "mask_1010.png"}));
  // With start frame 1001 the three masks have the indexes 0, 1 and 9, so the range drops only the
  // first.
  EXPECT_EQ(names(_list_sorted_mask_frames(tmp.path(), std::pair{1LL, 9LL}, 1001)),
            (std::vector<std::string>{"mask_1002.PNG", "mask_1010.png"}));
  EXPECT_TRUE(_list_sorted_mask_frames(tmp.path() / "missing").empty());
  EXPECT_EQ(_mask_frame_index("a/mask_1010.png"), 1010);
  EXPECT_EQ(_mask_frame_index("a/mask.png"), std::nullopt);
}

TEST(VoidMaskUtils, FramesAndResults) {
  fs::TempDir tmp("void_frames_");
  for (const char* name : {"out_000010.exr", "out_000002.exr", "cover.jpg", "log.txt"}) {
    fs::write_atomic(tmp.path() / name, "x");
  }
  // cover.jpg carries no number, so it follows the numbered frames although its name sorts before
  // theirs.
  EXPECT_EQ(names(_list_sorted_frames(tmp.path())),
            (std::vector<std::string>{"out_000002.exr", "out_000010.exr", "cover.jpg"}));
  EXPECT_EQ(result_frames(tmp.path()).size(), 3U);
}

}  // namespace
}  // namespace twk::app::void_mask_utils
