// A clean-up job through the job dispatch on the pipeline service, on the real
// void_host and the fixture project: the run folder, its record, the clip's
// state, the cleaned frames against the known background, the quad-mask
// levels, and a second identical run from the input cache.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <opencv2/videoio.hpp>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/json_state.hpp"
#include "app/service/vorlane_service.hpp"
#include "cli/void_host/cleanup_fixture_test.hpp"
#include "core/log.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::service {
namespace {

namespace t = inpaint_jobs::testing;

// Keeps the order in which the object yields its keys. The lists compared below are not
// alphabetical, so those checks depend on `Json` keeping insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The grey level of every frame of the movie (its first channel).
std::vector<cv::Mat> movie_levels(const stdfs::path& movie) {
  // A movie that cannot be opened gives no frames, so the result is empty and shows up in the
  // caller's check of the count.
  cv::VideoCapture capture(movie.string());
  std::vector<cv::Mat> levels;
  cv::Mat frame;
  while (capture.read(frame)) {
    // Declared inside the loop on purpose: copying a `cv::Mat` shares its pixels, so one reused
    // channel would leave each entry of the list showing the last frame.
    cv::Mat channel;
    cv::extractChannel(frame, channel, 0);
    levels.push_back(channel);
  }
  return levels;
}

// Runs whole jobs through the dispatch, with one set of parameters and one progress context for
// the jobs of a test.
class CleanupService : public ::testing::Test {
 protected:
  // The service member is already built when this runs, so the variable reaches only code that
  // reads it later, such as during a job.
  void SetUp() override { ::setenv("TARNWICK_CACHE_DIR", (dir_.path() / "cache").c_str(), 1); }
  // The test reads the clip's state from `project` after the job, so the dispatch has to update
  // this clip and not a copy of it.
  void clean(t::Project& project) {
    job_router::run_pipeline_job(service_, {.job_type = job_queue::JobType::VOID_CLEANUP,
                                            .clip = project.clip,
                                            .session = &project.session,
                                            .params = params_,
                                            .ctx = &ctx_});
  }
  // Declared before the service so that the folder outlives it.
  fs::TempDir dir_{"twk-cleanup-service-"};
  VorlaneService service_{{.matte_host = twk::test_support::built_program("matte_host"), .void_config = t::void_config()}};
  job_router::JobParams params_{.values = {{"layer_id", t::LAYER},
                                           {"prompt", "an empty street"},
                                           {"sample_size", "96x168"},
                                           {"num_inference_steps", 2},
                                           {"dump_raw_levels", false}}};
  progress_context::ProgressContext ctx_{{.clip_name = "shot010"}};
};

TEST_F(CleanupService, AJobCleansTheLayerIntoItsFirstVersion) {
  t::Project project = t::make_project(dir_.path() / "shot010");
  clean(project);

  const stdfs::path run = project.root / clip_layout::cleanup_run_subdir("void", t::LAYER, 1);
  EXPECT_TRUE(stdfs::is_regular_file(run / "input" / "plate.mp4"));
  EXPECT_TRUE(stdfs::is_regular_file(run / "input" / "quadmask.mp4"));
  EXPECT_FALSE(stdfs::is_empty(cleanup_delivery::proxy_dir(run)));
  const Json record = json_state::read(run / "params.json").value();
  const std::vector<std::string> keys = keys_of(record);
  // Five keys from the front and nine from the back are compared below. With fewer than 14 the two
  // ranges would overlap or run outside the vector, so the test stops here.
  ASSERT_GE(keys.size(), 14u);
  // Only the two ends of the record are held to an order; keys may be added between them. The list
  // under `params` is compared whole, so a new parameter has to be added there.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"engine", "clip", "layer_id", "layer_name", "layer_uid"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 9, keys.end()),
            (std::vector<std::string>{"model_artifact_uid", "run_idx", "version", "run_dir", "delivery", "prompt",
                                      "params", "elapsed_sec", "wall_elapsed_sec"}));
  EXPECT_EQ(keys_of(record["params"]),
            (std::vector<std::string>{"input", "dilate_px", "fps", "gpu_memory_mode", "sample_size",
                                      "sample_size_asked", "sample_effective_wh", "num_inference_steps",
                                      "guidance_scale", "temporal_window_size", "max_video_length", "seed",
                                      "grow_edge_px", "fill_missing_masks", "crop_box", "crop_scale",
                                      "crop_aspect_delta", "input_aspect_mismatch", "frame_range", "layer_ids",
                                      "raw_dump_pass", "dump_raw_levels", "effect_rects_norm"}));
  EXPECT_EQ(record["layer_name"], "Lamp post");
  EXPECT_EQ(record["run_idx"], 1);
  EXPECT_EQ(record["delivery"]["first"], 1001);
  // 48 frames from 1001 on: 1001 + 48 - 1 = 1048.
  EXPECT_EQ(record["delivery"]["last"], 1048);
  EXPECT_EQ(record["params"]["raw_dump_pass"], "pass1");
  // The job asked for false, yet the record is expected to say true: it holds the value the run
  // used, not the one asked for.
  EXPECT_EQ(record["params"]["dump_raw_levels"], true);
  EXPECT_EQ(record["params"]["sample_size_asked"], "96x168");
  EXPECT_EQ(record["params"]["layer_ids"], Json::array({t::LAYER}));
  EXPECT_EQ(project.clip.state, clip_status::ClipStatus::READY);

  const stdfs::path delivered = cleanup_delivery::sequence_dir(run);
  const std::string stem = record["delivery"]["stem"].get<std::string>();
  // Checks the names at both ends only; the count of 48 below covers the frames between.
  for (const long long disk : {1001LL, 1048LL}) {
    EXPECT_TRUE(stdfs::is_regular_file(delivered / fmt::format("{}_{:06d}.exr", stem, disk))) << disk;
  }
  const std::vector<cv::Mat> frames = t::delivered_frames(delivered);
  ASSERT_EQ(frames.size(), 48u);
  // Measured against the known background only where the object passed, since a figure over the
  // whole picture would be dominated by pixels that hardly change.
  EXPECT_GE(t::psnr_in_path(frames, project.truth), 25.0);

  // The quad mask: the object at 0 and the rest kept at 255, each within 2,
  // away from the edges the grid snaps (checked at a quarter of the size).
  const std::vector<cv::Mat> levels = movie_levels(run / "input" / "quadmask.mp4");
  ASSERT_EQ(levels.size(), 48u);
  // At a quarter of the size, 17 by 17 reaches 8 pixels to each side, which is about 32 pixels in
  // the movie itself.
  const cv::Mat wide = cv::getStructuringElement(cv::MORPH_RECT, {17, 17});
  for (std::size_t i = 0; i < levels.size(); ++i) {
    cv::Mat level, path, inside, around;
    // Nearest neighbour picks existing pixels. A smoothing filter would mix 0 and 255 along the
    // edges and produce levels the movie does not hold.
    cv::resize(levels[i], level, levels[i].size() / 4, 0, 0, cv::INTER_NEAREST);
    // Scaled to the size of `level`, because the movie and the project's own frames need not have
    // the same dimensions.
    cv::resize(project.truth.path[i], path, level.size(), 0, 0, cv::INTER_NEAREST);
    // Shrinking the object here and growing it in the next line leaves a band on both sides of its
    // edge that neither check looks at.
    cv::erode(path, inside, wide);
    cv::dilate(path, around, wide);
    double low = 0, high = 0;
    cv::minMaxLoc(level, &low, &high, nullptr, nullptr, inside);
    // The highest level inside bounds every pixel there, and the lowest level outside does the
    // same for the kept area below.
    EXPECT_LE(high, 2.0) << "frame " << i;
    cv::minMaxLoc(level, &low, &high, nullptr, nullptr, ~around);
    EXPECT_GE(low, 253.0) << "frame " << i;
  }

}

TEST_F(CleanupService, ASecondIdenticalJobTakesBothMoviesFromTheInputCache) {
  t::Project project = t::make_project(dir_.path() / "shot010", {.frames = 12, .width = 320, .height = 180});
  clean(project);
  // Opened after the first job, so only the second job's lines are counted; the cache lines would
  // otherwise be mixed with the first job's.
  log::Capture capture(spdlog::level::debug);
  clean(project);
  const stdfs::path first = project.root / clip_layout::cleanup_run_subdir("void", t::LAYER, 1);
  const stdfs::path second = project.root / clip_layout::cleanup_run_subdir("void", t::LAYER, 2);
  EXPECT_TRUE(stdfs::is_regular_file(second / "params.json"));
  const std::vector<std::string> lines = capture.lines();
  for (const std::string movie : {"plate.mp4", "quadmask.mp4"}) {
    // Compares the files byte for byte, which is stricter than comparing decoded frames.
    EXPECT_EQ(fs::read_file(second / "input" / movie), fs::read_file(first / "input" / movie)) << movie;
    // A copy of the kept movie: the encoder is not called.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find("cleanup input cache: " + movie + " from ") != std::string::npos;
                            }),
              1)
        << movie;
  }
}

}  // namespace
}  // namespace twk::app::service
