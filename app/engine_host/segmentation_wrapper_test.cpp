// The segmentation wrapper on a real sam3_host with a weight-free checkpoint, on
// a drawn clip: a white square moving 6 px a frame over a still texture.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/segmentation_wrapper.hpp"
#include "app/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"

namespace twk::app::segmentation_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace proc_handles = engine_host::proc_handles;

// The last frame, 11, has its square at x 86 to 117, inside the 192 px width. Past frame 23 the
// square would leave the plate, and taking that region of the image would throw.
constexpr int FRAMES = 12;
constexpr int WIDTH = 192;
constexpr int HEIGHT = 128;
constexpr int SIDE = 32;

cv::Rect square_at(int frame) { return {20 + 6 * frame, 48, SIDE, SIDE}; }

cv::Mat truth(int frame) {
  cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
  mask(square_at(frame)).setTo(255);
  return mask;
}

// Intersection over union of the nonzero pixels; two empty masks count as equal, which also avoids
// dividing by zero. For the 32 px square, a mask shifted by one pixel scores 992 / 1056 = 0.94 and
// one shifted by two 960 / 1088 = 0.88, so the test's bound of 0.9 tolerates one pixel only.
double iou(const cv::Mat& a, const cv::Mat& b) {
  const double either = cv::countNonZero((a != 0) | (b != 0));
  return either == 0 ? 1.0 : cv::countNonZero((a != 0) & (b != 0)) / either;
}

class SegWrapper : public ::testing::Test {
 protected:
  // The weight-free checkpoint, made once by the fixture tool.
  static void SetUpTestSuite() {
    // Shared by the whole suite, so the checkpoint tool runs once and not before each test.
    weights_ = std::make_unique<fs::TempDir>("twk-sam3-weights-");
    ASSERT_EQ(process::spawn({twk::test_support::built_program("sam3_make_checkpoint"), (weights_->path() / "sam3.1.safetensors").string()},
                             {.out = process::Stream::Null})
                  .wait(),
              0);
  }
  static void TearDownTestSuite() { weights_.reset(); }
  static inline std::unique_ptr<fs::TempDir> weights_;

  void SetUp() override {
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    // temp_directory_path() throws when TMPDIR names no existing folder, and new_stop_file falls
    // back to it when XDG_RUNTIME_DIR is unset, so this folder must exist before a host starts.
    stdfs::create_directories(dir_.path() / "tmp");
    stdfs::create_directories(clip());
    cv::Mat texture(HEIGHT, WIDTH, CV_8UC3);
    // The fixed seed draws the same texture on each run. Its values stay below 150, so the square
    // at 255 stands out clearly.
    cv::RNG rng(11);
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
    for (int f = 0; f < FRAMES; ++f) {
      // A cv::Mat copy shares its pixels; without clone() the squares of earlier frames would pile
      // up in the texture.
      cv::Mat frame = texture.clone();
      frame(square_at(f)).setTo(cv::Scalar::all(255));
      cv::imwrite((clip() / cv::format("frame_%06d.png", f)).string(), frame);
    }
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  stdfs::path clip() const { return dir_.path() / "clip"; }
  WrapperConfig config() const {
    return WrapperConfig::from_json(
        {{"sam3_host", twk::test_support::built_program("sam3_host")}, {"sam3_checkpoint_dir", weights_->path().string()}});
  }
  // The square's centre as fractions of the plate.
  static Json centre_of(int frame) {
    // For frame 0 this is (20 + 16) / 192 = 0.1875 across and (48 + 16) / 128 = 0.5 down.
    const cv::Rect at = square_at(frame);
    return Json::array({(at.x + SIDE / 2.0) / WIDTH, (at.y + SIDE / 2.0) / HEIGHT});
  }

  fs::TempDir dir_{"twk-seg-wrapper-"};
};

TEST_F(SegWrapper, ASessionRelaysItsProgressOnTheCallingThreadTakesAPinPromptAndCloses) {
  Sam3HostWrapper wrapper(config());
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> said;
  const Json opened = wrapper.start_video_session(
      {{"input_dir", clip().string()}, {"frame_margin", true}},
      [&](long long current, long long total, const std::string& message) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        said.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + message);
      });
  EXPECT_EQ(said, (std::vector<std::string>{"0/12 Waking the tracker...", "0/12 Reading the frames...", "0/1 Ready."}));
  EXPECT_EQ(opened["frame_count"], FRAMES);
  const std::optional<pid_t> host = wrapper.child_pid();
  ASSERT_TRUE(host);

  const std::string pinned = (dir_.path() / "pin.png").string();
  const Json prompt = wrapper.add_prompt({{"session_id", opened["session_id"]},
                                          {"frame_index", 0},
                                          {"points", {centre_of(0)}},
                                          {"point_labels", {1}},
                                          {"obj_id", 1},
                                          {"output_path", pinned}});
  EXPECT_EQ(prompt["detected"], true) << prompt;
  EXPECT_GT(iou(cv::imread(pinned, cv::IMREAD_GRAYSCALE), truth(0)), 0.9);

  // A refusal raises the host's own text; the child and its session stay.
  try {
    // Leaves out obj_id on purpose, to make the host refuse the request.
    wrapper.add_prompt({{"frame_index", 2}, {"points", {centre_of(2)}}});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "video point prompts require obj_id");
  }
  // The same process id shows that a refused request did not cost the child, so the session opened
  // above can still be closed.
  EXPECT_EQ(wrapper.child_pid(), host);
  EXPECT_EQ(wrapper.close_video_session({{"session_id", opened["session_id"]}}), (Json{{"status", "closed"}}));
}

TEST_F(SegWrapper, ACallbacksStopComesOutUnchangedAndTheNextRequestRunsOnAFreshChild) {
  Sam3HostWrapper wrapper(config());
  EXPECT_THROW(wrapper.start_video_session({{"input_dir", clip().string()}},
                                           [](long long, long long, const std::string&) {
                                             // Thrown from inside the relay of the first progress
                                             // event, while the host is still working on the
                                             // request.
                                             throw JobCancelledError("shot010", 0);
                                           }),
               JobCancelledError);
  EXPECT_EQ(wrapper.child_pid(), std::nullopt);
  // With no label this waits for every registered child, so the empty text means that none is left
  // running.
  EXPECT_EQ(proc_handles::wait_for_ended(1.0), "");
  EXPECT_EQ(wrapper.request("ping", Json::object()).value("status", ""), "ok");
  EXPECT_TRUE(wrapper.child_pid());
}

TEST_F(SegWrapper, ACancelStopsTheChildsTreeAndTheNextRequestRunsOnAFreshChildAndAMissingProgramIsNamed) {
  Sam3HostWrapper wrapper(config());
  std::optional<pid_t> first;
  // Stopped while a request is in flight, from another thread; whether the
  // reply was out before the stop or not, the child is gone.
  try {
    wrapper.start_video_session({{"input_dir", clip().string()}}, [&](long long, long long, const std::string&) {
      // Later progress events must not cancel again or replace the process id noted first.
      if (first) return;
      // Read before the cancel, as afterwards there may be no child to ask.
      first = wrapper.child_pid();
      // The join holds this callback until cancel() has returned, so the stop falls within the
      // request. cancel() must therefore not wait for the request to finish, or both threads would
      // hang.
      std::thread([&wrapper] { wrapper.cancel(); }).join();
    });
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("ended during start_video_session"), std::string::npos) << e.what();
  }
  // Fails if no progress event came, in which case nothing was cancelled and the checks below
  // would mean nothing.
  ASSERT_TRUE(first);
  EXPECT_EQ(proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S), "");
  EXPECT_FALSE(process::is_running(*first));
  EXPECT_EQ(wrapper.request("ping", Json::object()).value("status", ""), "ok");
  EXPECT_NE(wrapper.child_pid(), first);

  WrapperConfig absent = config();
  absent.sam3_host = (dir_.path() / "no_such_host").string();
  Sam3HostWrapper missing(absent);
  try {
    // The constructor above did not throw for the absent program; the child is started at the
    // first request, so the error comes out here and must name the path.
    missing.add_prompt({{"frame_index", 0}});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(absent.sam3_host), std::string::npos) << e.what();
  }
  EXPECT_THROW(WrapperConfig::from_json({{"sam3_host", 3}}), ValueError);
}

TEST_F(SegWrapper, AChildCancelledAfterItsReplyOrDeadBetweenCallsGivesWayToAFreshOne) {
  Sam3HostWrapper wrapper(config());
  ASSERT_EQ(wrapper.request("ping", Json::object()).value("status", ""), "ok");
  // One ending goes through the wrapper, the other kills the process behind its back, so that the
  // wrapper has to notice the death by itself.
  const std::vector<std::function<void(pid_t)>> endings = {[&wrapper](pid_t) { wrapper.cancel(); },
                                                           [](pid_t child) { ::kill(child, SIGKILL); }};
  for (const auto& end : endings) {
    // Read anew in each round: the second one kills the child that the first round's ping started.
    const std::optional<pid_t> gone = wrapper.child_pid();
    ASSERT_TRUE(gone);
    end(*gone);
    // kill() returns before the process is gone, so a ping sent at once could still reach the
    // dying child.
    ASSERT_TRUE(test_support::eventually([&] { return test_support::child_ended(*gone); }));
    EXPECT_EQ(wrapper.request("ping", Json::object()).value("status", ""), "ok");
    EXPECT_NE(wrapper.child_pid(), gone);
  }
}

}  // namespace
}  // namespace twk::app::segmentation_wrapper
