/*
 * Writes small EXR and PNG frames into a temporary folder, loads them back and checks the values.
 * The EXR helpers write one value per channel and return that single pixel, so a case is judged by
 * three numbers in B, G, R order. The last test shares one frame store between loads to see when a
 * decoded frame is reused.
 */
#include "app/image/frame_sequence.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::frame_sequence {
namespace {

class LoadSequence : public ::testing::Test {
 protected:
  // Runs before each test body, so the setting is in place before the test writes its first EXR
  // file.
  void SetUp() override { enable_openexr(); }

  // One EXR frame of a single value per channel (written in B, G, R order).
  void write_exr(const std::string& name, cv::Scalar bgr) {
    ASSERT_TRUE(cv::imwrite((dir_.path() / name).string(), cv::Mat(2, 3, CV_32FC3, bgr)));
  }
  // The loaded frame's one value; every pixel, the last column included, must agree.
  cv::Vec3f uniform_pixel(const LoadOptions& options, const std::string& name = "shot.1001.exr") {
    const cv::Mat frame = load_sequence_frames(dir_.path(), {name}, options).at(0).second;
    EXPECT_EQ(frame.type(), CV_32FC3);
    const cv::Vec3f first = frame.at<cv::Vec3f>(0, 0);
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) EXPECT_EQ(frame.at<cv::Vec3f>(y, x), first) << y << "," << x;
    }
    return first;
  }

  fs::TempDir dir_;
};

TEST_F(LoadSequence, ExrFramesBecomeDisplayValues) {
  // Blue is an ordinary value, green lies above 1 and red below 0, so one frame covers a value
  // that passes and both cuts.
  write_exr("shot.1001.exr", {0.18, 4.0, -0.5});
  // Scene-linear values pass as they are without the EXR switch.
  EXPECT_FLOAT_EQ(uniform_pixel({})[1], 4.0f);

  const cv::Vec3f cut = uniform_pixel({.is_exr_sequence = true});
  EXPECT_FLOAT_EQ(cut[0], 0.18f);
  EXPECT_FLOAT_EQ(cut[1], 1.0f);
  EXPECT_FLOAT_EQ(cut[2], 0.0f);

  const cv::Vec3f encoded = uniform_pixel({.is_exr_sequence = true, .gamma_correct_exr = true});
  EXPECT_NEAR(encoded[0], 1.055 * std::pow(0.18, 1 / 2.4) - 0.055, 1e-6);

  // Above the knee values bend toward 1 and keep their order.
  write_exr("shot.1002.exr", {0.5, 0.95, 3.0});
  // With the knee at 0.9, the input 0.95 becomes 0.9 + 0.1 * tanh(0.5), about 0.946.
  const cv::Vec3f rolled = uniform_pixel(
      {.is_exr_sequence = true, .highlight_rolloff = {{"knee", 0.9}}}, "shot.1002.exr");
  EXPECT_FLOAT_EQ(rolled[0], 0.5f);
  EXPECT_GT(rolled[1], 0.9f);
  EXPECT_LT(rolled[1], 0.95f);
  EXPECT_GT(rolled[2], rolled[1]);
  // An input of 3.0 gives tanh(21), which rounds to 1 in a 32-bit float, so the result may equal 1
  // and a strict comparison would fail.
  EXPECT_LE(rolled[2], 1.0f);
  EXPECT_FLOAT_EQ(uniform_pixel({.is_exr_sequence = true, .highlight_rolloff = Json::object()},
                              "shot.1002.exr")[2],
                  1.0f);
}

TEST_F(LoadSequence, RefusesARollOffItCannotRead) {
  write_exr("shot.1001.exr", {0.5, 0.5, 0.5});
  // The frame on disk is readable, so the error can only come from the setting.
  EXPECT_THROW(load_sequence_frames(dir_.path(), {"shot.1001.exr"},
                                    {.is_exr_sequence = true, .highlight_rolloff = {{"knee", 1.5}}}),
               ValueError);
  EXPECT_THROW(load_sequence_frames(dir_.path(), {"shot.1001.exr"},
                                    {.is_exr_sequence = true, .highlight_rolloff = "soft"}),
               TypeError);
}

TEST_F(LoadSequence, IntegerFramesAsFloatAndAnUnreadableFrame) {
  // The largest 16-bit value must come back as exactly 1.0 after the division by 65535.
  cv::imwrite((dir_.path() / "a_001.png").string(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(65535)));
  const auto frames = load_sequence_frames(dir_.path(), {"a_001.png"}, {.as_float32 = true});
  EXPECT_EQ(frames[0].second.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(frames[0].second.at<float>(1, 1), 1.0f);
  try {
    // The first name loads, so the message has to name the second.
    load_sequence_frames(dir_.path(), {"a_001.png", "gone.png"});
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.what(), "could not read frame " + (dir_.path() / "gone.png").string());
  }
}

TEST_F(LoadSequence, StoreServesAnUnchangedFileAndNotAChangedOne) {
  write_exr("shot.1001.exr", {0.25, 0.25, 0.25});
  const LoadOptions options{.is_exr_sequence = true,
                            .frame_store = std::make_shared<matte_review::frame_store::FrameStore>(1 << 20)};
  EXPECT_FLOAT_EQ(uniform_pixel(options)[0], 0.25f);
  EXPECT_EQ(options.frame_store->size(), 1u);
  // The same file and options give the same key, so the count stays at 1.
  EXPECT_FLOAT_EQ(uniform_pixel(options)[0], 0.25f);
  EXPECT_EQ(options.frame_store->size(), 1u);
  // Other options shape another frame.
  EXPECT_NE(uniform_pixel({.is_exr_sequence = true, .gamma_correct_exr = true,
                         .frame_store = options.frame_store})[0],
            0.25f);
  // The encoding switch is part of the key, so the encoded frame is kept beside the plain one.
  EXPECT_EQ(options.frame_store->size(), 2u);

  // Rewriting the file changes its identity and with it the key, so the old entry is no longer
  // found and the new pixels are decoded.
  cv::imwrite((dir_.path() / "shot.1001.exr").string(), cv::Mat(3, 3, CV_32FC3, cv::Scalar(0.75, 0.75, 0.75)));
  EXPECT_FLOAT_EQ(uniform_pixel(options)[0], 0.75f);
}

}  // namespace
}  // namespace twk::app::frame_sequence
