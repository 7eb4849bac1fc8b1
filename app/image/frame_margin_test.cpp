/*
 * Holds the margin code to small pictures and sizes worked out by hand. The first tests cover
 * pixels: what pad repeats, what it refuses, and that cut and point_in agree with it. The later
 * ones cover numbers: which sides of a window get a margin, when a model's grid fits, and how a
 * margin scales down to a coarser grid.
 */
#include "app/image/frame_margin.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/errors.hpp"

namespace twk::app::frame_margin {
namespace {

// Equal size, type and pixels.
bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on pictures that differ in them.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Pad, PutsThePictureInsideTheMarginAndRepeatsItsEdges) {
  const cv::Mat grey = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  const Margin margin{.left = 1, .top = 2, .right = 0, .bottom = 1};
  const cv::Mat padded = pad(grey, margin);
  // Two rows on top and one below turn 2 rows into 5, and one column at the left turns 3 columns
  // into 4. The first picture row therefore appears three times and the last one twice.
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(5, 4) << 1, 1, 2, 3,  //
                            1, 1, 2, 3,                                   //
                            1, 1, 2, 3,                                   //
                            4, 4, 5, 6,                                   //
                            4, 4, 5, 6);
  EXPECT_TRUE(same(padded, expected)) << padded;

  cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  rgb.at<cv::Vec3b>(1, 1) = {200, 100, 50};
  const cv::Mat padded_rgb = pad(rgb, {.left = 0, .top = 0, .right = 2, .bottom = 1});
  ASSERT_EQ(padded_rgb.size(), cv::Size(4, 3));
  EXPECT_TRUE(same(padded_rgb(cv::Rect(0, 0, 2, 2)), rgb));
  // The corner beyond both edges takes the nearest pixel, (1, 1); to the right of row 0 that is
  // (0, 1).
  EXPECT_EQ(padded_rgb.at<cv::Vec3b>(2, 3), (cv::Vec3b{200, 100, 50}));
  EXPECT_EQ(padded_rgb.at<cv::Vec3b>(0, 3), (cv::Vec3b{10, 20, 30}));

  // A piece cut from a bigger picture repeats its own edges, not its surroundings.
  cv::Mat big(5, 5, CV_8UC1);
  // The values run from 0 to 240, all different and within 8 bits, so a pixel taken from around
  // the piece would show.
  for (int i = 0; i < 25; ++i) big.at<std::uint8_t>(i / 5, i % 5) = static_cast<std::uint8_t>(i * 10);
  const cv::Mat piece = big(cv::Rect(1, 1, 3, 3));
  // The clone has no surroundings left to read, so equal results show that the view's were
  // ignored.
  EXPECT_TRUE(same(pad(piece, margin), pad(piece.clone(), margin)));

  const cv::Mat copy = pad(grey, NO_MARGIN);
  EXPECT_TRUE(same(copy, grey));
  EXPECT_NE(copy.data, grey.data);
}

TEST(Pad, AFloatMaskRepeatsItsEdgesToo) {
  const cv::Mat mask = (cv::Mat_<float>(1, 2) << 0.25f, 1.0f);
  const cv::Mat padded = pad(mask, {.left = 1, .right = 2});
  EXPECT_TRUE(same(padded, (cv::Mat_<float>(1, 5) << 0.25f, 0.25f, 1.0f, 1.0f, 1.0f))) << padded;
  EXPECT_TRUE(same(cut(padded, {.left = 1, .right = 2}), mask));
}

TEST(Pad, RefusesWhatIsNoEightBitPictureAndNegativeSides) {
  // Each picture breaks one rule: no pixels, 16 bits, four channels, and floats with three
  // channels where only one is taken.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(0)), cv::Mat(2, 2, CV_8UC4, cv::Scalar(0)),
                             cv::Mat(2, 2, CV_32FC3, cv::Scalar(0))}) {
    EXPECT_THROW(pad(bad, {.left = 1}), ValueError);
  }
  // The picture itself is acceptable here, so only the negative side can cause the error.
  EXPECT_THROW(pad(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), {.top = -1}), ValueError);
}

TEST(Cut, UndoesPadAndPointsLandOnThePixelPadMoved) {
  const Margin margin{.left = 3, .top = 1, .right = 2, .bottom = 4};
  EXPECT_EQ(margin.padded_size(10, 6), (std::pair<int, int>{15, 11}));
  EXPECT_EQ(NO_MARGIN.padded_size(10, 6), (std::pair<int, int>{10, 6}));
  cv::Mat rgb(6, 10, CV_8UC3);
  cv::randu(rgb, 0, 255);
  const cv::Mat padded = pad(rgb, margin);
  EXPECT_TRUE(same(cut(padded, margin), rgb));
  EXPECT_TRUE(same(cut(rgb, NO_MARGIN), rgb));
  // The margin's 3 + 2 columns use up the whole width of 5.
  EXPECT_THROW(cut(cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)), margin), ValueError);

  // The centre of pixel (4, 2) of the plate is the centre of pixel (7, 3) padded.
  const auto [u, v] = point_in(4.5 / 10, 2.5 / 6, {10, 6}, margin);
  EXPECT_DOUBLE_EQ(u * 15, 7.5);
  EXPECT_DOUBLE_EQ(v * 11, 3.5);
  EXPECT_EQ(point_in(0.25, 0.75, {10, 6}, NO_MARGIN), (std::pair<double, double>{0.25, 0.75}));
}

}  // namespace
}  // namespace twk::app::frame_margin

namespace twk::app::frame_margin {
namespace {

TEST(ForWindow, OnlyTheSidesOnThePlateEdgeGetAShareOfTheWindow) {
  struct Case {
    std::optional<std::array<long long, 4>> window;
    bool on;
    Margin expected;
  };
  // The share is taken from the window, not the plate: 160x80 gives 10 and 5, while 220x120 gives
  // 13.75 and 7.5, which round to 14 and 8. A window clear of the edges still records its 90x90
  // size.
  const std::pair<int, int> plate{320, 160};
  for (const Case& c : std::vector<Case>{
           {std::array<long long, 4>{0, 0, 160, 80}, true, {10, 5, 0, 0, 160, 80}},
           {std::array<long long, 4>{100, 40, 320, 160}, true, {0, 0, 14, 8, 220, 120}},
           {std::array<long long, 4>{10, 10, 100, 100}, true, {0, 0, 0, 0, 90, 90}},
           {std::nullopt, true, {20, 10, 20, 10, 320, 160}},
           {std::array<long long, 4>{0, 0, 160, 80}, false, NO_MARGIN},
       }) {
    EXPECT_EQ(for_window(c.window, plate, c.on), c.expected);
  }
  EXPECT_EQ(for_frame(320, 160), for_window(std::nullopt, plate));
  EXPECT_FALSE(for_window(std::array<long long, 4>{10, 10, 100, 100}, plate));
}

TEST(ModelGrid, FitsOnlyTheMarginsGridAndTheSettingReadsAsASwitch) {
  // 1008 / 14 is 72 tokens a side, 1024 / 16 only 64; a stride of 0 must be refused without
  // dividing.
  EXPECT_TRUE(fits_model(1008, 14));
  EXPECT_FALSE(fits_model(1024, 16));
  EXPECT_FALSE(fits_model(1008, 0));
  for (const Json& off : {Json(nullptr), Json(false), Json(0), Json(""), Json(" Off "), Json("no")}) {
    EXPECT_FALSE(normalize(off)) << off;
  }
  for (const Json& on : {Json(true), Json(1), Json("on")}) EXPECT_TRUE(normalize(on)) << on;
}

TEST(GridCut, ScalesTheMarginFromFramePixelsToTheGrid) {
  // A 100x50 frame padded by (10, 0, 10, 5) is 120x55; on a 24x11 grid the
  // margin is (2, 0, 2, 1) cells.
  const Margin margin{.left = 10, .top = 0, .right = 10, .bottom = 5, .frame_width = 100, .frame_height = 50};
  cv::Mat grid(11, 24, CV_32F, cv::Scalar(0));
  // Ones fill just the cells the frame covers, so a cut misplaced by one cell would bring in
  // zeros; 20 x 10 = 200 ones must remain.
  grid(cv::Rect(2, 0, 20, 10)).setTo(1);
  const cv::Mat cut_grid = grid_cut(grid, margin);
  EXPECT_EQ(cut_grid.size(), cv::Size(20, 10));
  EXPECT_EQ(cv::countNonZero(cut_grid), 200);
  EXPECT_EQ(grid_cut(grid, NO_MARGIN).size(), grid.size());
}

}  // namespace
}  // namespace twk::app::frame_margin
