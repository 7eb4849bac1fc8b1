#include "app/image/crop_window.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::crop_window {
namespace {

TEST(CropWindow, CornersAreInclusive) {
  const CropWindow whole{0, 0, 1919, 1079};
  EXPECT_EQ(whole.width(), 1920);
  EXPECT_EQ(whole.height(), 1080);
  cv::Mat plate(4, 6, CV_8UC1);
  for (int i = 0; i < 24; ++i) plate.data[i] = static_cast<unsigned char>(i);
  const CropWindow w{1, 2, 3, 3};
  const cv::Mat cut = crop(w, plate);
  ASSERT_EQ(cut.size(), cv::Size(3, 2));
  EXPECT_EQ(cut.at<unsigned char>(0, 0), 13);
  EXPECT_EQ(cut.at<unsigned char>(1, 2), 21);
  const cv::Mat back = paste(w, cut, 4, 6);
  EXPECT_EQ(cv::countNonZero(back != 0), 6);
  EXPECT_EQ(back.at<unsigned char>(3, 3), 21);
  EXPECT_THROW(crop(CropWindow{4, 0, 6, 1}, plate), ValueError);  // past the right edge
  EXPECT_THROW(paste(w, plate, 4, 6), ValueError);                  // not window-sized
}

// A letterbox cut is the box scaled into the middle of the model input; its
// paste brings that part back to the box's place at the box's size.
TEST(CropWindow, LetterboxScalesTheBoxIntoTheInputAndBack) {
  cv::Mat plate = cv::Mat::zeros(40, 60, CV_8UC1);
  plate(cv::Rect(10, 5, 20, 10)) = 200;  // the box's left half
  const LetterboxCropWindow w{{10, 5, 49, 14}, 100, 40, 2.0};  // 40x10 box, scaled to 80x20
  const cv::Mat cut = crop(w, plate);
  ASSERT_EQ(cut.size(), cv::Size(100, 40));
  EXPECT_EQ(cv::countNonZero(cut(cv::Rect(0, 0, 100, 10))), 0);  // the margins stay zero
  EXPECT_EQ(cv::countNonZero(cut(cv::Rect(0, 30, 100, 10))), 0);
  EXPECT_EQ(cut.at<unsigned char>(20, 20), 200);
  EXPECT_EQ(cut.at<unsigned char>(20, 80), 0);
  const cv::Mat back = paste(w, cut, 40, 60);
  cv::Mat diff;
  cv::absdiff(back, plate, diff);
  EXPECT_LE(cv::countNonZero(diff > 1), 10);  // at most the seam column resamples
  EXPECT_THROW(paste(w, cv::Mat::zeros(10, 40, CV_8UC1), 40, 60), ValueError);  // the box's size, not the input's
}

TEST(CropWindow, JsonFormRoundTrips) {
  const std::vector<Window> windows{
      CropWindow{0, 0, 1919, 1079},
      LetterboxCropWindow{{90, 196, 409, 403}, 640, 416, 2.0},
      LetterboxCropWindow{{1600, 872, 1919, 1079}, 640, 416, 1.75},
  };
  for (const Window& w : windows) {
    const Json item = json::parse(json::dumps(window_to_json(w)));
    EXPECT_EQ(window_from_json(item), w) << json::dumps(item);
  }
  EXPECT_EQ(window_to_json(windows[1]),
            json::parse(R"({"x0": 90, "y0": 196, "x1": 409, "y1": 403, "width": 640, "height": 416, "scale": 2.0})"));
  EXPECT_EQ(window_from_json(nullptr), std::nullopt);
  // Without a scale, the fit of the box into the input.
  const auto fitted = window_from_json(json::parse(R"({"x0": 0, "y0": 0, "x1": 99, "y1": 49, "width": 300, "height": 100})"));
  EXPECT_DOUBLE_EQ(std::get<LetterboxCropWindow>(*fitted).scale, 2.0);
}

TEST(CropWindow, MalformedJsonIsRefusedNamingTheKey) {
  struct Case {
    const char* text;
    const char* names;
  };
  for (const Case& c : std::vector<Case>{{R"({"x0": 0, "y0": 0, "x1": 9})", "'y1'"},
                                         {R"({"x0": 0, "y0": 0, "x1": 9, "y1": 1.5})", "'y1'"},
                                         {R"({"x0": 5, "y0": 0, "x1": 4, "y1": 9})", "(5, 0, 4, 9)"},
                                         {R"({"x0": 0, "y0": 0, "x1": 4, "y1": 9, "width": 8})", "'height'"},
                                         {R"({"x0": 0, "y0": 0, "x1": 4, "y1": 9, "width": 0, "height": 8})", "'width'"},
                                         {R"([0, 0, 4, 9])", "list"}}) {
    try {
      window_from_json(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST(CropWindow, BoxesOfMasks) {
  cv::Mat mask = cv::Mat::zeros(10, 20, CV_8UC1);
  mask(cv::Rect(3, 2, 5, 4)) = 255;
  const auto boxes = boxes_from_masks({mask, cv::Mat::zeros(10, 20, CV_8UC1), cv::Mat()});
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], (Box{3, 2, 7, 5}));
  EXPECT_EQ(boxes[1], std::nullopt);
  EXPECT_EQ(boxes[2], std::nullopt);

  // Any depth, any channel, and a view into a larger picture.
  cv::Mat wide = cv::Mat::zeros(10, 20, CV_16UC1);
  wide.at<std::uint16_t>(9, 19) = 1;
  EXPECT_EQ(mask_bbox(wide), (Box{19, 9, 19, 9}));
  cv::Mat colour = cv::Mat::zeros(10, 20, CV_8UC3);
  colour.at<cv::Vec3b>(1, 4) = {0, 0, 7};
  colour.at<cv::Vec3b>(6, 2) = {3, 0, 0};
  EXPECT_EQ(mask_bbox(colour), (Box{2, 1, 4, 6}));
  cv::Mat floats = cv::Mat::zeros(10, 20, CV_32FC1);
  floats.at<float>(0, 0) = -0.5F;
  EXPECT_EQ(mask_bbox(floats), (Box{0, 0, 0, 0}));
  EXPECT_EQ(mask_bbox(mask(cv::Rect(5, 3, 10, 5))), (Box{0, 0, 2, 2}));
  EXPECT_FALSE(mask_has_foreground(cv::Mat::zeros(10, 20, CV_16UC1)));
  EXPECT_TRUE(mask_has_foreground(colour));
}

TEST(CropWindow, IsolatedGrowthIsASpikeAboveBothNeighbours) {
  struct Case {
    std::map<long long, double> sides;
    std::set<long long> spikes;
  };
  for (const Case& c : std::vector<Case>{
           {{{0, 100}, {1, 400}, {2, 110}}, {1}},
           {{{0, 100}, {1, 140}, {2, 110}}, {}},            // growth within the factor
           {{{0, 100}, {1, 400}, {2, 420}}, {}},            // a lasting growth, not a spike
           {{{0, 400}, {1, 100}, {2, 100}}, {0}},           // the first frame has one neighbour
           {{{5, 100}, {9, 100}, {12, 100}, {20, 300}}, {20}},
           {{{0, 100}, {1, 400}}, {}},                      // too few to tell
       }) {
    EXPECT_EQ(isolated_growth_frames(c.sides), c.spikes);
  }
}

}  // namespace
}  // namespace twk::app::crop_window
