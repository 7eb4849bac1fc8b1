/*
 * Builds small frame folders and a real movie on disk and checks how a ClipAsset counts and lists
 * them. The count is taken in the constructor, so each test puts its files in place before making
 * the asset it measures. The last test needs no files: it covers how model_asset_of picks an asset
 * from different record types.
 */
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "backend/clip_status/test_fixture.hpp"

namespace twk::clip_status {
namespace {

using ClipAssetTest = ClipFolderTest;

TEST_F(ClipAssetTest, SequenceCountsItsImageFilesAndListsThemInNaturalOrder) {
  const ClipAsset missing(at("frames"), "sequence", 9);
  EXPECT_EQ(missing.frame_count, 0);  // the count given is overwritten
  EXPECT_TRUE(missing.get_frame_files().empty());
  EXPECT_FALSE(missing.is_exr_sequence());

  // As plain text "frame_10" sorts before "frame_2"; natural order compares the numbers. The text
  // file must be left out of both the count and the list.
  touch("frames/frame_10.png");
  touch("frames/frame_2.png");
  touch("frames/notes.txt");
  const ClipAsset sequence(at("frames"), "sequence");
  EXPECT_EQ(sequence.frame_count, 2);
  EXPECT_EQ(sequence.get_frame_files(), (std::vector<std::string>{"frame_2.png", "frame_10.png"}));

  // A type that is neither "sequence" nor "video" keeps the count it was given.
  EXPECT_EQ(ClipAsset(at("frames"), "other", 5).frame_count, 5);
  EXPECT_TRUE(ClipAsset(at("frames"), "video").get_frame_files().empty());
}

TEST_F(ClipAssetTest, OnlyTheFirstFrameDecidesAnExrSequence) {
  // The capital extension shows that the test ignores case.
  touch("exr/f_1.EXR");
  touch("exr/f_2.png");
  EXPECT_TRUE(ClipAsset(at("exr"), "sequence").is_exr_sequence());
  touch("png/f_1.png");
  touch("png/f_2.exr");
  EXPECT_FALSE(ClipAsset(at("png"), "sequence").is_exr_sequence());
  EXPECT_FALSE(ClipAsset(at("exr"), "video").is_exr_sequence());
}

TEST_F(ClipAssetTest, MovieCountsTheFramesItHolds) {
  mkdir("");
  const std::string movie = at("tiny.avi");
  {
    // The writer lives in its own block so that its destructor finishes the file before the frames
    // are counted.
    cv::VideoWriter writer(movie, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 24,
                           cv::Size(16, 16));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 6; ++i) writer.write(cv::Mat(16, 16, CV_8UC3, cv::Scalar(i * 40, 0, 0)));
  }
  EXPECT_EQ(ClipAsset(movie, "video").frame_count, 6);

  touch("broken.mov", "not a movie");
  log::Capture capture;
  // The 7 passed in is the fallback; the missing movie below has the default fallback, 0.
  EXPECT_EQ(ClipAsset(at("broken.mov"), "video", 7).frame_count, 7);  // does not open: kept
  EXPECT_EQ(ClipAsset(at("gone.mov"), "video").frame_count, 0);
  // An exception while counting would log a debug message and give 0, so silence shows that the
  // plain "not opened" path was taken.
  EXPECT_TRUE(capture.messages("DEBUG").empty());
}

TEST(ModelAssetOf, AsksTheRecordElseTakesItsPlate) {
  // Has no model_asset(), so the template falls back to the input_asset field; Nothing has neither
  // and gives none.
  struct PlateOnly {
    std::optional<ClipAsset> input_asset;
  };
  struct Nothing {};
  const ClipAsset plate("/p/plate", "other", 3);
  EXPECT_EQ(model_asset_of(PlateOnly{plate}), plate);
  EXPECT_EQ(model_asset_of(Nothing{}), std::nullopt);
  // model_input is left unset, so the clip's own plate is the answer.
  const ClipEntry clip{.name = "Shot", .root_path = "/p", .input_asset = plate};
  EXPECT_EQ(model_asset_of(clip), plate);
}

}  // namespace
}  // namespace twk::clip_status
