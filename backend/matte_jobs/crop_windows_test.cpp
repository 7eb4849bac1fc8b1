// Crop windows: stored and planned windows at the object's own size, and
// Edge Light's letterbox windows of one common size.

#include <gtest/gtest.h>

#include "app/image/layer_crop.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/log.hpp"

namespace twk::matte_jobs {
namespace {

using app::crop_window::CropWindow;
using app::crop_window::LetterboxCropWindow;
using namespace detail;

const std::vector<long long> PLATE = {1080, 1920, 3};
const std::function<void(const std::string&)> STATUS = [](const std::string&) {};

// Known answers of the Edge Light sizes for the tests, put back afterwards.
class CropWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = model_input_for_windows();
    app::layer_crop::set_enabled(true);
    app::layer_crop::set_overscan(0.0);
  }
  void TearDown() override {
    model_input_for_windows() = saved_;
    app::layer_crop::set_enabled(true);
    app::layer_crop::set_overscan(app::layer_crop::DEFAULT_OVERSCAN);
  }
  void answer(long long in_w, long long in_h, double scale) {
    model_input_for_windows() = [=, this](long long w, long long h) {
      asked_.emplace_back(w, h);
      return app::edge_light::ModelInput{in_w, in_h, scale};
    };
  }
  std::vector<std::pair<long long, long long>> asked_;

 private:
  ModelInputFn saved_;
};

MaskSummary boxed(const std::vector<std::optional<Box>>& boxes) {
  std::vector<std::pair<bool, std::optional<Box>>> answers;
  for (const auto& box : boxes) answers.emplace_back(box.has_value(), box);
  return MaskSummary::of(answers);
}

TEST_F(CropWindows, LetterboxExampleCentresOneCommonSizeAndKeepsItOnThePlate) {
  answer(640, 416, 2.0);
  const MaskSummary masks = boxed({Box{100, 200, 399, 399}, Box{110, 210, 419, 399}, Box{1700, 900, 1919, 1079}});
  log::Capture log;
  const auto windows = _edge_light_windows_for(masks, PLATE, {.status = STATUS, .label = "Layer 1/1 (Hero)"});
  ASSERT_TRUE(windows);
  const std::map<long long, LetterboxCropWindow> expected = {
      {0, {.box = {90, 196, 409, 403}, .width = 640, .height = 416, .scale = 2.0}},
      {1, {.box = {105, 201, 424, 408}, .width = 640, .height = 416, .scale = 2.0}},
      {2, {.box = {1600, 872, 1919, 1079}, .width = 640, .height = 416, .scale = 2.0}}};
  EXPECT_EQ(*windows, expected);
  EXPECT_EQ(asked_, (std::vector<std::pair<long long, long long>>{{310, 200}}));
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                      "Crop plan: Layer 1/1 (Hero): crop 320x208 of 1920x1080 -> input 640x416 (x2.000)"}));
}

TEST_F(CropWindows, LetterboxWithALargerFrameAnExactHalfAndNoCrop) {
  // Every box 100x50 but one of 301x50: the common size comes from the
  // others (the larger one an isolated growth), the larger keeps its own.
  answer(200, 100, 1.0);
  std::vector<std::optional<Box>> boxes;
  for (int i = 0; i < 5; ++i) boxes.push_back(Box{10, 10, 109, 59});
  boxes[2] = Box{10, 10, 310, 59};
  log::Capture log;
  const auto windows = _edge_light_windows_for(boxed(boxes), PLATE, {.status = STATUS});
  ASSERT_TRUE(windows);
  EXPECT_EQ(asked_.back(), (std::pair<long long, long long>{100, 50}));
  // 200x100 round the centre (60, 35): x = 60 - 100 = -40 -> 0, y = 35 - 50 -> 0.
  EXPECT_EQ(windows->at(0).box, (CropWindow{0, 0, 199, 99}));
  // 301 wide round 160.5: x = round(160.5 - 150.5) = 10.
  EXPECT_EQ(windows->at(2).box, (CropWindow{10, 0, 310, 99}));
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                      "Crop plan: layer: crop 200x100 of 1920x1080 -> input 200x100; 1 frame(s) "
                                      "larger, reduced into it"}));

  // A centre on an exact half rounds to the even neighbour.
  answer(100, 100, 1.0);
  const auto down = _edge_light_windows_for(boxed({Box{1, 100, 101, 108}}), {400, 400}, {});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->at(0).box, (CropWindow{1, 54, 101, 153}));  // y: round(104.5 - 50) = 54
  const auto up = _edge_light_windows_for(boxed({Box{1, 100, 101, 110}}), {400, 400}, {});
  EXPECT_EQ(up->at(0).box, (CropWindow{1, 56, 101, 155}));  // y: round(105.5 - 50) = 56

  app::layer_crop::set_enabled(false);
  answer(1920, 1088, 1.0);
  log.clear();
  const auto whole = _edge_light_windows_for(boxed({Box{10, 10, 20, 20}, std::nullopt}), PLATE, {.status = STATUS});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2u);
  EXPECT_EQ(whole->at(1).box, (CropWindow{0, 0, 1919, 1079}));
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                      "Crop plan: layer: whole plate 1920x1080 of 1920x1080 -> input 1920x1088"}));
  EXPECT_FALSE(_edge_light_windows_for(MaskSummary(), PLATE, {}));
}

TEST_F(CropWindows, OwnSizeWindowsFromTheMasksOrTheStoredBoxes) {
  const MaskSummary masks = boxed({Box{100, 200, 399, 399}, std::nullopt, Box{110, 210, 419, 399}});
  log::Capture log;
  const auto planned = _crop_windows_for(masks, PLATE, {.status = STATUS, .label = "L"});
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->at(0), (CropWindow{100, 200, 399, 399}));  // no overscan
  EXPECT_EQ(planned->size(), 3u);                                // a frame without a box still gets one
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"Crop plan: L: crop 300x200 of 1920x1080 (at its own size)"}));

  Layer layer(4, "Hero", "#ff0000");
  layer.crop_boxes = {{10, {0.0, 0.0, 0.5, 0.5}}, {11, {0.5, 0.5, 1.0, 1.0}}};
  const auto stored = _crop_windows_for(masks, PLATE, {.layer = &layer, .indices = {10, 11, 10}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0), (CropWindow{0, 0, 959, 539}));
  EXPECT_EQ(stored->at(1), (CropWindow{960, 540, 1919, 1079}));
  // One frame of the run without a stored box: the whole run is planned from the masks.
  EXPECT_EQ(_crop_windows_for(masks, PLATE, {.layer = &layer, .indices = {10, 11, 12}}), planned);

  EXPECT_FALSE(_crop_windows_for(boxed({std::nullopt, std::nullopt}), PLATE, {}));
  EXPECT_FALSE(_crop_windows_for(MaskSummary(), PLATE, {}));
  app::layer_crop::set_enabled(false);
  EXPECT_FALSE(_crop_windows_for(masks, PLATE, {}));
  EXPECT_EQ(&_boxes_of(masks), &masks.boxes());
}

}  // namespace
}  // namespace twk::matte_jobs
