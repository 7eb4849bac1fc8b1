// The classical default on drawn pictures with a known answer: phrases, the
// interactive head's candidates, its rules and the pin edits of a mask.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

using classical::as_mat;
using classical::as_tensor;

// A noisy grey RGB plate.
cv::Mat plate(int width = 240, int height = 180) {
  // cv::Mat takes rows before columns. The noise can tint single grey pixels, so a colour phrase
  // has to survive stray matches on the plate.
  cv::Mat rgb(height, width, CV_8UC3);
  cv::randn(rgb, cv::Scalar::all(120), cv::Scalar::all(12));
  return rgb;
}

cv::Mat disc(cv::Size size, cv::Point centre, int radius) {
  cv::Mat truth = cv::Mat::zeros(size, CV_8UC1);
  cv::circle(truth, centre, radius, 255, -1);
  return truth;
}

double iou(const cv::Mat& a, const cv::Mat& b) { return classical::iou(a, b); }

at::Tensor tensor_of(const cv::Mat& rgb) {
  // from_blob only borrows the picture's memory and reads it as packed rows, which a freshly made
  // cv::Mat has; the clone gives the tensor a copy that outlives the picture.
  return at::from_blob(rgb.data, {rgb.rows, rgb.cols, 3}, at::kByte).clone();
}

TEST(Phrases, ColourWordsFindTheirComponentsInScanOrder) {
  cv::Mat rgb = plate();
  cv::circle(rgb, {170, 120}, 30, {230, 20, 20}, -1);   // bright red, lower
  cv::circle(rgb, {60, 50}, 25, {90, 8, 8}, -1);        // dark red, upper
  cv::rectangle(rgb, cv::Rect(100, 10, 40, 30), {20, 40, 220}, -1);  // blue
  // A disc of radius 3 covers about 30 pixels, fewer than the 64 of MIN_COMPONENT, so the count of
  // red detections must leave it out.
  cv::circle(rgb, {20, 160}, 3, {230, 20, 20}, -1);     // too small to count
  const auto red = classical::ground_phrase(rgb, "Two RED discs, please");
  ASSERT_EQ(red.size(), 2u);
  // The disc drawn second comes first, because the scan from the top meets its upper edge at row
  // 25 and the other's at row 90.
  EXPECT_GT(iou(red[0].mask * 255, disc(rgb.size(), {60, 50}, 25)), 0.9);
  EXPECT_GT(iou(red[1].mask * 255, disc(rgb.size(), {170, 120}, 30)), 0.9);
  EXPECT_EQ(red[1].box, cv::boundingRect(red[1].mask));
  // Vivid red matches "red" strongly, dark red only weakly.
  EXPECT_GT(red[1].score, 0.9);
  // The dark disc has a value of 90: inside red's 50 to 255, yet under the strong range, which
  // starts at 50 + 205 / 4 = 101.
  EXPECT_LT(red[0].score, 0.5);
  // "bright" lifts red's lowest value to 170, which drops the disc of value 90; "dark" caps the
  // value at 110, which drops the disc of value 230.
  const auto bright = classical::ground_phrase(rgb, "bright red");
  ASSERT_EQ(bright.size(), 1u);
  EXPECT_GT(iou(bright[0].mask * 255, disc(rgb.size(), {170, 120}, 30)), 0.9);
  const auto dark = classical::ground_phrase(rgb, "dark red");
  ASSERT_EQ(dark.size(), 1u);
  EXPECT_GT(iou(dark[0].mask * 255, disc(rgb.size(), {60, 50}, 25)), 0.9);
  EXPECT_EQ(classical::ground_phrase(rgb, "blue").size(), 1u);
  // "the redness" fails because whole words are compared, and "bright" alone narrows a colour
  // range without naming one.
  for (const char* nothing : {"zebra", "", "the redness", "bright"}) {
    EXPECT_TRUE(classical::ground_phrase(rgb, nothing).empty()) << nothing;
  }
  EXPECT_EQ(classical::lexicon_words("A bright-RED object, grey"),
            (std::vector<std::string>{"bright", "red", "object", "grey"}));
}

TEST(Phrases, ForegroundIsTheSalientRegion) {
  cv::Mat rgb = plate(320, 240);
  // The ellipse spans 100 to 220 across and 75 to 165 down, well within GrabCut's starting
  // rectangle of 40 to 280 by 30 to 210, outside which all is backdrop.
  cv::ellipse(rgb, {160, 120}, {60, 45}, 0, 0, 360, {40, 160, 70}, -1);
  const auto found = classical::ground_phrase(rgb, "foreground");
  ASSERT_FALSE(found.empty());
  cv::Mat truth = cv::Mat::zeros(rgb.size(), CV_8UC1);
  cv::ellipse(truth, {160, 120}, {60, 45}, 0, 0, 360, 255, -1);
  EXPECT_GT(iou(found[0].mask * 255, truth), 0.85);
}

TEST(Processor, TextPromptGivesStackedMasksScoresAndBoxes) {
  auto model = std::make_shared<Sam3ImageModel>(Config{});
  Sam3Processor processor(model);
  cv::Mat rgb = plate();
  cv::circle(rgb, {100, 90}, 30, {230, 20, 20}, -1);
  EncoderState state = processor.set_image(tensor_of(rgb));
  const nn::TensorMap out = processor.set_text_prompt(state, "red");
  EXPECT_EQ(out.at("masks").sizes(), (std::vector<std::int64_t>{1, 1, 180, 240}));
  EXPECT_EQ(out.at("masks").scalar_type(), at::kFloat);
  EXPECT_EQ(out.at("scores").sizes(), (std::vector<std::int64_t>{1}));
  // The box bounds the mask, its far corner exclusive, within a pixel of the drawn disc.
  const cv::Rect bounds = cv::boundingRect(as_mat(out.at("masks")[0][0]));
  EXPECT_TRUE(at::equal(out.at("boxes")[0], at::tensor({float(bounds.x), float(bounds.y), float(bounds.br().x),
                                                        float(bounds.br().y)})))
      << out.at("boxes");
  // The drawn disc covers columns 70 to 130 and rows 60 to 120, ends included, so the exclusive
  // far corner is (131, 121).
  EXPECT_TRUE(at::allclose(out.at("boxes")[0], at::tensor({70.0f, 60.0f, 131.0f, 121.0f}), 0, 1.0));
  EXPECT_EQ(state.text_prompt, "red");
  processor.reset_all_prompts(state);
  EXPECT_FALSE(state.text_prompt);
  // A score is a share and cannot pass 1, so this threshold drops every detection. The reset above
  // cleared only the phrase, so the state's picture can still be prompted.
  processor.confidence_threshold = 1.01;
  EXPECT_EQ(processor.set_text_prompt(state, "red").at("masks").size(0), 0);
  EXPECT_EQ(processor.set_text_prompt(state, "zebra").at("masks").sizes(), (std::vector<std::int64_t>{0, 1, 180, 240}));
  const nn::TensorMap text = model->backbone->forward_text({"red disc"}, "cpu");
  EXPECT_EQ(text.at("language_features").sizes(), (std::vector<std::int64_t>{2, 1, 16}));
  EncoderState blank;
  EXPECT_THROW(processor.set_text_prompt(blank, "red"), ValueError);
}

class Head : public ::testing::Test {
 protected:
  Head() {
    rgb_ = plate(320, 240);
    cv::circle(rgb_, {120, 110}, 40, {200, 60, 40}, -1);
    cv::rectangle(rgb_, cv::Rect(230, 40, 50, 50), {40, 60, 200}, -1);
    model_ = std::make_shared<Sam3ImageModel>(Config{});
    head_ = module().attach(*model_, "unused.safetensors");
    Sam3Processor processor(model_);
    // Arming has to come before set_image, or the head keeps no features of the picture; once
    // taken, they are gone until it is armed again.
    head_->arm();
    processor.set_image(tensor_of(rgb_));
    features_ = head_->take_features();
  }
  static const InteractiveHeadModule& module() { return interactive_head_module(); }
  cv::Mat rgb_;
  std::shared_ptr<Sam3ImageModel> model_;
  std::shared_ptr<InteractiveHead> head_;
  nn::TensorMap features_;
};

TEST_F(Head, APlusPinOnTheDiscFindsItAmongThreeCandidates) {
  EXPECT_EQ(model_->interactive_head, head_);
  ASSERT_EQ(features_.count("image"), 1u);
  const InteractiveHead::Decoded decoded = head_->decode(features_, {320, 240}, {{120, 110}}, {1}, std::nullopt, std::nullopt);
  ASSERT_EQ(decoded.masks.size(), 3u);
  ASSERT_EQ(decoded.scores.size(), 3u);
  const cv::Mat truth = disc(rgb_.size(), {120, 110}, 40);
  double best = 0;
  for (const at::Tensor& mask : decoded.masks) {
    EXPECT_EQ(mask.scalar_type(), at::kBool);
    EXPECT_EQ(mask.sizes(), (std::vector<std::int64_t>{240, 320}));
    best = std::max(best, iou(as_mat(mask) * 255, truth));
  }
  EXPECT_GT(best, 0.9);
  for (const double score : decoded.scores) {
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 1.0);
  }
  // A rectangle around the square finds the square.
  const auto boxed = head_->decode(features_, {320, 240}, {}, {}, Box{220, 30, 290, 100}, std::nullopt);
  cv::Mat square = cv::Mat::zeros(rgb_.size(), CV_8UC1);
  cv::rectangle(square, cv::Rect(230, 40, 50, 50), 255, -1);
  // The box leaves 10 pixels on each side of the square, which spans 230 to 280 by 40 to 90. Only
  // the middle candidate is judged here.
  EXPECT_GT(iou(as_mat(boxed.masks[1]) * 255, square), 0.9);
  // Not armed: nothing was seen.
  EXPECT_TRUE(head_->take_features().empty());
  EXPECT_THROW(head_->decode({}, {320, 240}, {{1, 1}}, {1}, std::nullopt, std::nullopt), ValueError);
}

TEST_F(Head, RulesRankChooseAndClean) {
  const cv::Size size(20, 20);
  cv::Mat a = cv::Mat::zeros(size, CV_8UC1), b = a.clone(), c = a.clone();
  a(cv::Rect(0, 0, 10, 10)) = 1;
  b(cv::Rect(1, 0, 10, 10)) = 1;  // nearly a
  c(cv::Rect(12, 12, 6, 6)) = 1;
  const std::vector<at::Tensor> masks = {as_tensor(a), as_tensor(b), as_tensor(c)};
  // a and b share 90 of 110 pixels, an IoU of about 0.82. At TEXT_NMS_IOU only the better scored b
  // is expected to survive of the two; at 0.95 both stay. The indices come by falling score.
  EXPECT_EQ(module().mask_nms(masks, {0.7, 0.9, 0.3}, module().TEXT_NMS_IOU), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(module().mask_nms(masks, {0.7, 0.9, 0.3}, 0.95), (std::vector<std::size_t>{1, 0, 2}));

  const auto covering = module().prefer_covering(masks, {{14, 14}});
  // Only c covers the pin at (14, 14), so the slot of a, which misses it, is expected to hold c as
  // well.
  EXPECT_TRUE(at::equal(covering[0], masks[2]));
  EXPECT_TRUE(at::equal(covering[2], masks[2]));
  const auto refuse_first_two = [](std::size_t i) { return i < 2; };
  EXPECT_EQ(module().pick_candidate(masks, 0, refuse_first_two), std::optional<std::size_t>(2));
  EXPECT_EQ(module().pick_candidate(masks, 1, [](std::size_t i) { return i == 1; }), std::optional<std::size_t>(0));
  EXPECT_EQ(module().pick_candidate(masks, 1, [](std::size_t) { return true; }), std::nullopt);
  // Null and an unknown word mean the middle level 1, a number past the top such as 7 is held to
  // 2, and letter case does not count.
  for (const auto& [level, expected] : std::vector<std::pair<Json, int>>{
           {nullptr, 1}, {"fine", 0}, {"Coarse", 2}, {0, 0}, {7, 2}, {"what", 1}, {"part", 0}, {"object", 1},
           {"Whole", 2}}) {
    EXPECT_EQ(module().normalize_detail_level(level), expected) << level;
  }

  EXPECT_TRUE(module().is_background(at::ones({10, 10}, at::kBool), std::nullopt));
  // a fills 100 of the 400 pixels, so it is no backdrop on the whole picture; measured within its
  // own 10 by 10 box it fills everything and is one.
  EXPECT_FALSE(module().is_background(masks[0], std::nullopt));
  EXPECT_TRUE(module().is_background(masks[0], Box{0, 0, 10, 10}));
  const at::Tensor cleaned = module().clean_mask(as_tensor(a | c), {{15, 15}}, {});
  EXPECT_TRUE(at::equal(cleaned, masks[2]));
  const at::Tensor clipped = module().clip_to_box(as_tensor(a | c), Box{0, 0, 5, 5}, {{15, 15}});
  // The 25 pixels are the corner of a inside the box; the 36 are the whole of c, which lies
  // outside the box but holds the pin.
  EXPECT_EQ(clipped.sum().item<int>(), 25 + 36);
  EXPECT_EQ(module().grown_box(std::nullopt, {{1, 1}}, {1}), std::nullopt);
  // The plus pin at (30, 5) pulls the top to 5 and the exclusive right edge to 31; the minus pin
  // at (0, 0) moves nothing.
  EXPECT_EQ(module().grown_box(Box{10, 10, 20, 20}, {{30, 5}, {0, 0}}, {1, 0}), (Box{10, 5, 31, 20}));
  // A window of 1008 pixels centred on the box, at 150, would start at -354, so it is expected to
  // be moved to 0. The smaller picture of the next case is answered whole.
  EXPECT_EQ(module().widen_to_native(Box{100, 100, 200, 200}, 1920, 1080), (Box{0, 0, 1008, 1008}));
  EXPECT_EQ(module().widen_to_native(Box{0, 0, 100, 100}, 640, 480), (Box{0, 0, 640, 480}));
}

TEST_F(Head, EditMaskAddsAndTakesAwayPinByPinInTheBasesType) {
  const MaskRefineModule& refine = mask_refine_module();
  fs::TempDir dir("twk-sam3-refine-");
  const std::string frame = (dir.path() / "frame.png").string();
  cv::Mat bgr;
  cv::cvtColor(rgb_, bgr, cv::COLOR_RGB2BGR);
  cv::imwrite(frame, bgr);
  const nn::TensorMap features = refine.frame_features(nullptr, frame);
  EXPECT_EQ(features.at("lab").sizes(), (std::vector<std::int64_t>{240, 320, 3}));
  const cv::Mat truth = disc(rgb_.size(), {120, 110}, 40);
  cv::Mat half = truth.clone();
  half(cv::Rect(120, 0, 200, 240)) = 0;
  cv::Mat square = cv::Mat::zeros(rgb_.size(), CV_8UC1);
  cv::rectangle(square, cv::Rect(230, 40, 50, 50), 255, -1);

  // A plus pin on the missing half adds it; a minus pin inside the square
  // takes the square away; a plus pin already inside changes nothing.
  for (const at::Tensor& base :
       {as_tensor(half | square), as_tensor(half | square).to(at::kByte).mul(255),
        as_tensor(half | square).to(at::kFloat)}) {
    const MaskRefineModule::Edited edited =
        refine.edit_mask(nullptr, &features, base, {{140, 110}, {255, 65}, {100, 110}}, {1, 0, 1}, nullptr);
    EXPECT_EQ(edited.mask.scalar_type(), base.scalar_type());
    // A pin that needs no change still counts as applied, so the third entry is true as well.
    EXPECT_EQ(edited.applied, (std::vector<bool>{true, true, true}));
    EXPECT_GT(iou(as_mat(edited.mask) * 255, truth), 0.9);
    // A byte base of 0 and 255 must come back on that scale, not as 0 and 1.
    if (base.scalar_type() == at::kByte) {
      EXPECT_EQ(edited.mask.max().item<int>(), 255);
    }
  }
  // The decode form takes every piece from the callback.
  std::vector<std::size_t> asked;
  const auto decode = [&](const at::Tensor& current, const std::vector<Pin>& pins, const std::vector<int>&) {
    asked.push_back(pins.size());
    return current.logical_or(as_tensor(truth));
  };
  // Without features the callback does the work: one call is expected, and it is handed both pins.
  const auto edited = refine.edit_mask(nullptr, nullptr, as_tensor(half), {{140, 110}, {300, 200}}, {1, 0}, decode);
  EXPECT_EQ(asked, (std::vector<std::size_t>{2}));  // the minus pin lies outside: nothing to take
  EXPECT_GT(iou(as_mat(edited.mask) * 255, truth), 0.99);
  EXPECT_THROW(refine.load_mask_plate((dir.path() / "none.png").string(), {320, 240}), FileNotFoundError);
  cv::imwrite((dir.path() / "m.png").string(), truth);
  EXPECT_EQ(refine.load_base_mask((dir.path() / "m.png").string(), {160, 120}).sizes(),
            (std::vector<std::int64_t>{120, 160}));
}

}  // namespace
}  // namespace twk::models::sam3
