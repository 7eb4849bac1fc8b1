// The per-frame EXR delivery in process: the hooks replace the runtime's
// writers, and the replaced movie writer writes EXR frames.

#include <ATen/ATen.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/stderr_capture_test.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Checks the EXR delivery in process, without running a model: a test installs the hooks, hands a
// made-up tensor to the runtime's movie writer, then reads the folder and the lines logged to
// stderr. Installing swaps entries in writer tables shared by the whole process, and the returned
// function puts them back. The fixture keeps its own copy of both tables, so a test that stops
// early does not pass its hooks on. The last test stands apart and covers the staging of a run's
// input files.
bool said(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), "[void_cli] " + text) != lines.end();
}

// (1, 3, frames, 4, 6): channel c of frame t holds t + c / 10 everywhere.
at::Tensor result(std::int64_t frames) {
  // Shapes (1, 1, frames, 1, 1) and (1, 3, 1, 1, 1) broadcast to one value for each channel and
  // frame, then spread over the picture: frame 2, channel 1 holds 2.1. Height 4 and width 6
  // differ, so swapped axes would show.
  const at::Tensor t = at::arange(frames, at::kFloat).view({1, 1, frames, 1, 1});
  const at::Tensor c = at::arange(3, at::kFloat).div(10).view({1, 3, 1, 1, 1});
  return (t + c).expand({1, 3, frames, 4, 6}).contiguous();
}

// The error code makes a missing folder give an empty list instead of an exception. Names are
// sorted because directory order is unspecified.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sorted as text to match names_in, which is not number order once the digits grow:
// shot_1000000.exr comes before shot_999999.exr.
std::vector<std::string> numbered(const std::string& stem, long long first, long long count) {
  std::vector<std::string> names;
  for (long long i = 0; i < count; ++i) names.push_back(delivery_file_name(stem, first + i));
  std::sort(names.begin(), names.end());
  return names;
}

class Delivery : public ::testing::Test {
 protected:
  // OpenCV handles EXR only with its environment switch on; the final 0 in that call keeps a value
  // the user has already set.
  void SetUp() override {
    ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);
    ::unsetenv("VOID_DUMP_RAW");
    kept_utils_ = runtime::utils_module();
    kept_predict_ = runtime::predict_module();
  }
  // Runs after a failed assertion or an exception too, so it also covers tests that never reach
  // their unpatch() and the one that empties a table entry by hand.
  void TearDown() override {
    runtime::utils_module() = kept_utils_;
    runtime::predict_module() = kept_predict_;
  }
  // The utility module's movie writer, as the runtime calls it.
  static void save(const at::Tensor& videos) {
    // The installed hook ignores both the path and the options; frames go to the folder given at
    // installation.
    runtime::utils_module().save_videos_grid(videos, "/nowhere/movie.mp4", {{"fps", 12}});
  }
  stdfs::path target() const { return dir_.path() / "frames"; }

  fs::TempDir dir_{"twk-void-delivery-"};
  runtime::VideoWriters kept_utils_;
  runtime::VideoWriters kept_predict_;
};

TEST_F(Delivery, TheCountDecidesHowManyFramesAreWrittenAndExtraOnesAreDropped) {
  {
    // A count of 0 means no fixed length: all 85 frames are written.
    const Unpatch unpatch = _install_raw_dump_hooks(target() / "all", "plate", 1001, 0);
    save(result(85));
    unpatch();
    EXPECT_EQ(names_in(target() / "all"), numbered("plate", 1001, 85));
  }
  {
    StderrCapture captured;
    // Of 85 frames the first 81 are kept, plate_001001.exr to plate_001081.exr, and 85 - 81 = 4
    // are dropped as padding.
    const Unpatch unpatch = _install_raw_dump_hooks(target() / "run", "plate", 1001, 81);
    save(result(85));
    unpatch();
    EXPECT_EQ(names_in(target() / "run"), numbered("plate", 1001, 81));
    const std::vector<std::string> lines = captured.lines();
    EXPECT_TRUE(said(lines, "dropped 4 padding frame(s) past the run"));
    EXPECT_TRUE(said(lines, "delivery: 81 frame(s) plate_001001.. HxW=4x6 -> " + (target() / "run").string()));
  }
  {
    // The length is checked after the folder is made but before a frame is written, so a short
    // result leaves no partial delivery.
    const Unpatch unpatch = _install_raw_dump_hooks(target() / "short", "plate", 1001, 90);
    try {
      save(result(85));
      ADD_FAILURE() << "a short result was delivered";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "model returned 85 frame(s) for a 90-frame run");
    }
    unpatch();
    EXPECT_TRUE(names_in(target() / "short").empty());
  }
}

TEST_F(Delivery, FramesAreTheResultsValuesWithTheChannelsReversed) {
  const Unpatch unpatch = _install_raw_dump_hooks(target(), "shot", 0, 0);
  save(result(3));
  unpatch();
  // IMREAD_UNCHANGED keeps the 32-bit floats; the default mode would convert the picture to 8
  // bits.
  const cv::Mat frame = cv::imread((target() / "shot_000002.exr").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(frame.type(), CV_32FC3);
  // cv::Size takes width first, so the tensor's 4 rows by 6 columns become (6, 4).
  EXPECT_EQ(frame.size(), cv::Size(6, 4));
  // Read back as BGR: blue is the last channel the model gave, red the first.
  const cv::Vec3f pixel = frame.at<cv::Vec3f>(3, 5);
  // In frame 2 the model's channels hold 2.0, 2.1 and 2.2; the writer flips them, so the last one
  // lands at index 0.
  EXPECT_NEAR(pixel[0], 2.2f, 1e-3);
  EXPECT_NEAR(pixel[1], 2.1f, 1e-3);
  EXPECT_NEAR(pixel[2], 2.0f, 1e-3);
}

TEST_F(Delivery, NamesCarryThePlateNumberInAtLeastSixDigits) {
  // Six is a minimum width that counts the minus sign: -1 becomes -00001, while 1000000 keeps its
  // seven digits.
  const std::vector<std::tuple<std::string, long long, std::string>> cases = {
      {"plate", 1001, "plate_001001.exr"}, {"shot", 0, "shot_000000.exr"},   {"shot", 999999, "shot_999999.exr"},
      {"shot", 1000000, "shot_1000000.exr"}, {"shot", -1, "shot_-00001.exr"}};
  for (const auto& [stem, number, name] : cases) EXPECT_EQ(delivery_file_name(stem, number), name);
  const Unpatch unpatch = _install_raw_dump_hooks(target(), "shot", 999999, 2);
  save(result(2));
  unpatch();
  EXPECT_EQ(names_in(target()), (std::vector<std::string>{"shot_1000000.exr", "shot_999999.exr"}));
}

TEST_F(Delivery, OnlyTheFirstSaveDeliversAndThePreviewWritesNothing) {
  StderrCapture captured;
  const Unpatch unpatch = _install_raw_dump_hooks(target(), "plate", 1, 0);
  save(result(2));
  // The first save marked the delivery done, so these five frames are ignored and two files
  // remain.
  save(result(5));
  runtime::predict_module().save_inout_row(result(2), result(2), result(2), (dir_.path() / "row.mp4").string(), {});
  unpatch();
  EXPECT_EQ(names_in(target()), numbered("plate", 1, 2));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "row.mp4"));
  const std::vector<std::string> lines = captured.lines();
  EXPECT_TRUE(said(lines, "delivery already written; ignoring a later save"));
  EXPECT_TRUE(said(lines, "tuple preview skipped (nothing reads it)"));
}

TEST_F(Delivery, ThePredictModuleKeepsTheNamesItHasAndUnpatchPutsEveryWriterBack) {
  using Own = void (*)(const at::Tensor&, const std::string&, const Json&);
  // Installation replaces the utility table whole, but in the predict table only the entries
  // already filled. This one, emptied beforehand, must stay empty both while hooked and after
  // unpatching.
  runtime::predict_module().save_inout_row = nullptr;
  const Unpatch unpatch = _install_raw_dump_hooks(target(), "plate", 1, 0);
  // target<Own>() gives a pointer only when the std::function holds a plain function of that type.
  // The hooks are lambdas, so null shows that the writer was replaced.
  EXPECT_EQ(runtime::utils_module().save_videos_grid.target<Own>(), nullptr);
  EXPECT_EQ(runtime::predict_module().save_videos_grid.target<Own>(), nullptr);
  EXPECT_FALSE(runtime::predict_module().save_inout_row);
  unpatch();
  for (runtime::VideoWriters* module : {&runtime::utils_module(), &runtime::predict_module()}) {
    ASSERT_NE(module->save_videos_grid.target<Own>(), nullptr);
    EXPECT_EQ(*module->save_videos_grid.target<Own>(), &runtime::own_save_videos_grid);
  }
  EXPECT_TRUE(runtime::utils_module().save_inout_row);
  EXPECT_FALSE(runtime::predict_module().save_inout_row);
}

TEST_F(Delivery, AFailingFrameIsReportedForTheLowestIndexAndTheDeliveryStaysOpen) {
  // A folder already bearing a frame's file name makes that frame's write fail. Frame 9 is blocked
  // before frame 5, so the order of blocking cannot explain why 5 is reported.
  stdfs::create_directories(target() / delivery_file_name("plate", 9));
  stdfs::create_directories(target() / delivery_file_name("plate", 5));
  const Unpatch unpatch = _install_raw_dump_hooks(target(), "plate", 0, 0);
  try {
    save(result(12));
    ADD_FAILURE() << "the delivery did not fail";
  } catch (const RuntimeError& e) {
    // Results are collected in frame order after the pool has finished, so the error of frame 5 is
    // raised ahead of that of frame 9.
    EXPECT_EQ(std::string(e.what()), "could not write " + (target() / "plate_000005.exr").string());
  }
  // A delivery that failed leaves the flag down: a later save tries again.
  stdfs::remove(target() / delivery_file_name("plate", 9));
  stdfs::remove(target() / delivery_file_name("plate", 5));
  // Frames the failed save did write may still be there; the retry writes all 12 under the same
  // names, so the listing comes out exact.
  save(result(12));
  unpatch();
  EXPECT_EQ(names_in(target()), numbered("plate", 0, 12));
}

TEST_F(Delivery, AStemThatIsNoPlainFileNameIsRefusedBeforeAnythingIsMade) {
  // The explicit length 5 keeps the NUL inside the last stem; without it the string would end at
  // "pl", an acceptable name.
  for (const std::string& stem : {std::string("a/b"), std::string("a\\b"), std::string(".."), std::string("."),
                                 std::string(), std::string("pl\0te", 5)}) {
    EXPECT_THAT([&] { _install_raw_dump_hooks(target(), stem, 1, 0); },
                ThrowsMessage<ValueError>(StartsWith("delivery_stem must be a plain file name, got '")))
        << stem;
    EXPECT_FALSE(stdfs::exists(target()));
  }
  using Own = void (*)(const at::Tensor&, const std::string&, const Json&);
  // The stem is checked before the writers are swapped, so a refusal leaves the runtime's own
  // function in place.
  EXPECT_NE(runtime::utils_module().save_videos_grid.target<Own>(), nullptr);
}

TEST_F(Delivery, TheRequestsKeyWinsOverTheSwitch) {
  EXPECT_FALSE(_dump_raw_enabled(Json::object()));
  ::setenv("VOID_DUMP_RAW", "yes", 1);
  EXPECT_TRUE(_dump_raw_enabled(Json::object()));
  EXPECT_FALSE(_dump_raw_enabled({{"dump_raw_levels", false}}));
  // A null key still counts as given: it reads as off and does not fall back to the environment,
  // which says yes here.
  EXPECT_FALSE(_dump_raw_enabled({{"dump_raw_levels", nullptr}}));
  ::unsetenv("VOID_DUMP_RAW");
  EXPECT_TRUE(_dump_raw_enabled({{"dump_raw_levels", true}}));
}

TEST(StageInputs, CopiesKeepTheirTimesAndThePromptFileIsOneAsciiLine) {
  fs::TempDir dir("twk-void-stage-");
  fs::write_atomic(dir.path() / "plate.mov", "plate bytes");
  fs::write_atomic(dir.path() / "mask.mkv", "mask bytes");
  // Thirty hours back, so a preserved time cannot be confused with the moment of copying.
  const auto then = stdfs::last_write_time(dir.path() / "plate.mov") - std::chrono::hours(30);
  stdfs::last_write_time(dir.path() / "plate.mov", then);
  stdfs::create_directories(dir.path() / "seq");
  stage_inputs(dir.path() / "seq", dir.path() / "plate.mov", dir.path() / "mask.mkv",
               "une rue d\u00e9serte \u2014 \U0001F600");
  EXPECT_EQ(fs::read_file(dir.path() / "seq" / "input_video.mp4"), "plate bytes");
  EXPECT_EQ(fs::read_file(dir.path() / "seq" / "quadmask_0.mp4"), "mask bytes");
  EXPECT_EQ(stdfs::last_write_time(dir.path() / "seq" / "input_video.mp4"), then);
  // The raw string expects literal escapes. The emoji U+1F600 lies beyond 16 bits and so becomes
  // the surrogate pair d83d, de00.
  EXPECT_EQ(fs::read_file(dir.path() / "seq" / "prompt.json"),
            R"({"bg": "une rue d\u00e9serte \u2014 \ud83d\ude00"})");
  // The source must survive, since staging copies the user's file and does not move it.
  EXPECT_EQ(fs::read_file(dir.path() / "plate.mov"), "plate bytes");
}

}  // namespace
}  // namespace twk::void_host
