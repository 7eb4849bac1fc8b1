// Pins on pictures with a known answer, through both ways in: the image
// head's decode (pins in pixels) and a video session's prompt (pins as
// fractions of the frame).

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <iostream>
#include <map>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"
#include "models/scene_library/presets.hpp"

namespace twk::models::sam3 {
namespace {

struct Pinned {
  std::vector<cv::Point2d> plus;
  std::vector<cv::Point2d> minus;
};

// The image head's mask for the pins on an 8-bit BGR picture: the candidate
// that keeps the pieces holding a plus pin.
cv::Mat head_mask(const cv::Mat& bgr, const Pinned& pins, const std::optional<Box>& box = std::nullopt) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  auto model = std::make_shared<Sam3ImageModel>(Config{});
  const auto head = interactive_head_module().attach(*model, "unused.safetensors");
  Sam3Processor processor(model);
  head->arm();
  processor.set_image(at::from_blob(rgb.data, {rgb.rows, rgb.cols, 3}, at::kByte).clone());
  std::vector<Pin> points;
  std::vector<int> labels;
  for (const cv::Point2d& p : pins.plus) points.push_back({p.x, p.y}), labels.push_back(1);
  for (const cv::Point2d& p : pins.minus) points.push_back({p.x, p.y}), labels.push_back(0);
  const auto decoded =
      head->decode(head->take_features(), {bgr.cols, bgr.rows}, points, labels, box, std::nullopt);
  return classical::as_mat(decoded.masks.front()) * 255;
}

// A video session's mask on its one frame for the same pins.
cv::Mat session_mask(const cv::Mat& bgr, const Pinned& pins) {
  const fs::TempDir clip("twk-sam3-pins-");
  cv::imwrite((clip.path() / "000000.png").string(), bgr);
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  const Json session =
      predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}}).data["session_id"];
  Json points = Json::array(), labels = Json::array();
  for (const cv::Point2d& p : pins.plus) points.push_back({p.x / bgr.cols, p.y / bgr.rows}), labels.push_back(1);
  for (const cv::Point2d& p : pins.minus) points.push_back({p.x / bgr.cols, p.y / bgr.rows}), labels.push_back(0);
  const auto answer = predictor->handle_request({{"type", "add_prompt"}, {"session_id", session}, {"frame_index", 0},
                                                 {"points", points}, {"point_labels", labels}, {"obj_id", 1}});
  cv::Mat mask = classical::as_mat(answer.outputs->out_binary_masks[0]) * 255;
  cv::resize(mask, mask, bgr.size(), 0, 0, cv::INTER_NEAREST);
  return mask;
}

// The share of the 9x9 neighbourhood round `p` that the mask holds.
double held_round(const cv::Mat& mask, cv::Point2d p) {
  const cv::Rect near = cv::Rect(static_cast<int>(p.x) - 4, static_cast<int>(p.y) - 4, 9, 9) &
                        cv::Rect(0, 0, mask.cols, mask.rows);
  return cv::countNonZero(mask(near)) / static_cast<double>(near.area());
}

// A head and shoulders whose hair and suit share the colours of the cat's fur
// behind them, pinned once on each part: each pin brings its part, where a
// pin's disc alone left the suit and hair to the fur (IoU 0.08), and a
// backdrop model learnt from all that the last cut left out kept the badge
// and the shaded side out (0.75).
TEST(Pins, EveryPartOfALibraryBustIsTakenWherePinnedAndTheMinusPinsKeepOut) {
  const scene_library::Scene scene(scene_library::segmentation_scene("bust_over_cat", {{640, 480}, 1, 1}));
  const scene_library::Frame frame = scene.frame(0);
  const scene_library::Prompt prompt = scene.prompt();
  const Pinned pins{prompt.plus, prompt.minus};
  const cv::Mat truth = frame.visible[0];
  const cv::Mat from_head = head_mask(frame.image, pins), from_session = session_mask(frame.image, pins);
  EXPECT_GE(classical::iou(from_head, from_session), 0.95) << "the two ways in disagree";
  for (const cv::Mat& mask : {from_head, from_session}) {
    for (const cv::Point2d& p : pins.plus) EXPECT_GE(held_round(mask, p), 0.8) << p;
    for (const cv::Point2d& p : pins.minus) EXPECT_LE(held_round(mask, p), 0.1) << p;
    EXPECT_GE(classical::iou(mask, truth), 0.85);
  }
}

// A drawn bust whose dark hair lies within 1.5 grain deviations of the wall
// behind it, all under the same grain: one pin on the hair among three on
// skin and dress must still bring the hair.
struct DrawnBust {
  cv::Mat image;
  cv::Mat truth;  // the whole figure
  cv::Mat hair;   // the hair that shows
  Pinned pins;
};

DrawnBust drawn_bust(const cv::Size& size) {
  constexpr double GRAIN = 12;
  const double unit = size.height / 480.0;
  const cv::Scalar wall(90, 100, 110), hair(90 - 1.5 * GRAIN, 100 - 1.5 * GRAIN, 110 - 1.5 * GRAIN);
  const cv::Point head(size.width / 2, static_cast<int>(170 * unit));
  DrawnBust bust;
  bust.image = cv::Mat(size, CV_8UC3, wall);
  cv::Mat parts = cv::Mat::zeros(size, CV_8UC1);  // 1 hair, 2 face, 3 neck, 4 dress
  const auto draw = [&](auto shape, uchar part, const cv::Scalar& colour) {
    cv::Mat where = cv::Mat::zeros(size, CV_8UC1);
    shape(where);
    parts.setTo(part, where);
    bust.image.setTo(colour, where);
  };
  const auto scaled = [&](double a, double b) { return cv::Size(static_cast<int>(a * unit), static_cast<int>(b * unit)); };
  draw([&](cv::Mat& m) { cv::ellipse(m, head - cv::Point(0, static_cast<int>(20 * unit)), scaled(95, 90), 0, 0, 360, 255, -1); },
       1, hair);
  draw([&](cv::Mat& m) { cv::rectangle(m, cv::Rect(head + cv::Point(static_cast<int>(-22 * unit), static_cast<int>(60 * unit)), scaled(44, 70)), 255, -1); },
       3, cv::Scalar(110, 140, 190));
  draw([&](cv::Mat& m) { cv::ellipse(m, head + cv::Point(0, static_cast<int>(10 * unit)), scaled(60, 75), 0, 0, 360, 255, -1); },
       2, cv::Scalar(130, 165, 215));
  const int shoulders = static_cast<int>(290 * unit);
  draw([&](cv::Mat& m) {
    const std::vector<cv::Point> dress = {{size.width / 2 - static_cast<int>(110 * unit), shoulders},
                                          {size.width / 2 + static_cast<int>(110 * unit), shoulders},
                                          {size.width / 2 + static_cast<int>(170 * unit), size.height},
                                          {size.width / 2 - static_cast<int>(170 * unit), size.height}};
    cv::fillConvexPoly(m, dress, 255);
  }, 4, cv::Scalar(140, 50, 120));
  cv::Mat grain(size, CV_16SC3);
  cv::RNG rng(67);
  rng.fill(grain, cv::RNG::NORMAL, 0, GRAIN);
  cv::Mat noisy;
  bust.image.convertTo(noisy, CV_16SC3);
  noisy += grain;
  noisy.convertTo(bust.image, CV_8UC3);
  bust.truth = (parts > 0) * 255;
  bust.hair = (parts == 1) * 255;
  const auto at = [&](double x, double y) { return cv::Point2d(size.width / 2 + x * unit, y * unit); };
  bust.pins.plus = {at(0, 70), at(0, 185), at(0, 260), at(-40, 390)};
  bust.pins.minus = {at(-250, 60), at(250, 60), at(-250, 400), at(250, 400)};
  return bust;
}

TEST(Pins, OnePinOnDarkHairAmongSkinPinsBringsTheHairTheWallLooksLike) {
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    SCOPED_TRACE(size);
    const DrawnBust bust = drawn_bust(size);
    const cv::Mat mask = head_mask(bust.image, bust.pins);
    EXPECT_GE(cv::countNonZero(mask & bust.hair) / static_cast<double>(cv::countNonZero(bust.hair)), 0.9);
    EXPECT_GE(classical::iou(mask, bust.truth), 0.85);
  }
}

// A rectangle alone round a figure whose colours the backdrop shares: the
// figure inside it, not the rectangle's commonest colour.
TEST(Pins, ARectangleRoundAFigureGivesTheFigure) {
  const cv::Size size(640, 480);
  const DrawnBust drawn = drawn_bust(size);
  const scene_library::Scene scene(scene_library::segmentation_scene("bust_over_cat", {size, 1, 1}));
  const scene_library::Frame library = scene.frame(0);
  const struct {
    const char* name;
    cv::Mat image, truth;
    double least;
  } cases[] = {{"drawn", drawn.image, drawn.truth, 0.95}, {"library", library.image, library.visible[0], 0.75}};
  for (const auto& c : cases) {
    const cv::Rect r = cv::boundingRect(c.truth);
    const Box box{double(r.x), double(r.y), double(r.br().x), double(r.br().y)};
    EXPECT_GE(classical::iou(head_mask(c.image, {}, box), c.truth), c.least) << c.name;
  }
}

// Each library scene's target pinned with the scene's own pins (plus pins on
// his head, coat and legs, minus pins at the corners of his box grown by a
// quarter) on the first frame, through a video session: a figure 33-43 px
// wide beside a motorbike whose engine and floor share his colours. The cut
// stays on him and within the minus pins either side of him, every pin on its
// side, where it took a blob of the engine and the floor 160-310 px wide round
// him (IoU 0.12-0.32 on all but the pan). The floors hold what is reached;
// where he strides out (walker_leaves), the shadowed floor between his legs
// is still taken with him.
TEST(Pins, ASmallFigureIsCutWhereHisPinsPutHimNotOnWhatStandsBeside) {
  const std::map<std::string, double> least = {{"walker_past_lookalikes", 0.55}, {"crossing_walkers", 0.55},
                                               {"passer_by", 0.55},              {"signpost", 0.55},
                                               {"pan", 0.8},                     {"walker_leaves", 0.25}};
  for (const cv::Size size : {cv::Size(640, 360), cv::Size(640, 480)}) {
    for (const std::string& name : scene_library::tracking_scene_names()) {
      SCOPED_TRACE(name + cv::format(" %dx%d", size.width, size.height));
      const scene_library::Scene scene(scene_library::tracking_scene(name, {size, 24, 1}));
      const scene_library::Frame frame = scene.frame(0);
      const scene_library::Prompt prompt = scene.prompt();
      const cv::Mat truth = frame.visible[static_cast<std::size_t>(scene.spec().target)];
      const cv::Mat mask = session_mask(frame.image, {prompt.plus, prompt.minus});
      EXPECT_GE(classical::iou(mask, truth), least.at(name));
      std::cout << name << " " << size.width << "x" << size.height << ": pinned frame's IoU "
                << cv::format("%.3f", classical::iou(mask, truth)) << ", " << cv::boundingRect(mask).width
                << " px wide round a figure " << cv::boundingRect(truth).width << " px wide\n";
      EXPECT_LE(cv::boundingRect(mask).width, 1.75 * cv::boundingRect(truth).width);
      for (const cv::Point2d& p : prompt.plus) EXPECT_NE(mask.at<uchar>(cv::Point(p)), 0) << "plus pin " << p;
      for (const cv::Point2d& p : prompt.minus) EXPECT_EQ(mask.at<uchar>(cv::Point(p)), 0) << "minus pin " << p;
    }
  }
}

}  // namespace
}  // namespace twk::models::sam3
