// Clean-up jobs through the job dispatch on the pipeline service and the real
// void_host, on the scene library's walker against the frames shot without
// him: masks filled where the track lost him, and the ring of his outline
// that a mask half misses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/json_state.hpp"
#include "app/names.hpp"
#include "app/service/vorlane_service.hpp"
#include "cli/void_host/cleanup_fixture_test.hpp"
#include "models/scene_library/presets.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::service {
namespace {

namespace t = inpaint_jobs::testing;
namespace scenes = models::scene_library;

constexpr int FRAMES = 24;
const cv::Size SIZE(320, 240);
// The fixture configuration's dilate_width and the host's feather round the
// second pass's region.
constexpr int DILATE_WIDTH = 3;
constexpr int FEATHER_PX = 4;

cv::Mat disc(int radius) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * radius + 1, 2 * radius + 1}); }

// The walker's scene as a project: the plate, his true masks on the frames
// `tracked` keeps, and what each frame shows without him.
struct WalkerProject {
  t::Project project;
  std::vector<cv::Mat> visible;
  std::vector<cv::Mat> background;
};

WalkerProject walker_project(const stdfs::path& root, const std::function<bool(int)>& tracked) {
  const scenes::Scene scene(scenes::cleanup_scene("walker_removed", {SIZE, FRAMES, 1}));
  WalkerProject made;
  made.project.root = root;
  const stdfs::path plate = root / "source" / "frames";
  const stdfs::path masks = clip_layout::ClipLayout(root).sam_layer_dir(t::LAYER);
  stdfs::create_directories(plate);
  stdfs::create_directories(masks);
  for (int i = 0; i < FRAMES; ++i) {
    const scenes::Frame frame = scene.frame(i);
    const long long disk = 1001 + i;
    cv::imwrite((plate / fmt::format("plate_{:06d}.png", disk)).string(), frame.image);
    if (tracked(i)) {
      cv::imwrite((masks / app::names::name("obj", t::LAYER, {.frame = disk})).string(), frame.visible[0]);
    }
    made.visible.push_back(frame.visible[0]);
    made.background.push_back(frame.background);
  }
  made.project.clip = clip_status::ClipEntry{.name = "walk010", .root_path = root.string()};
  made.project.clip.input_asset = clip_status::ClipAsset(plate.string(), "sequence");
  made.project.clip.state = clip_status::ClipStatus::MASKED;
  seg_session::SegSession session;
  session.layers.emplace_back(t::LAYER, "Walker", "#ff8800");
  made.project.session = seg_session::SegSession::from_dict(session.to_dict());
  return made;
}

// Where the plate lies within `levels` of the truth (the largest difference
// over the channels).
cv::Mat near_truth(const cv::Mat& plate, const cv::Mat& truth, int levels) {
  cv::Mat difference;
  cv::absdiff(plate, truth, difference);
  std::vector<cv::Mat> channels;
  cv::split(difference, channels);
  return cv::max(cv::max(channels[0], channels[1]), channels[2]) <= levels;
}

double share(const cv::Mat& where, const cv::Mat& of) {
  return cv::countNonZero(where & of) / static_cast<double>(std::max(1, cv::countNonZero(of)));
}

class CleanupScene : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARNWICK_CACHE_DIR", (dir_.path() / "cache").c_str(), 1); }

  // The job's run folder.
  stdfs::path clean(WalkerProject& made, bool fill) {
    job_router::JobParams params{.values = {{"layer_id", t::LAYER},
                                            {"prompt", "an empty street"},
                                            {"sample_size", fmt::format("{}x{}", SIZE.height, SIZE.width)},
                                            {"num_inference_steps", 2},
                                            {"enable_pass2", true},
                                            {"fill_missing_masks", fill}}};
    job_router::run_pipeline_job(service_, {.job_type = job_queue::JobType::VOID_CLEANUP,
                                            .clip = made.project.clip,
                                            .session = &made.project.session,
                                            .params = params,
                                            .ctx = &ctx_});
    return made.project.root / clip_layout::cleanup_run_subdir("void", t::LAYER, 1);
  }

  fs::TempDir dir_{"twk-cleanup-scene-"};
  VorlaneService service_{
      {.matte_host = twk::test_support::built_program("matte_host"), .void_config = t::void_config(true)}};
  progress_context::ProgressContext ctx_{{.clip_name = "walk010"}};
};

TEST_F(CleanupScene, FramesTheTrackLostAreFilledAlongTheWalkersMotionAndCleanedAsWellAsTheOthers) {
  const auto tracked = [](int i) { return i % 4 != 3; };
  WalkerProject made = walker_project(dir_.path() / "walk010", tracked);
  const stdfs::path run = clean(made, true);
  const Json record = json_state::read(run / "params.json").value();
  std::vector<long long> lost;
  for (int i = 0; i < FRAMES; ++i) {
    if (!tracked(i)) lost.push_back(1001 + i);
  }
  EXPECT_EQ(record["filled_frames"], Json(lost));
  EXPECT_EQ(record["params"]["raw_dump_pass"], "pass2");

  // The share of the walker still showing (more than 12 levels off the
  // frame shot without him, eight times the sensor's noise), on the frames
  // filled and the frames tracked. A copy of the mask before leaves 8 times
  // as much on the filled frames.
  for (const stdfs::path& folder : {run / "pass1", cleanup_delivery::sequence_dir(run)}) {
    const std::vector<cv::Mat> frames = t::delivered_frames(folder);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES)) << folder;
    double left[2] = {0, 0};
    int count[2] = {0, 0};
    for (int i = 0; i < FRAMES; ++i) {
      left[tracked(i)] += 1.0 - share(near_truth(frames[i], made.background[i], 12), made.visible[i]);
      ++count[tracked(i)];
    }
    const double on_filled = left[0] / count[0];
    const double on_tracked = left[1] / count[1];
    EXPECT_LE(on_filled, 1.5 * on_tracked) << folder << ": " << on_filled << " against " << on_tracked;
    EXPECT_LE(on_filled, 0.10) << folder;
  }
}

TEST_F(CleanupScene, TheRingOfTheOutlineAMaskHalfMissesIsCleanedWithTheWalker) {
  WalkerProject made = walker_project(dir_.path() / "walk010", [](int) { return true; });
  const stdfs::path run = clean(made, false);
  // On every frame of both passes, within 3 px outside his mask, as much of
  // the picture lies within 8 levels of the truth as on the pixels no pass
  // may change. A first pass that repaints the bare mask leaves his outline
  // there (a third of those pixels off).
  for (const stdfs::path& folder : {run / "pass1", cleanup_delivery::sequence_dir(run)}) {
    const std::vector<cv::Mat> frames = t::delivered_frames(folder);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES)) << folder;
    for (int i = 0; i < FRAMES; ++i) {
      cv::Mat around, changeable;
      cv::dilate(made.visible[i], around, disc(3));
      cv::dilate(made.visible[i], changeable, disc(DILATE_WIDTH + FEATHER_PX + 2));
      const cv::Mat near = near_truth(frames[i], made.background[i], 8);
      EXPECT_GE(share(near, around & ~made.visible[i]), 0.95 * share(near, ~changeable)) << folder << " " << i;
    }
  }
}

}  // namespace
}  // namespace twk::app::service
