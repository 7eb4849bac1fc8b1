/*
 * Checks the plate-size and mask-frame helpers against real files in a temporary folder. Pictures
 * whose size matters are written through OpenCV; where a name or an unreadable body is enough, a
 * short text stands in for the image. Since the helpers work in path order, the file names are
 * picked so that the entries to be skipped sort ahead of the one expected.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

void write_picture(const stdfs::path& path, int width, int height) {
  // cv::Mat takes rows before columns, so height comes first here although the helper takes width
  // first. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 20, 30))));
}

class PlateTest : public ::testing::Test {
 protected:
  // Must stay declared before root, which is initialised from it.
  fs::TempDir tmp{"inpaint_plate_"};
  stdfs::path root = tmp.path();
};

TEST_F(PlateTest, ProbeSkipsFoldersAndOtherPictures) {
  // The folder and the .exr sort ahead of the PNG, so 64 by 32 shows that both were passed over,
  // that the upper-case extension matched and that the later 8 by 8 picture was not used.
  stdfs::create_directories(root / "a_sub");
  fs::write_atomic(root / "b_000001.exr", "not read");
  write_picture(root / "c_000001.PNG", 64, 32);
  write_picture(root / "d_000002.png", 8, 8);
  EXPECT_EQ(probe_plate_dimensions(root), (std::pair<long long, long long>{64, 32}));
}

TEST_F(PlateTest, ProbeRefusesAFolderWithoutLdrFrames) {
  fs::write_atomic(root / "f_000001.exr", "x");
  try {
    probe_plate_dimensions(root);
    FAIL() << "no LDR frames";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no LDR frames in " + root.string());
  }
  // Here the folder listing itself fails, so the test asks for no particular error type.
  EXPECT_THROW(probe_plate_dimensions(root / "missing"), std::exception);
}

TEST_F(PlateTest, PlateFrameSizeFallsBackInOrder) {
  const stdfs::path plate = root / "plate";
  stdfs::create_directories(plate);
  // The LDR probe finds nothing to read, then the second search passes the unreadable .exr and
  // measures the .tif.
  fs::write_atomic(plate / "p_000001.exr", "unreadable");
  write_picture(plate / "p_000002.tif", 40, 20);
  EXPECT_EQ(plate_frame_size(plate, root), (std::pair<long long, long long>{40, 20}));

  const stdfs::path empty = root / "empty";
  stdfs::create_directories(empty);
  // With no pictures and no clip metadata the three sources are used up, which gives the "unknown"
  // size instead of an exception.
  EXPECT_EQ(plate_frame_size(empty, root / "no_clip"), (std::pair<long long, long long>{0, 0}));
  EXPECT_EQ(plate_frame_size(root / "missing", root / "no_clip"), (std::pair<long long, long long>{0, 0}));
}

TEST_F(PlateTest, MaskIndexesFromNamesOrPositions) {
  // Less the start of 1000 the numbers give 10, 11 and 12; "mask.png" takes 10 + 3 = 13. The last
  // gives 2, outside the range, because this function converts without filtering.
  const std::vector<stdfs::path> frames = {"m_1010.png", "m_1011.png", "m_1012.png", "mask.png", "m_1002.png"};
  EXPECT_EQ(mask_frame_indices(frames, std::pair{10LL, 20LL}, 1000),
            (std::vector<long long>{10, 11, 12, 13, 2}));
  EXPECT_EQ(mask_frame_indices({"a.png", "b.png", "c.png"}, std::nullopt, 1001),
            (std::vector<long long>{0, 1, 2}));
  EXPECT_TRUE(mask_frame_indices({}, std::nullopt, 0).empty());
}

TEST_F(PlateTest, SelectedMaskFramesFromTheFolder) {
  // Written out of order, so that 1001 at the front shows the sorting.
  for (const char* name : {"mask_1003.png", "mask_1001.png", "mask_1002.png"}) {
    fs::write_atomic(root / name, "x");
  }
  const MaskSelection all = selected_void_mask_frames(root, std::nullopt, 1001);
  EXPECT_EQ(all.frame_indices, (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(all.frames.front().filename(), "mask_1001.png");
  // The range counts array indexes and includes both ends: 1 to 1 with start 1001 is the single
  // file numbered 1002.
  const MaskSelection ranged = selected_void_mask_frames(root, std::pair{1LL, 1LL}, 1001);
  ASSERT_EQ(ranged.frames.size(), 1U);
  EXPECT_EQ(ranged.frames[0].filename(), "mask_1002.png");
  EXPECT_EQ(ranged.frame_indices, (std::vector<long long>{1}));
  // A missing mask folder is an empty selection, not an error.
  const MaskSelection none = selected_void_mask_frames(root / "missing", std::nullopt);
  EXPECT_TRUE(none.frames.empty());
  EXPECT_TRUE(none.frame_indices.empty());
}

TEST_F(PlateTest, WholeResultCountsTheFrames) {
  for (int i = 1; i <= 120; ++i) fs::write_atomic(root / fmt::format("out_{:06d}.exr", i), "x");
  EXPECT_TRUE(is_whole_result(root, 120));
  EXPECT_TRUE(is_whole_result(root, "120"));
  EXPECT_FALSE(is_whole_result(root, 119));
  // Text that is no number, a null count and a missing folder must give false without throwing.
  EXPECT_FALSE(is_whole_result(root, "all"));
  EXPECT_FALSE(is_whole_result(root, nullptr));
  EXPECT_FALSE(is_whole_result(root / "missing", 1));
}

}  // namespace
}  // namespace twk::inpaint_jobs::detail
