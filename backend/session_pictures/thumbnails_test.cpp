/*
 * Checks the layer card thumbnails in two stages. The first feeds gradients to _fit_thumb, whose
 * colours tell which source pixel reached each canvas pixel, and so pins the zoom, the centred
 * cut, the paste position and the rounding. The second runs generate_thumbnails on flat plates
 * with a rectangular mask and checks the window, alpha, silhouette colour and the cases that give
 * no thumbnail. Log capture separates the quiet cases, where there is nothing to show, from
 * failures, which leave a debug line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "backend/session_pictures/session_pictures.hpp"
#include "core/log.hpp"

namespace twk::session_pictures {
namespace {

using detail::_fit_thumb;

// A picture whose red rises left to right and green top to bottom, opaque
// blue everywhere: where a canvas pixel came from can be read off it.
cv::Mat gradient(int w, int h) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A picture one pixel wide or high gets 0 there, which avoids dividing by zero.
      img.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(w > 1 ? x * 255.0 / (w - 1) : 0),
                                 cv::saturate_cast<uchar>(h > 1 ? y * 255.0 / (h - 1) : 0), 255};
    }
  }
  return img;
}

// The gradient value a canvas pixel shows, given the zoom and the cut.
double expected_value(int canvas_pos, int paste, int cut, double ratio, int source_len) {
  const double scaled = canvas_pos - paste + cut;
  // Undoes the resize, which maps pixel centres, hence the halves. For the 300x60 case, canvas
  // column 0 with cut 39 and ratio 0.52 comes from 39.5 / 0.52 - 0.5, about 75.5, which is a red
  // of about 64.
  const double source = std::clamp((scaled + 0.5) / ratio - 0.5, 0.0, source_len - 1.0);
  return source * 255.0 / (source_len - 1);
}

// One picture size with the zoom, cut and position expected on the 78x54 canvas.
struct FitCase {
  int w, h;
  double ratio;
  cv::Point cut;    // left, top of the cut in the zoomed picture
  cv::Rect pasted;  // where the cut piece lands on the canvas
};

TEST(FitThumb, ZoomCutAndPasteOnTheCardCanvas) {
  // The cases cover a cut in height, a tall and a wide picture held back by the zoom cap, an exact
  // fit and an enlargement. For 10x200 the cap of 0.54 gives 5x108: 27 rows are cut from the top
  // and the 5 columns start at (78 - 5) / 2 = 36.
  const std::vector<FitCase> cases = {
      {100, 100, 0.78, {0, 12}, {0, 0, 78, 54}}, {10, 200, 0.54, {0, 27}, {36, 0, 5, 54}},
      {300, 60, 0.52, {39, 0}, {0, 11, 78, 31}}, {156, 108, 0.5, {0, 0}, {0, 0, 78, 54}},
      {20, 20, 3.9, {0, 12}, {0, 0, 78, 54}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    for (std::string_view mode : {"RGB", "RGBA"}) {
      const cv::Mat canvas = _fit_thumb(gradient(c.w, c.h), {78, 54}, mode);
      ASSERT_EQ(canvas.size(), cv::Size(78, 54));
      ASSERT_EQ(canvas.channels(), mode == "RGBA" ? 4 : 3);
      cv::Mat blue;
      // Blue is channel 2 in RGB order. It is 255 all over the source and 0 on the blank canvas,
      // so its nonzero pixels are the pasted piece.
      cv::extractChannel(canvas, blue, 2);
      EXPECT_EQ(cv::boundingRect(blue), c.pasted);
      // The bounding box alone would miss holes inside the piece; the count shows that it is
      // filled.
      EXPECT_EQ(cv::countNonZero(blue), c.pasted.area());
    }
    const cv::Mat canvas = _fit_thumb(gradient(c.w, c.h), {78, 54}, "RGB");
    // The cut keeps the centre: the first and last kept rows or columns come
    // from where the zoom and the cut put them.
    const cv::Rect& p = c.pasted;
    // Only an axis that is really cut is sampled, at its two outermost kept positions, where a
    // shifted cut would show. The margin of 6 levels leaves room for the interpolation.
    if (c.cut.x > 0) {
      for (int x : {p.x, p.x + p.width - 1}) {
        const int y = p.y + p.height / 2;
        EXPECT_NEAR(canvas.at<cv::Vec3b>(y, x)[0], expected_value(x, p.x, c.cut.x, c.ratio, c.w), 6)
            << "column " << x;
      }
    }
    if (c.cut.y > 0) {
      for (int y : {p.y, p.y + p.height - 1}) {
        const int x = p.x + p.width / 2;
        EXPECT_NEAR(canvas.at<cv::Vec3b>(y, x)[1], expected_value(y, p.y, c.cut.y, c.ratio, c.h), 6)
            << "row " << y;
      }
    }
  }
}

TEST(FitThumb, EmptyPictureGivesTheBlankCanvas) {
  const cv::Mat rgba = _fit_thumb(cv::Mat(), {78, 54}, "RGBA");
  EXPECT_EQ(rgba.type(), CV_8UC4);
  EXPECT_EQ(rgba.size(), cv::Size(78, 54));
  // countNonZero takes a single channel, so the channels are laid side by side first.
  EXPECT_EQ(cv::countNonZero(rgba.reshape(1)), 0);
  // Zero width with ten rows: one missing dimension is enough to get the blank canvas.
  const cv::Mat rgb = _fit_thumb(cv::Mat(10, 0, CV_8UC3), {78, 54}, "RGB");
  EXPECT_EQ(rgb.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(rgb.reshape(1)), 0);
}

TEST(FitThumb, ScaledSizeRoundsHalvesToEven) {
  // 5x4 onto 3x1 scales to 2.5 x 2: two columns, the third blank.
  cv::Mat two;
  cv::extractChannel(_fit_thumb(gradient(5, 4), {3, 1}, "RGB"), two, 2);
  // Rounding halves up would give three columns and leave no blank one.
  EXPECT_EQ(cv::boundingRect(two), cv::Rect(0, 0, 2, 1));
  // 7x4 onto 5x1 scales to 3.5 x 2: four columns from the left.
  cv::Mat four;
  cv::extractChannel(_fit_thumb(gradient(7, 4), {5, 1}, "RGB"), four, 2);
  EXPECT_EQ(cv::boundingRect(four), cv::Rect(0, 0, 4, 1));
}

// ---------------------------------------------------------------- generate

struct Plate {
  cv::Mat frame;
  cv::Mat mask;
};

// The plate has one flat colour, so a crop pixel is easy to predict; `value` sets the mask level
// inside the box.
Plate plate(int w, int h, cv::Rect box, uchar value = 255) {
  Plate p{cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)), cv::Mat::zeros(h, w, CV_8U)};
  p.mask(box).setTo(value);
  return p;
}

Layer rotor(std::string colour = "#FF6B6B") { return Layer(7, "Rotor", std::move(colour), "uid"); }

TEST(Thumbnails, NothingToShowGivesNoneSilently) {
  log::Capture capture;
  const Plate block = plate(80, 60, {10, 10, 20, 20});
  // 127 is the highest level that still counts as background, because the threshold is strictly
  // above it.
  const Plate dim = plate(80, 60, {10, 10, 20, 20}, 127);
  // The speck and the two-pixel stroke are bright enough but vanish in the 3x3 opening.
  const Plate speck = plate(80, 60, {10, 10, 1, 1});
  const Plate stroke = plate(80, 60, {10, 10, 40, 2});
  EXPECT_FALSE(generate_thumbnails(rotor(), cv::Mat(), block.mask));
  EXPECT_FALSE(generate_thumbnails(rotor(), block.frame, cv::Mat()));
  EXPECT_FALSE(generate_thumbnails(rotor(), block.frame, cv::Mat::zeros(60, 80, CV_8U)));
  EXPECT_FALSE(generate_thumbnails(rotor(), dim.frame, dim.mask));
  EXPECT_FALSE(generate_thumbnails(rotor(), speck.frame, speck.mask));
  EXPECT_FALSE(generate_thumbnails(rotor(), stroke.frame, stroke.mask));
  // Having nothing to show is an ordinary outcome and must leave no log line.
  EXPECT_TRUE(capture.lines().empty());
  // A 3x3 block is the smallest that survives the opening, and it still fills cards of the full
  // size.
  const Plate three = plate(80, 60, {10, 10, 3, 3});
  const auto thumbs = generate_thumbnails(rotor(), three.frame, three.mask);
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(thumbs->crop.size(), cv::Size(78, 54));
  EXPECT_EQ(thumbs->crop.type(), CV_8UC4);
  EXPECT_EQ(thumbs->mask.size(), cv::Size(78, 54));
  EXPECT_EQ(thumbs->mask.type(), CV_8UC3);
}

// With the canvas the size of the padded window, the zoom is 1 and the
// thumbnails are the window itself.
TEST(Thumbnails, WindowIsTheBoxPaddedByATenthAtLeastFour) {
  struct Case {
    std::string name;
    cv::Size plate;
    cv::Rect box;
    cv::Rect window;
  };
  const std::vector<Case> cases = {
      {"30 wide pads 4", {200, 150}, {50, 40, 30, 20}, {46, 36, 38, 28}},
      {"200 wide pads 20", {400, 300}, {100, 100, 200, 50}, {80, 80, 240, 90}},
      {"corner pads inwards only", {200, 150}, {0, 0, 30, 20}, {0, 0, 34, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plate p = plate(c.plate.width, c.plate.height, c.box);
    const cv::Point faint(c.box.x + c.box.width, c.box.y);  // just outside the box
    // At 100 this pixel is below the threshold: it must neither widen the box nor be painted in
    // the silhouette, yet it must keep its value in the crop's alpha. The padding of at least 4
    // puts it inside the window.
    p.mask.at<uchar>(faint) = 100;
    const auto thumbs = generate_thumbnails(rotor(), p.frame, p.mask, c.window.size());
    ASSERT_TRUE(thumbs);
    cv::Mat alpha;
    cv::extractChannel(thumbs->crop, alpha, 3);
    // The alpha is the given mask itself, neither thresholded nor opened.
    EXPECT_EQ(cv::norm(alpha, p.mask(c.window), cv::NORM_INF), 0.0);
    const cv::Point inside = c.box.tl() - c.window.tl();
    EXPECT_EQ(thumbs->crop.at<cv::Vec4b>(inside), cv::Vec4b(10, 20, 30, 255));
    EXPECT_EQ(thumbs->mask.at<cv::Vec3b>(inside), cv::Vec3b(255, 107, 107));
    EXPECT_EQ(alpha.at<uchar>(faint - c.window.tl()), 100);
    EXPECT_EQ(thumbs->mask.at<cv::Vec3b>(faint - c.window.tl()), cv::Vec3b(0, 0, 0));
  }
}

TEST(Thumbnails, ColourWithoutHashPaintsAlike) {
  const Plate p = plate(80, 60, {20, 20, 10, 10});
  // The 10-pixel box plus 4 on each side is 18, so the zoom is 1 and pixel (9, 9) is plate pixel
  // (25, 25), inside the box.
  const auto thumbs = generate_thumbnails(rotor("FF6B6B"), p.frame, p.mask, {18, 18});
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(thumbs->mask.at<cv::Vec3b>(9, 9), cv::Vec3b(255, 107, 107));
}

TEST(Thumbnails, FailuresAreLoggedAndGiveNone) {
  log::Capture capture;
  const Plate p = plate(80, 60, {20, 20, 10, 10});
  // Three digits are too few for a colour, so this fails only once a foreground has been found.
  EXPECT_FALSE(generate_thumbnails(rotor("#FFF"), p.frame, p.mask));
  // A one-channel plate is refused by the check on the frame's type.
  cv::Mat grey(60, 80, CV_8U, cv::Scalar(5));
  EXPECT_FALSE(generate_thumbnails(rotor(), grey, p.mask));
  const std::vector<std::string> lines = capture.messages("DEBUG");
  // One line for each failure, naming the layer so that the log tells which card has no picture.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, testing::StartsWith("Thumbnail generation failed for layer Rotor: "));
  }
}

}  // namespace
}  // namespace twk::session_pictures
