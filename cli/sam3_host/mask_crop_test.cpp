// The host's mask helpers and the crop-window mappings, in this process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ATen/ATen.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/messages/sam3.hpp"
#include "cli/sam3_host/crop_windows.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/options.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;

// The size and type checks come first because cv::norm raises an error on mismatched inputs. An
// unreadable picture, which imread returns as an empty Mat, therefore compares unequal instead of
// throwing. NORM_INF is the largest absolute difference, so 0 means that the pixels match exactly.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// IMREAD_UNCHANGED keeps the stored single channel. The default mode would expand it to three, and
// the type check in same() would then fail.
cv::Mat read_grey(const stdfs::path& path) { return cv::imread(path.string(), cv::IMREAD_UNCHANGED); }

TEST(SaveBinaryMask, WritesByElementType) {
  fs::TempDir dir("twk-sam3-mask-");
  const std::string path = (dir.path() / "m.png").string();
  // Each save reuses the same path, so every comparison depends on the previous picture having
  // been overwritten.
  save_binary_mask(at::tensor({0, 1, 1, 0}, at::kByte).view({2, 2}), path);
  EXPECT_TRUE(same(read_grey(path), (cv::Mat_<uchar>(2, 2) << 0, 1, 1, 0)));  // 8-bit: unchanged
  save_binary_mask(at::tensor({1, 0, 0, 1}).to(at::kBool).view({2, 2}), path);
  EXPECT_TRUE(same(read_grey(path), (cv::Mat_<uchar>(2, 2) << 255, 0, 0, 255)));
  // The comparison is strict: under the default threshold 0.5 stays background while 0.51 becomes
  // 255. NaN also ends as 0.
  save_binary_mask(at::tensor({0.5f, 0.51f, NAN, 2.0f}).view({2, 2}), path);
  EXPECT_TRUE(same(read_grey(path), (cv::Mat_<uchar>(2, 2) << 0, 255, 0, 255)));
  // With an explicit threshold of 0.25, 0.3 and 0.4 turn white although both lie below the default
  // cut.
  save_binary_mask(at::tensor({0.2f, 0.3f, 0.4f, 0.1f}).view({2, 2}), path, 0.25);
  EXPECT_TRUE(same(read_grey(path), (cv::Mat_<uchar>(2, 2) << 0, 255, 255, 0)));
  try {
    // The folder "none" was not created, so the write must fail, and the error has to name the
    // path it could not write.
    save_binary_mask(at::zeros({2, 2}), (dir.path() / "none" / "m.png").string());
    FAIL();
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("none/m.png"), std::string::npos) << e.what();
  }
}

TEST(Mask2d, DropsLeadingAxes) {
  const at::Tensor stack = at::arange(2 * 3 * 4).view({2, 1, 3, 4});
  // Axis 0 has length 2, so its first entry is taken; the axis of length 1 that is left is then
  // squeezed, giving 3 x 4.
  EXPECT_TRUE(at::equal(_mask_2d(stack), stack[0][0]));
  EXPECT_TRUE(at::equal(_mask_2d(stack[0].unsqueeze(0)), stack[0][0]));
  const at::Tensor planes = at::arange(3 * 2 * 2).view({3, 2, 2});
  EXPECT_TRUE(at::equal(_mask_2d(planes), planes[0]));
  // A mask that is already 2-D comes back on the same storage, without a copy.
  EXPECT_EQ(_mask_2d(planes[0]).data_ptr(), planes[0].data_ptr());
}

// The first axis counts the masks and must survive: {2, 1, 1, 3, 4} becomes {2, 3, 4}. A second
// axis of length 2 is refused, since dropping it would lose masks.
TEST(MaskStack, DropsTheAxesAfterTheFirstWhileTheyHaveLengthOne) {
  const at::Tensor planes = at::arange(2 * 3 * 4).view({2, 3, 4});
  EXPECT_TRUE(at::equal(mask_stack(planes.view({2, 1, 1, 3, 4})), planes));
  EXPECT_TRUE(at::equal(mask_stack(planes), planes));
  EXPECT_THROW(mask_stack(at::zeros({2, 2, 3, 4})), ValueError);
}

class Denoise : public ::testing::Test {
 protected:
  // home_ is declared further down but, as a member, is constructed before this body runs, so its
  // path already exists here. Clearing the switch keeps a value from the developer's shell out of
  // the cases.
  Denoise() {
    ::setenv("TARNWICK_HOME", home_.path().c_str(), 1);
    ::unsetenv("TARNWICK_SAM3_DENOISE_MASK");
  }
  ~Denoise() override {
    ::unsetenv("TARNWICK_HOME");
    ::unsetenv("TARNWICK_SAM3_DENOISE_MASK");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // helper reads it. Each call replaces the former settings.
  void qc(const std::string& text) { std::ofstream(home_.path() / "sam3_qc_mode.json") << text; }
  fs::TempDir home_{"twk-sam3-home-"};
};

// A recognised switch wins over the settings, whatever its case or surrounding spaces. An unset or
// unknown one such as "maybe" leaves the choice to "denoise", where 0 and null mean off. A missing
// key or unparsable settings leave denoising on.
TEST_F(Denoise, SwitchThenSettingsDecide) {
  cv::Mat speck = cv::Mat::zeros(8, 8, CV_8UC1);
  // A lone pixel cannot survive a 3 x 3 opening, so the count of nonzero pixels shows whether
  // denoising ran.
  speck.at<uchar>(4, 4) = 255;
  struct Case {
    const char* env;
    const char* settings;
    bool denoised;
  };
  for (const Case& c : {Case{" OFF ", "{}", false}, Case{"yes", R"({"denoise": false})", true},
                        Case{nullptr, R"({"denoise": 0})", false}, Case{nullptr, "{}", true},
                        Case{"maybe", R"({"denoise": null})", false}, Case{"maybe", "not json", true}}) {
    if (c.env) ::setenv("TARNWICK_SAM3_DENOISE_MASK", c.env, 1);
    else ::unsetenv("TARNWICK_SAM3_DENOISE_MASK");
    qc(c.settings);
    const cv::Mat out = _denoise_mask(speck);
    // When denoising is off the input's own buffer is returned; when it is on, the result has a
    // new one. Comparing data pointers tells the two apart.
    EXPECT_EQ(out.data == speck.data, !c.denoised) << (c.env ? c.env : "unset") << " " << c.settings;
    EXPECT_EQ(cv::countNonZero(out), c.denoised ? 0 : 1);
  }
}

TEST_F(Denoise, OpensWithTheOutsideAsBackground) {
  const cv::Mat empty = cv::Mat::zeros(6, 6, CV_8UC1);
  // An all-zero mask is handed back as it is even with denoising on.
  EXPECT_EQ(_denoise_mask(empty).data, empty.data);
  cv::Mat mask = cv::Mat::zeros(10, 12, CV_8UC1);
  // Erosion leaves only the pixel at (1, 1), and dilation grows it back to the full 3 x 3 block.
  mask(cv::Rect(0, 0, 3, 3)) = 255;   // a block in the corner stays whole
  // Row 0 is eroded only because the row above the picture counts as background. If the border
  // were ignored, this band would stay.
  mask(cv::Rect(5, 0, 6, 2)) = 255;   // a band 2 thick on the top edge goes
  mask(cv::Rect(4, 6, 8, 2)) = 255;   // a line 2 wide goes
  mask.at<uchar>(9, 0) = 255;         // a single pixel goes
  cv::Mat expected = cv::Mat::zeros(10, 12, CV_8UC1);
  expected(cv::Rect(0, 0, 3, 3)) = 255;
  EXPECT_TRUE(same(_denoise_mask(mask), expected));
}

TEST(MaskNormBbox, ExclusiveEndsAndNulls) {
  cv::Mat one = cv::Mat::zeros(4, 4, CV_8UC1);
  // Row 1, column 2 of a 4 x 4 mask gives x from 2/4 to 3/4 and y from 1/4 to 2/4.
  one.at<uchar>(1, 2) = 255;
  EXPECT_EQ(_mask_norm_bbox(one), (std::array<double, 4>{0.5, 0.25, 0.75, 0.5}));
  EXPECT_EQ(_mask_norm_bbox(cv::Mat(3, 5, CV_8UC1, cv::Scalar(255))), (std::array<double, 4>{0, 0, 1, 1}));
  // The test for foreground is strictly above 128, so a plane of exactly 128 has no box.
  EXPECT_EQ(_mask_norm_bbox(cv::Mat(3, 5, CV_8UC1, cv::Scalar(128))), std::nullopt);
  EXPECT_EQ(_mask_norm_bbox(cv::Mat(3, 5, CV_8UC3, cv::Scalar(255))), std::nullopt);
  EXPECT_EQ(_mask_norm_bbox(cv::Mat()), std::nullopt);
}

// The crop state as a session start leaves it, put back after each case.
class CropState : public ::testing::Test {
 protected:
  // The crop and margin settings are globals shared by the whole process. Without this reset, the
  // windows of one case would change the mappings in the next.
  ~CropState() override {
    detail::CROP_WINDOWS.reset();
    detail::CROP_PLATE_SIZE.reset();
    detail::CROP_INPUT.reset();
    detail::CROP_MARGINS.reset();
    detail::FRAME_MARGIN = app::frame_margin::NO_MARGIN;
    detail::MARGIN_PLATE_SIZE.reset();
  }
};

// The crop windows of a start_video_session request with `params`, read as the host reads them.
std::optional<CropWindows> crop_of(Json params, long long frame_count) {
  namespace messages = app::engine_host::messages::sam3;
  // params is a by-value copy, so callers list just the crop fields and their own object stays
  // untouched.
  params["input_dir"] = "/frames";
  const auto req = options::from_request<messages::StartSessionRequest>(params, messages::START_SESSION_REQUEST);
  return parse_crop_windows(req.crop_windows, req.crop_plate, frame_count);
}

TEST_F(CropState, ParseCropWindows) {
  // Cropping needs both windows and a plate size: a missing or empty plate, or null windows, means
  // no crop and is not an error.
  EXPECT_EQ(crop_of({{"crop_windows", {{0, 0, 9, 9}}}}, 1), std::nullopt);
  EXPECT_EQ(crop_of({{"crop_windows", {{0, 0, 9, 9}}}, {"crop_plate", Json::array()}}, 1), std::nullopt);
  EXPECT_EQ(crop_of({{"crop_windows", nullptr}, {"crop_plate", {20, 10}}}, 1), std::nullopt);
  // Fractions are cut off, not rounded (10.9 becomes 10, 64.7 becomes 64), and a fifth value in a
  // window is ignored.
  const auto parsed = crop_of({{"crop_windows", {{10.9, 20, 30.5, 40, 99}}}, {"crop_plate", {64.7, 48}}}, 1);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->windows.at(0), (CropWindow{10, 20, 30, 40}));
  EXPECT_EQ(parsed->plate, (PixelSize{64, 48}));
  const Json three = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
  try {
    crop_of({{"crop_windows", three}, {"crop_plate", {4, 4}}}, 4);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "crop_windows has 3 entries for 4 frames");
  }
  // Windows past the far edges are allowed; a negative or inverted one is not.
  EXPECT_TRUE(crop_of({{"crop_windows", {{50, 40, 90, 80}}}, {"crop_plate", {64, 48}}}, 1));
  // Ends are inclusive, so 5 to 4 is already inverted. The bad window sits second, behind a valid
  // one, to show that the message gives its zero-based index.
  for (const Json& bad : {Json{-1, 0, 9, 9}, Json{0, -3, 9, 9}, Json{5, 0, 4, 9}, Json{0, 5, 9, 4}}) {
    try {
      crop_of({{"crop_windows", {{0, 0, 9, 9}, bad}}, {"crop_plate", {64, 48}}}, 2);
      FAIL() << bad;
    } catch (const ValueError& e) {
      const std::string text = e.what();
      // rfind with position 0 matches only at the start of the text, which makes this a prefix
      // check.
      EXPECT_EQ(text.rfind("crop window 1 (" + std::to_string(bad[0].get<int>()) + ", ", 0), 0u) << text;
    }
  }
  EXPECT_THROW(crop_of({{"crop_windows", {{0, 0, 9}}}, {"crop_plate", {64, 48}}}, 1), ValueError);
}

TEST_F(CropState, WithoutCropOrMarginEverythingPassesUnchanged) {
  const cv::Mat mask(6, 8, CV_8UC1, cv::Scalar(7));
  // Equal data pointers prove that the very same buffer came back, not merely equal pixels.
  EXPECT_EQ(_crop_to_window(mask, 0).data, mask.data);
  EXPECT_EQ(_restore_to_plate(mask, 0).data, mask.data);
  EXPECT_EQ(_pad_to_margin(mask).data, mask.data);
  EXPECT_EQ(_cut_margin(mask).data, mask.data);
  const WindowPoints out = _points_to_window(Json{{0.25, 0.5}, {0.5, 0.5}}, Json{1.0, 0}, 0);
  EXPECT_EQ(out.points, (Json{{0.25, 0.5}, {0.5, 0.5}}));
  EXPECT_EQ(out.labels, (std::vector<long long>{1, 0}));
  EXPECT_EQ(out.dropped_positive + out.dropped_negative, 0);
}

TEST_F(CropState, CropWindowsMapMasksAndPins) {
  // Windows are left, top, right, bottom with inclusive ends, so 10 to 29 is 20 pixels wide. The
  // 40 x 40 input therefore doubles each side.
  detail::CROP_WINDOWS = std::map<int, CropWindow>{{0, {10, 20, 29, 39}}, {1, {50, 30, 69, 49}}};
  detail::CROP_PLATE_SIZE = PixelSize{64, 48};
  detail::CROP_INPUT = PixelSize{40, 40};
  detail::CROP_MARGINS = std::map<int, Margin>{{1, {.right = 6, .bottom = 2}}};
  cv::Mat plate = cv::Mat::zeros(48, 64, CV_8UC1);
  plate(cv::Rect(15, 25, 10, 10)) = 255;
  const cv::Mat model = _crop_to_window(plate, 0);
  ASSERT_EQ(model.size(), cv::Size(40, 40));
  // The 10 x 10 square lies wholly inside the window and doubles to 20 x 20 at the model's size.
  EXPECT_EQ(cv::countNonZero(model), 20 * 20);
  // A mask that does not have the plate's size is not cropped, and neither is a frame without a
  // window, such as 5.
  EXPECT_EQ(_crop_to_window(cv::Mat::zeros(10, 10, CV_8UC1), 0).size(), cv::Size(10, 10));
  EXPECT_EQ(_crop_to_window(plate, 5).data, plate.data);
  // Back: scaled bilinearly to the window, thresholded, laid on the plate.
  EXPECT_TRUE(same(_restore_to_plate(model, 0), plate));
  cv::Mat at_window(20, 20, CV_8UC1, cv::Scalar(100));
  // A mask already at the window's size is neither scaled nor thresholded, so the value 100
  // survives.
  EXPECT_EQ(cv::sum(_restore_to_plate(at_window, 0))[0], 100.0 * 400);  // kept as it is
  // Frame 1's window reaches past the plate's right and bottom edges: 14 x 18
  // of it lie on the plate, and its margin makes that the model's 20 x 20.
  const cv::Mat restored = _restore_to_plate(cv::Mat(40, 40, CV_8UC1, cv::Scalar(255)), 1);
  EXPECT_EQ(cv::countNonZero(restored), 14 * 18);
  EXPECT_EQ(cv::countNonZero(restored(cv::Rect(50, 30, 14, 18))), 14 * 18);

  // Pins: the left border and the far edge of the last column stay, just past goes.
  const WindowPoints pins = _points_to_window(
      Json{{10.0 / 64, 30.0 / 48}, {30.0 / 64, 30.0 / 48}, {9.9 / 64, 30.0 / 48}, {30.1 / 64, 30.0 / 48}},
      Json{1, 0, 0, 3}, 0);
  // Pixel columns 10 and 30 map to (10 - 10) / 20 = 0 and (30 - 10) / 20 = 1 and are kept; 9.9 and
  // 30.1 fall outside.
  ASSERT_EQ(pins.points.size(), 2u);
  EXPECT_DOUBLE_EQ(pins.points[0][0].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(pins.points[1][0].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(pins.points[0][1].get<double>(), 0.5);
  EXPECT_EQ(pins.labels, (std::vector<long long>{1, 0}));
  EXPECT_EQ(pins.dropped_negative, 1);
  // The pin dropped on the right carried label 3, which counts as positive: only 0 is negative
  // here.
  EXPECT_EQ(pins.dropped_positive, 1);
  // Two labels for three pins: all three count as plus pins.
  const WindowPoints unlabelled = _points_to_window(Json{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, Json{0, 0}, 0);
  EXPECT_EQ(unlabelled.dropped_positive, 3);
  EXPECT_EQ(_points_to_window(Json{{0.2, 0.3}}, nullptr, 7).points, (Json{{0.2, 0.3}}));
  // A margin moves a kept pin onto the padded window.
  const WindowPoints padded = _points_to_window(Json{{60.0 / 64, 40.0 / 48}}, nullptr, 1);
  // Pixel 60 lies 10 columns into the window. The divisor is the window's 20 columns plus its
  // right margin of 6.
  EXPECT_DOUBLE_EQ(padded.points[0][0].get<double>(), 10.0 / 26);
  EXPECT_THROW(_points_to_window(Json{{0.1, 0.2, 0.3}}, nullptr, 0), ValueError);
}

TEST_F(CropState, FrameMarginPadsAndCuts) {
  detail::FRAME_MARGIN = {.left = 2, .top = 0, .right = 0, .bottom = 3};
  detail::MARGIN_PLATE_SIZE = PixelSize{8, 6};
  cv::Mat plate = cv::Mat::zeros(6, 8, CV_8UC1);
  // The block touches the left and bottom edges, the two sides that get a margin, so a wrong
  // offset would show in the round trip.
  plate(cv::Rect(0, 2, 3, 4)) = 255;
  const cv::Mat padded = _pad_to_margin(plate);
  // Width is 8 + 2 and height 6 + 3.
  ASSERT_EQ(padded.size(), cv::Size(10, 9));
  // A mask already at the padded size is not padded twice, and one already at the plate's size is
  // not cut.
  EXPECT_EQ(_pad_to_margin(padded).data, padded.data);
  EXPECT_TRUE(same(_cut_margin(padded), plate));
  EXPECT_EQ(_cut_margin(plate).data, plate.data);
  // Another size is scaled to the plate (nearest) before the padding.
  EXPECT_EQ(_pad_to_margin(cv::Mat(12, 16, CV_8UC1, cv::Scalar(255))).size(), cv::Size(10, 9));
  // Across, (0.5 * 8 + 2) / 10 = 0.6; down, (0.5 * 6 + 0) / 9 = 1/3.
  EXPECT_EQ(_points_into_margin(Json{{0.5, 0.5}}), (Json{{0.6, 1.0 / 3}}));
}

}  // namespace
}  // namespace twk::sam3_host
