/*
 * Builds small pictures with known levels in temporary folders, runs the movie and preview
 * builders on them, and compares what comes out with pictures worked out by hand. The movie tests
 * go through FFmpeg and read the result back with OpenCV, so they need an FFmpeg with the two
 * H.264 encoders' RGB variant and an OpenCV that can decode it. The crop and scale test calls the
 * frame function directly and can therefore demand exact equality. Sizes and positions are chosen
 * so that a swapped axis, a shifted frame or a wrong rounding changes the expected picture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/image/frame_sequence.hpp"
#include "app/image/void_mask_utils_movies.hpp"
#include "app/void_mask_utils.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::void_mask_utils {
namespace {

namespace stdfs = std::filesystem;

// Each frame is cloned because the capture may reuse the buffer of `frame`, and the stored
// pictures would then all show the same pixels.
std::vector<cv::Mat> decoded(const stdfs::path& movie) {
  cv::VideoCapture capture(movie.string());
  EXPECT_TRUE(capture.isOpened()) << movie;
  std::vector<cv::Mat> frames;
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

// Areas are painted in the given order, later ones over earlier ones, so an overlap has to be
// listed last.
cv::Mat filled(int width, int height, int level, const std::vector<std::pair<cv::Rect, int>>& areas) {
  cv::Mat out(height, width, CV_8U, cv::Scalar(level));
  for (const auto& [rect, value] : areas) out(rect).setTo(value);
  return out;
}

TEST(VoidMaskMovies, QuadMaskMovieDecodesToTheLevels) {
  fs::TempDir tmp;
  const stdfs::path masks = tmp.path() / "masks";
  stdfs::create_directories(masks);
  const cv::Rect object(16, 16, 32, 32);
  for (int disk : {1001, 1002, 1003}) {
    // The leading zeros make a six-digit number, such as 001001.
    cv::imwrite((masks / ("layer_3_00" + std::to_string(disk) + ".png")).string(), filled(128, 64, 0, {{object, 255}}));
  }
  std::vector<stdfs::path> mask_frames = _list_sorted_mask_frames(masks);
  const stdfs::path target = tmp.path() / "input" / "quadmask.mp4";
  stdfs::create_directories(target.parent_path());
  // The halo of 4 pixels is set on purpose: with a list per frame it must not show, not even in
  // the frame whose list is empty.
  build_quadmask_mp4_from_sam3_masks(
      masks, target,
      {.mask_frames = mask_frames,
       .dilate_px = 4,
       .fps = 24,
       .effect_rects_per_frame = std::vector<std::vector<NormRect>>{{{0.25, 0.125, 0.55, 0.5}}, {}, {{0, 0, 0, 0}}},
       .grid_block = 16,
       .start_frame = 1001});

  const std::vector<cv::Mat> want = {
      // The rectangle (32..71, 8..32) snapped to the grid: (32..80, 0..32).
      filled(128, 64, QUAD_KEEP,
             {{cv::Rect(32, 0, 48, 32), QUAD_AFFECTED}, {object, QUAD_OBJECT}, {cv::Rect(32, 16, 16, 16), QUAD_OVERLAP}}),
      // A frame without a rectangle in force, or with a hidden one, has no
      // affected region: the halo stands in only for a run without rectangles.
      filled(128, 64, QUAD_KEEP, {{object, QUAD_OBJECT}}),
      filled(128, 64, QUAD_KEEP, {{object, QUAD_OBJECT}}),
  };
  const std::vector<cv::Mat> got = decoded(target);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::vector<cv::Mat> channels;
    cv::split(got[i], channels);
    // A difference of 2 allows for rounding when the movie is decoded. The four levels lie at
    // least 63 apart, so one cannot pass for another.
    for (const cv::Mat& channel : channels) EXPECT_LE(cv::norm(channel, want[i], cv::NORM_INF), 2.0) << "frame " << i;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), stdfs::directory_iterator()), 1)
      << "no temporary file left";

  // No rectangles: the 4-pixel halo, snapped, covers the blocks (0..64, 0..64)
  // but for the four blocks inside the object, which no halo pixel reaches.
  const stdfs::path halo = tmp.path() / "input" / "halo.mp4";
  // The object covers pixels 16 to 47, so the halo reaches from 12 to 51 and touches the blocks
  // from 0 to 64 each way. The block size is the default, 16.
  build_quadmask_mp4_from_sam3_masks(masks, halo, {.mask_frames = std::vector<stdfs::path>{mask_frames[0]}, .dilate_px = 4});
  const std::vector<cv::Mat> halo_got = decoded(halo);
  ASSERT_EQ(halo_got.size(), 1u);
  cv::Mat grey;
  cv::cvtColor(halo_got[0], grey, cv::COLOR_BGR2GRAY);
  EXPECT_LE(cv::norm(grey, filled(128, 64, QUAD_KEEP, {{cv::Rect(0, 0, 64, 64), QUAD_AFFECTED}, {object, QUAD_OBJECT}}),
                     cv::NORM_INF),
            2.0);
}

TEST(VoidMaskMovies, QuadMaskFrameIsCroppedAndScaled) {
  const cv::Mat mask = filled(128, 64, 0, {{cv::Rect(32, 16, 16, 16), 255}});
  // The crop keeps x 32 to 96 and is halved. The object at (32, 16), 16 wide, moves to (0, 16) and
  // shrinks to 8 x 8 at (0, 8). The rectangle covers x 64 to 80 and y 0 to 8, becomes 8 x 4 at
  // (16, 0), and snaps to 8 x 8.
  QuadmaskOptions options{.crop_box = PixelBox{32, 0, 64, 64}, .target_size = Size{32, 32}, .grid_block = 8};
  EXPECT_EQ(cv::norm(detail::quadmask_frame(mask, std::vector<NormRect>{{0.5, 0.0, 0.625, 0.125}}, options),
                     filled(32, 32, QUAD_KEEP, {{cv::Rect(16, 0, 8, 8), QUAD_AFFECTED}, {cv::Rect(0, 8, 8, 8), QUAD_OBJECT}}),
                     cv::NORM_INF),
            0.0);
}

TEST(VoidMaskMovies, PlateMovieIsLosslessRgb) {
  fs::TempDir tmp;
  const stdfs::path plates = tmp.path() / "frames";
  stdfs::create_directories(plates);
  // Noise shows the slightest loss, since halved colour resolution or quantisation would change
  // its pixels. The fixed seed makes each run use the same pictures.
  cv::RNG rng(7);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) {
    cv::Mat frame(48, 64, CV_8UC3);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    frames.push_back(frame);
    cv::imwrite((plates / ("plate_00100" + std::to_string(i + 1) + ".png")).string(), frame);
  }
  const stdfs::path whole = tmp.path() / "plate.mp4";
  build_plate_mp4_from_frames(plates, whole, {.fps = 12});
  std::vector<cv::Mat> got = decoded(whole);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(got[i], frames[i], cv::NORM_INF), 0.0) << i;

  const stdfs::path crop = tmp.path() / "crop.mp4";
  // One named file replaces the folder's list, so the movie holds only the second picture,
  // frames[1].
  build_plate_mp4_from_frames(plates, crop,
                              {.fps = 12,
                               .frame_paths = std::vector<stdfs::path>{plates / "plate_001002.png"},
                               .crop_box = PixelBox{8, 4, 32, 16}});
  got = decoded(crop);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(cv::norm(got[0], frames[1](cv::Rect(8, 4, 32, 16)), cv::NORM_INF), 0.0);

  try {
    // 40 + 32 is 72, past the width of 64. The crop is refused before the first write, so FFmpeg
    // is not started.
    build_plate_mp4_from_frames(plates, tmp.path() / "bad.mp4", {.crop_box = PixelBox{40, 0, 32, 16}});
    FAIL() << "a crop past the frame was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("the crop (40, 0, 32, 16) leaves"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "bad.mp4"));
}

TEST(VoidMaskMovies, PlateMovieFromAMovieTakesTheRange) {
  fs::TempDir tmp;
  const stdfs::path plates = tmp.path() / "frames";
  stdfs::create_directories(plates);
  for (int i = 0; i < 6; ++i) {
    // The blue level, 40 per step, tells which frame is which after decoding.
    cv::imwrite((plates / ("p_" + std::to_string(1001 + i) + ".png")).string(),
                cv::Mat(32, 32, CV_8UC3, cv::Scalar(i * 40, 0, 0)));
  }
  build_plate_mp4_from_frames(plates, tmp.path() / "source.mp4", {});
  // The end is excluded: frames 2, 3 and 4 remain, with blue 80, 120 and 160.
  build_plate_mp4_from_video(tmp.path() / "source.mp4", tmp.path() / "plate.mp4", {.fps = 24, .frame_range = {{2, 5}}});
  const std::vector<cv::Mat> got = decoded(tmp.path() / "plate.mp4");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at<cv::Vec3b>(0, 0)[0], 80);
  EXPECT_EQ(got[2].at<cv::Vec3b>(0, 0)[0], 160);
}

TEST(VoidMaskMovies, PreviewPutsTheResultIntoThePlateAtTheCrop) {
  frame_sequence::enable_openexr();
  fs::TempDir tmp;
  const stdfs::path plates = tmp.path() / "plates";
  const stdfs::path results = tmp.path() / "frames";
  stdfs::create_directories(plates);
  stdfs::create_directories(results);
  // Plates begin one frame before the results, so matching the two folders by position alone would
  // pair the wrong files.
  for (int disk = 1001; disk <= 1004; ++disk) {
    cv::imwrite((plates / ("frame_00" + std::to_string(disk) + ".png")).string(),
                cv::Mat(48, 64, CV_8UC3, cv::Scalar(100, 100, 100)));
  }
  for (int disk = 1002; disk <= 1004; ++disk) {  // the run covers 1002..1004, at the sample's size
    // The values are blue 1.0, green 0.5 and red 0.0, which become 255, 128 and 0. The 16 x 8
    // picture must be stretched to the 32 x 16 crop.
    cv::imwrite((results / ("car_void_v001_00" + std::to_string(disk) + ".exr")).string(),
                cv::Mat(8, 16, CV_32FC3, cv::Scalar(1.0, 0.5, 0.0)));
  }
  const stdfs::path preview = tmp.path() / "preview";
  std::vector<std::pair<long long, long long>> progress;
  publish_preview(plates, results, preview,
                  {.crop_box = PixelBox{16, 8, 32, 16},
                   .first = 1002,
                   .last = 1004,
                   .start_frame = 1001,
                   .on_progress = [&](long long done, long long total) { progress.emplace_back(done, total); }});
  EXPECT_EQ(progress, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));
  const cv::Mat got = cv::imread((preview / "preview_001003.jpg").string());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.size(), cv::Size(64, 48));
  // Row 16, column 32 is the middle of the crop, and row 40, column 4 lies well outside it. The
  // margin of 6 allows for JPEG loss.
  const cv::Vec3b inside = got.at<cv::Vec3b>(16, 32);
  const cv::Vec3b outside = got.at<cv::Vec3b>(40, 4);
  EXPECT_NEAR(inside[0], 255, 6);
  EXPECT_NEAR(inside[1], 128, 6);
  EXPECT_NEAR(inside[2], 0, 6);
  EXPECT_NEAR(outside[1], 100, 6);
  // Frame 1001 has a plate but is not in the asked range.
  EXPECT_FALSE(stdfs::exists(preview / "preview_001001.jpg"));

  int asked = 0;
  const stdfs::path stopped = tmp.path() / "stopped";
  // The callback says stop when asked the second time, so exactly one preview is written.
  publish_preview(plates, results, stopped,
                  {.first = 1002, .last = 1004, .start_frame = 1001, .should_cancel = [&] { return ++asked > 1; }});
  EXPECT_EQ(std::distance(stdfs::directory_iterator(stopped), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace twk::app::void_mask_utils
