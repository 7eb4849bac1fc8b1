// The phrase commands' own rules over a scripted processor: which detections
// count, the union, the numbering, the rounding and the threshold handed over.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/runtime/card.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace stdfs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Three 8 x 6 detections scoring 0.9, 0.2 and 0.87654, each one lit column.
class ScriptedProcessor : public sam3::Sam3Processor {
 public:
  using Sam3Processor::Sam3Processor;
  // Ignores the state and returns the same detections for any phrase, so the results depend only
  // on the handlers' own rules. The prompt is kept to show that it arrives unaltered.
  models::nn::TensorMap set_text_prompt(sam3::EncoderState&, const std::string& prompt) override {
    prompts.push_back(prompt);
    // Two extra axes of length 1 sit before the height and width, so the handlers have to strip
    // them before saving.
    at::Tensor masks = at::zeros({3, 1, 1, 6, 8});
    // Detection i lights column i over all 6 rows, so each mask has 6 pixels and no two overlap.
    for (int i = 0; i < 3; ++i) masks[i][0][0].select(1, i).fill_(1.0);
    models::nn::TensorMap out{{"masks", masks}, {"scores", at::tensor({0.9f, 0.2f, 0.87654f})}};
    // Repeats one row of four numbers into a 3 x 4 tensor, giving each detection the same box.
    if (with_boxes) out["boxes"] = at::tensor({0.5f, 1.0f, 2.0f, 3.0f}).repeat({3, 1});
    if (without_scores) out.erase("scores");
    return out;
  }
  std::vector<std::string> prompts;
  bool with_boxes = true;
  bool without_scores = false;
};

class Phrase : public ::testing::Test {
 protected:
  Phrase() {
    sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {});
    picture_ = (dir_.path() / "plate.png").string();
    cv::imwrite(picture_, cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
    // Loads the real image mode first and then puts the scripted processor in its place, so the
    // handlers find the mode resident. The capture keeps the loading messages out of the test's
    // output.
    CaptureStderr();
    server_.residency().ensure_model("image_text");
    GetCapturedStderr();
    scripted_ = std::make_shared<ScriptedProcessor>(server_.residency().image_model());
    server_.residency().use_models({.image_model = server_.residency().image_model(), .processor = scripted_});
  }
  // Serves `command` by the server's table, which reads its params.
  Json run(const std::string& command, const Json& params) {
    // Cleared first so that back() can only be this command's reply. The command has to be in the
    // table, or there would be no message to read; an exception from the handler passes through to
    // the test.
    messages_.clear();
    for (const auto& [name, handler] : server_.commands()) {
      if (name == command) handler("r", params);
    }
    return messages_.back()["data"];
  }
  cv::Mat read(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }
  fs::TempDir dir_{"twk-sam3-phrase-"};
  std::string picture_;
  std::vector<Json> messages_;
  // Declared after dir_ and messages_ because it is built from the one and given a pointer to the
  // other; it is also destroyed before them.
  SAM3Server server_{dir_.path(), 16, 0.5, test_outside::outside({.messages = &messages_})};
  std::shared_ptr<ScriptedProcessor> scripted_;
};

TEST_F(Phrase, DetectionsReachingTheThresholdCountAndAreJoined) {
  const std::string out = (dir_.path() / "m.png").string();
  EXPECT_EQ(run("segment_frame",
                {{"image_path", picture_}, {"prompt", "Red Car"}, {"output_path", out}}),
            (Json{{"mask_path", out}, {"masks_found", 2}}));
  EXPECT_EQ(scripted_->prompts, (std::vector<std::string>{"Red Car"}));
  const cv::Mat mask = read(out);
  // Two columns of 6 rows make 12 pixels, and the next check places all of them in columns 0 and
  // 2.
  EXPECT_EQ(cv::countNonZero(mask), 12);
  EXPECT_EQ(cv::countNonZero(mask.col(0)) + cv::countNonZero(mask.col(2)), 12);
  // A score equal to the threshold counts.
  EXPECT_EQ(run("segment_frame",
                {{"image_path", picture_}, {"prompt", "x"}, {"output_path", out}, {"threshold", 0.2f}})["masks_found"],
            3);
  // None reaching it: an all-zero mask of the picture's size.
  EXPECT_EQ(run("segment_frame",
                {{"image_path", picture_}, {"prompt", "x"}, {"output_path", out}, {"threshold", 0.95}})["masks_found"],
            0);
  EXPECT_EQ(read(out).size(), cv::Size(8, 6));
  EXPECT_EQ(cv::countNonZero(read(out)), 0);
}

// Detection 1 scores too low and is left out, yet the one after it keeps the number 2 in both its
// obj_id and its file name.
TEST_F(Phrase, MultiNumbersEveryDetectionAndRoundsItsScore) {
  const Json objects = run("segment_frame_multi",
                           {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()},
                            {"frame_index", 12}})["objects"];
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["obj_id"], 0);
  EXPECT_EQ(objects[1]["obj_id"], 2);
  EXPECT_EQ(objects[1]["score"], 0.8765);
  EXPECT_EQ(objects[1]["mask_path"], (dir_.path() / "obj_2_000012.png").string());
  EXPECT_EQ(objects[0]["bbox"], (Json{0.5, 1.0, 2.0, 3.0}));
  EXPECT_EQ(cv::countNonZero(read(objects[1]["mask_path"].get<std::string>()).col(2)), 6);
  // Without boxes the objects are still answered, with a null bbox, whereas missing scores are an
  // error.
  scripted_->with_boxes = false;
  EXPECT_TRUE(run("segment_frame_multi",
                  {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()}})["objects"][0]
                  ["bbox"]
                      .is_null());
  scripted_->without_scores = true;
  EXPECT_THROW(run("segment_frame_multi",
                   {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()}}),
               KeyError);
  // Put back so that the failures expected below come from their own bad value and not from the
  // missing scores.
  scripted_->without_scores = false;
  // A threshold that is no number fails at the comparison.
  EXPECT_THROW(run("segment_frame_multi",
                   {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()},
                    {"threshold", "high"}}),
               TypeError);
  // A text that is no number is a ValueError, while the null further down is a TypeError.
  EXPECT_THROW(run("segment_frame_multi",
                   {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()},
                    {"frame_index", "seven"}}),
               ValueError);
  // A null is refused, not read as the default.
  EXPECT_THROW(run("segment_frame_multi",
                   {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()},
                    {"mask_threshold", nullptr}}),
               TypeError);
  EXPECT_THROW(run("segment_frame_multi",
                   {{"image_path", picture_}, {"prompt", "x"}, {"output_dir", dir_.path().string()},
                    {"frame_index", nullptr}}),
               TypeError);
}

TEST_F(Phrase, TheThresholdGoesToTheProcessorOnlyWhenItDiffers) {
  // Calls the method directly, past the request checks, and returns what it logged; an empty text
  // means the processor was left alone.
  const auto said = [&](const Json& threshold) {
    CaptureStderr();
    server_._apply_confidence_threshold(threshold);
    return GetCapturedStderr();
  };
  // A difference of 1e-10 is inside the 1e-09 tolerance.
  EXPECT_EQ(said(0.5 + 1e-10), "");
  // The text "0.25" converts here, although check_threshold would refuse it in a request.
  EXPECT_EQ(said("0.25"), "[sam3_cli] confidence threshold: 0.5 -> 0.25\n");
  EXPECT_EQ(scripted_->confidence_threshold, 0.25);
  // A null fails to convert. The failure is logged rather than thrown, and the threshold stays at
  // 0.25.
  EXPECT_EQ(said(nullptr).rfind("[sam3_cli] could not set the confidence threshold: ", 0), 0u);
  EXPECT_EQ(scripted_->confidence_threshold, 0.25);
  // With no threshold set the old value is logged as -1.0, and the whole number 1 is logged as the
  // float 1.0.
  scripted_->confidence_threshold.reset();
  EXPECT_EQ(said(1), "[sam3_cli] confidence threshold: -1.0 -> 1.0\n");
  // No processor is handed over this time, so the call returns before it converts or logs
  // anything.
  server_.residency().use_models({.image_model = server_.residency().image_model()});
  EXPECT_EQ(said(0.3), "");
}

}  // namespace
}  // namespace twk::sam3_host
