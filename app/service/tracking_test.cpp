// Tracking through the job dispatch on the real service and a real sam3_host
// with a weight-free checkpoint, on a drawn clip: a white square moving 5 px a
// frame over a still texture, prompted on its first frame with a plus pin on
// the square and minus pins around it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "app/errors.hpp"
#include "app/progress_context.hpp"
#include "app/service/vorlane_service.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/job_router/job_router.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"

namespace twk::app::service {
namespace {

namespace jr = job_router;
namespace seg = seg_session;
using JT = job_queue::JobType;

constexpr int TRACK_FRAMES = 10;
constexpr int WIDTH = 192;
constexpr int HEIGHT = 128;
constexpr int SIDE = 32;
constexpr long long FIRST = 1001;

cv::Rect square_at(int frame) { return {24 + 5 * frame, 48, SIDE, SIDE}; }

class Tracking : public ::testing::Test {
 protected:
  // The weight-free checkpoint, made once by the fixture tool.
  static void SetUpTestSuite() {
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
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    stdfs::create_directories(dir_.path() / "tmp");
    const stdfs::path frames = root() / "Frames";
    stdfs::create_directories(frames);
    cv::Mat texture(HEIGHT, WIDTH, CV_8UC3);
    cv::RNG(11).fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
    for (int f = 0; f < TRACK_FRAMES; ++f) {
      cv::Mat frame = texture.clone();
      frame(square_at(f)).setTo(cv::Scalar::all(255));
      cv::imwrite((frames / cv::format("plate_%06lld.png", FIRST + f)).string(), frame);
    }
    clip_.input_asset = clip_status::ClipAsset(frames.string(), "sequence");

    seg::Layer& layer = session_.create_layer("Square");
    const std::shared_ptr<seg::Keyframe> keyframe = session_.get_or_create_keyframe_for_layer(layer.object_id, 0);
    const cv::Rect at = square_at(0);
    keyframe->prompt.points = {{(at.x + SIDE / 2.0) / WIDTH, (at.y + SIDE / 2.0) / HEIGHT},
                               {0.05, 0.1},
                               {0.95, 0.1},
                               {0.5, 0.9}};
    keyframe->prompt.labels = {1, 0, 0, 0};
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  stdfs::path root() const { return dir_.path() / "shot010"; }
  stdfs::path layer_dir() const { return root() / clip_layout::alpha_layer_subdir("sam", 1); }
  void track(const Json& params = Json::object()) {
    jr::JobParams job{.values = params};
    jr::run_pipeline_job(service_, {.job_type = JT::SAM3_TRACK, .clip = clip_, .session = &session_,
                                    .params = job, .ctx = &ctx_});
  }

  fs::TempDir dir_{"twk-service-tracking-"};
  clip_status::ClipEntry clip_{.name = "shot010", .root_path = root().string()};
  seg::SegSession session_;
  progress_context::ProgressContext ctx_{{.clip_name = "shot010"}};
  VorlaneService service_{{.segmentation = {.sam3_host = twk::test_support::built_program("sam3_host"),
                                            .checkpoint_dir = weights_->path().string()}}};
};

double iou(const cv::Mat& a, const cv::Mat& b) {
  const double either = cv::countNonZero((a != 0) | (b != 0));
  return either == 0 ? 1.0 : cv::countNonZero((a != 0) & (b != 0)) / either;
}

// Tracked both ways from a keyframe in the middle, the anchor's mask is
// written by either pass: the count is of the layer's frames all the same.
TEST_F(Tracking, ATrackBothWaysCountsEachFrameOnce) {
  const std::shared_ptr<seg::Keyframe> first = session_.get_or_create_keyframe_for_layer(1, 0);
  const std::shared_ptr<seg::Keyframe> middle = session_.get_or_create_keyframe_for_layer(1, TRACK_FRAMES / 2);
  middle->prompt = first->prompt;
  const cv::Rect at = square_at(TRACK_FRAMES / 2);
  middle->prompt.points[0] = {(at.x + SIDE / 2.0) / WIDTH, (at.y + SIDE / 2.0) / HEIGHT};
  session_.delete_keyframe_for_layer(1, 0);
  const long long published = service_.track_segmentation_layers(
      session_, {.frames_dir = (root() / "Frames").string(),
                 .masks_base_dir = (root() / "alpha" / "Hard").string(),
                 .total_frames = TRACK_FRAMES,
                 .start_frame = FIRST});
  EXPECT_EQ(published, TRACK_FRAMES);
}

TEST_F(Tracking, ATrackPublishesTheLayersMasksOnEveryFrameAndRecordsItsOutcome) {
  track();
  for (int f = 0; f < TRACK_FRAMES; ++f) {
    const stdfs::path mask = layer_dir() / cv::format("layer_1_%06lld.png", FIRST + f);
    ASSERT_TRUE(stdfs::exists(mask)) << mask;
    cv::Mat truth = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
    truth(square_at(f)).setTo(255);
    EXPECT_GT(iou(cv::imread(mask.string(), cv::IMREAD_GRAYSCALE), truth), 0.8) << mask;
  }
  EXPECT_TRUE(session_.objects.find(1)->tracked);
  EXPECT_TRUE(session_._partial_track_stop.is_null());
  // The layer's bounds cover the square's whole path, and little more.
  const std::vector<double> box = session_._track_layer_bboxes.at(1);
  const cv::Rect first = square_at(0);
  const cv::Rect last = square_at(TRACK_FRAMES - 1);
  EXPECT_NEAR(box[0], static_cast<double>(first.x) / WIDTH, 0.03);
  EXPECT_NEAR(box[1], static_cast<double>(first.y) / HEIGHT, 0.03);
  EXPECT_NEAR(box[2], static_cast<double>(last.x + SIDE) / WIDTH, 0.03);
  EXPECT_NEAR(box[3], static_cast<double>(last.y + SIDE) / HEIGHT, 0.03);
  // The job's bar ran full, frame by frame.
  const std::vector<progress_context::Call> calls = ctx_.recorded();
  const auto set_in = std::count_if(calls.begin(), calls.end(), [](const progress_context::Call& call) {
    return call.operation == "bar.set_in_section";
  });
  EXPECT_GE(set_in, TRACK_FRAMES - 1);
  EXPECT_EQ(calls.back().operation, "bar.done_all");

  EXPECT_FALSE(stdfs::exists(layer_dir() / "obj_1_001001.png"));

  // A retrack starts the layer's folder empty: a frame of an earlier, longer track goes.
  cv::imwrite((layer_dir() / "layer_1_001099.png").string(), cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1));
  track({{"track_mode", "retrack"}});
  EXPECT_FALSE(stdfs::exists(layer_dir() / "layer_1_001099.png"));
  EXPECT_TRUE(stdfs::exists(layer_dir() / "layer_1_001001.png"));
}

// Stopped once the host has written a few of the layer's masks: the stop
// counts the frames kept, and they are the layer's frames, not the host's
// object pictures.
TEST_F(Tracking, AStoppedTrackKeepsTheFramesItTrackedAndCountsThem) {
  const auto pictures = [this](std::string_view prefix) {
    long long count = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(layer_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      count += it->path().filename().string().starts_with(prefix) && !fs::is_staging_name(it->path());
    }
    return count;
  };
  ctx_.set_on_bar([&](const progress_context::Bar& bar) {
    if (ctx_.is_cancelled() || bar.frame_current().value_or(0) < 2) return;
    twk::test_support::eventually([&] { return pictures("obj_") >= 2; });
    ctx_.cancel();
  });
  try {
    track();
    FAIL() << "the track was not stopped";
  } catch (const JobCancelledError& e) {
    EXPECT_GE(e.frames(), 2);
    EXPECT_EQ(e.frames(), pictures("layer_1_"));
    EXPECT_EQ(e.what(), "Job cancelled for 'shot010' after " + std::to_string(e.frames()) + " frames");
  }
  EXPECT_EQ(pictures("obj_"), 0);
}

TEST_F(Tracking, AHostRefusalIsAVorlaneErrorNamingTheLayerAndASessionWithoutPromptsIsRefused) {
  // Phrases beside pins are refused by the host for a video prompt.
  session_.get_or_create_keyframe_for_layer(1, 0)->prompt.texts = {"white"};
  try {
    track();
    FAIL() << "no error";
  } catch (const VorlaneError& e) {
    EXPECT_STREQ(e.what(),
                 "Tracking layer 'Square 1' (id 1) failed: video add_prompt cannot combine text(s) and points; "
                 "materialize text+pins to mask_path first");
  }
  session_.get_or_create_keyframe_for_layer(1, 0)->prompt.texts.clear();
  seg::SegSession empty;
  jr::JobParams job{.values = Json::object()};
  try {
    jr::run_pipeline_job(service_, {.job_type = JT::SAM3_TRACK, .clip = clip_, .session = &empty, .params = job});
    FAIL() << "no error";
  } catch (const VorlaneError& e) {
    EXPECT_STREQ(e.what(), "No layer has a keyframe prompt to track");
  }
}

}  // namespace
}  // namespace twk::app::service
