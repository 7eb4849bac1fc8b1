// void_host's second pass as a real child process over its pipes, on a
// fixture install and a synthetic clip whose clean plate is known.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/void_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Sends predict and predict_pass2 to a real host and measures the delivered frames against a clip
// whose background is known. The suite builds that clip once; each test writes its own install,
// plate and mask from it, starts a host, sends requests one by one and ends the host before
// judging what it printed. In the full run the first pass leaves a folder of EXR frames, which the
// second pass takes as its input. Further tests cover a long shot, the noise cache, refused
// requests and an interrupt. FRAMES is both the clip's length and the number of frames delivered
// from it.
constexpr int FRAMES = 20;

// The synthetic clip over a background of every hue at full saturation, where
// a decode with another colour matrix than the encode's is furthest off; its
// luma still varies, for the flow.
runtime::SyntheticClip saturated_clip() {
  // The same size as the 192x336 sample, given as height by width, that the full run asks for, so
  // that run's frames and the clip line up pixel for pixel.
  runtime::SyntheticClip clip = runtime::synthetic_clip({.frames = FRAMES, .width = 336, .height = 192, .square = 32});
  const cv::Size size = clip.plate.front().size();
  cv::Mat hsv(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // OpenCV's 8-bit hue runs to 180, not 360. The first term crosses that range once over the
      // width, and the sine shifts it by up to 12 from row to row.
      const double hue = 180.0 * x / size.width + 12.0 * std::sin(y / 9.0);
      // Stays between 125 and 255, so it fits a byte without being clipped.
      const double value = 190.0 + 65.0 * std::cos(x / 6.0 + y / 11.0);
      // Adding 180 before fmod keeps the hue from going negative: -12 becomes 168, and 190 wraps
      // round to 10.
      hsv.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(std::fmod(hue + 180.0, 180.0)), 255,
                                 cv::saturate_cast<uchar>(value)};
    }
  }
  cv::Mat background;
  cv::cvtColor(hsv, background, cv::COLOR_HSV2BGR);
  for (int t = 0; t < FRAMES; ++t) {
    clip.background[t] = background;
    // Assigning a cv::Mat shares its pixels, so all the background frames are one image. The plate
    // needs a clone, or the grey square drawn next would end up in that shared background.
    clip.plate[t] = background.clone();
    clip.plate[t].setTo(cv::Scalar(128, 128, 128), clip.path[t]);
  }
  return clip;
}

// The delivered frames plate_001001.exr on, as read.
std::vector<cv::Mat> delivered_frames(const stdfs::path& folder) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < FRAMES; ++i) {
    // With i from 0 to 19 the names run from plate_001001.exr to plate_001020.exr; the fixed "00"
    // pads to six digits because the number has four. A file that cannot be read gives an empty
    // image, whose type fails the caller's CV_32FC3 check.
    frames.push_back(cv::imread((folder / ("plate_00" + std::to_string(1001 + i) + ".exr")).string(),
                                cv::IMREAD_UNCHANGED));
  }
  return frames;
}

// The largest difference of any pixel of two runs' frames (levels in [0, 1])
// where the quad masks keep the plate, clear of the removed region grown by
// the mask's dilation, the pass's feather and the mask movie's fuzzy edge.
double largest_difference_kept(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                               const std::vector<cv::Mat>& quad_masks) {
  double largest = 0;
  for (std::size_t t = 0; t < a.size(); ++t) {
    cv::Mat kept;
    // A 21x21 erosion keeps a pixel only if its neighbours up to 10 pixels away in each direction
    // are also QUAD_KEEP, so a band of 10 pixels round the masked region is left out.
    cv::erode(quad_masks[t] == runtime::QUAD_KEEP, kept, cv::getStructuringElement(cv::MORPH_RECT, {21, 21}));
    cv::Mat difference;
    cv::absdiff(a[t], b[t], difference);
    for (int c = 0; c < 3; ++c) {
      cv::Mat channel;
      // minMaxLoc accepts a mask for single-channel images only, so the channels are measured one
      // at a time.
      cv::extractChannel(difference, channel, c);
      double channel_most = 0;
      cv::minMaxLoc(channel, nullptr, &channel_most, nullptr, nullptr, kept);
      largest = std::max(largest, channel_most);
    }
  }
  // Still in the frames' own units; the caller multiplies by 255 to get 8-bit levels.
  return largest;
}

std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that does not exist yields an empty list instead of an
  // exception; noise_entries and staging_left can ask before anything was written.
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below `folder` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, stdfs::file_time_type>> files_below(const stdfs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, stdfs::file_time_type>> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    // Keeping the time beside the size lets a comparison notice a file that was rewritten at the
    // same length.
    if (entry.is_regular_file()) files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return files;
}

// ffprobe's codec and counted frames of the movie's first video stream.
std::vector<std::string> probe(const stdfs::path& movie) {
  // -count_frames makes ffprobe read the stream and count, so the number does not rest on what the
  // container claims. Each field comes back as a key=value line.
  process::Child child = process::spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                         "-show_entries", "stream=codec_name,profile,nb_read_frames", "-of",
                                         "default=noprint_wrappers=1", movie.string()},
                                        {.out = process::Stream::Pipe});
  process::LineReader reader(child.stdout_fd());
  std::vector<std::string> lines;
  while (const std::optional<std::string> line = reader.read_line()) lines.push_back(*line);
  // Waited for after its output has been read to the end, so ffprobe cannot hang on a full pipe. A
  // failed probe shows up as missing lines in the caller's comparison.
  child.wait();
  return lines;
}

// The clip is shared by the tests and not changed by them. The install, the movies, the cache and
// the temporary folder belong to a single test, so noise cached in one is not found by another.
class Pass2 : public ::testing::Test {
 protected:
  // This process reads EXR frames itself, and OpenCV refuses them unless the variable is set. A
  // value already in the environment is kept.
  static void SetUpTestSuite() {
    ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);
    clip_ = new runtime::SyntheticClip(saturated_clip());
  }
  static void TearDownTestSuite() {
    delete clip_;
    clip_ = nullptr;
  }
  void SetUp() override {
    tree_ = runtime::write_fixture(dir_.path() / "install");
    // The folder name matters: a run without video_name takes its name from the folder of the
    // movie, here shot010.
    stdfs::create_directories(dir_.path() / "shot010");
    // Becomes the host's TMPDIR, which is where staging_left looks for leftovers.
    stdfs::create_directories(dir_.path() / "tmp");
    runtime::write_movie_file(plate(), clip_->plate);
    runtime::write_movie_file(mask(), clip_->quad_masks);
  }
  stdfs::path plate() const { return dir_.path() / "shot010" / "plate.mp4"; }
  stdfs::path mask() const { return dir_.path() / "shot010" / "quadmask.mp4"; }
  stdfs::path cache() const { return dir_.path() / "cache"; }

  HostProcess start(std::map<std::string, std::string> env = {}, bool raft = true) const {
    // emplace does not replace what the test passed in, so a test may set its own cache or
    // temporary folder.
    env.emplace("TARNWICK_CACHE_DIR", cache().string());
    env.emplace("TMPDIR", (dir_.path() / "tmp").string());
    std::vector<std::string> argv = {twk::test_support::built_program("void_host"),           "--server",
                                     "--void-root",       tree_.void_root.string(),
                                     "--model-path",      tree_.model_path.string(),
                                     "--transformer-path", tree_.pass1.string(),
                                     "--transformer-path-pass2", tree_.pass2.string()};
    // Without the weights the second transformer is still given, which is the half-supplied setup
    // the host must refuse.
    if (raft) {
      argv.push_back("--raft-weights");
      argv.push_back(tree_.raft_weights.string());
    }
    return HostProcess(argv, HostOptions{.env = std::move(env)});
  }
  // Returns the stage and progress events in the order sent, with the response last.
  static std::vector<Json> request(HostProcess& host, const std::string& command, const std::string& id,
                                   const Json& params) {
    host.send({{"id", id}, {"command", command}, {"params", params}});
    return host.until_response(60s);
  }
  // Call it before checking the printed lines, as the host may write until it exits.
  static void end(HostProcess& host) {
    host.send({{"id", "end"}, {"command", "shutdown"}});
    host.until_response(30s);
    // Reads until the output closes, so the exit status waited for next is the host's own and not
    // the effect of stop().
    while (host.read_line(30s)) {
    }
    EXPECT_EQ(host.child().wait_for(20s), 0);
    host.stop();
  }
  // Tells whether a line with this prefix exists, not where it stands.
  static bool said(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with("[void_cli] " + prefix); });
  }
  bool staging_left() const {
    for (const std::string& name : files_in(dir_.path() / "tmp")) {
      if (name.starts_with("tarnwick_void_")) return true;
    }
    return false;
  }
  std::vector<std::string> noise_entries() const { return files_in(cache() / "void_warped_noise"); }

  static runtime::SyntheticClip* clip_;
  fs::TempDir dir_{"twk-void-pass2-"};
  runtime::FixtureTree tree_;
};

// Null until SetUpTestSuite has run.
runtime::SyntheticClip* Pass2::clip_ = nullptr;

TEST_F(Pass2, DeliveredFramesOfAFirstPassAreStitchedWarpedAndRefinedIntoTheCleanPlate) {
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const stdfs::path first = dir_.path() / "pass1";
  const stdfs::path out = dir_.path() / "shot010_v2";
  const stdfs::path delivered = dir_.path() / "pass2";
  // Shared by both passes. The 20 frames are delivered as 1001 to 1020 under the stem "plate", the
  // names delivered_frames reads back.
  const Json common = {{"mask_path", mask().string()},
                       {"prompt", "an empty street"},
                       {"sample_size", "192x336"},
                       {"max_video_length", FRAMES},
                       {"temporal_window_size", 7},
                       {"dump_raw_levels", true},
                       {"delivery_stem", "plate"},
                       {"delivery_first", 1001},
                       {"delivery_count", FRAMES}};
  Json pass1 = common;
  pass1["video_path"] = plate().string();
  pass1["output_dir"] = (dir_.path() / "pass1_out").string();
  pass1["raw_dump_dir"] = first.string();
  ASSERT_EQ(request(host, "predict", "p1", pass1).back()["success"], true);
  // Recorded before the second pass, to show later that it left its input folder alone.
  const auto pass1_files = files_below(first);
  ASSERT_EQ(pass1_files.size(), static_cast<std::size_t>(FRAMES));

  Json pass2 = common;
  pass2["pass1_video_path"] = first.string();
  pass2["output_dir"] = out.string();
  pass2["raw_dump_dir"] = delivered.string();
  // The first pass's 4k + 1 frames: the stitched movie holds the 20 delivered.
  pass2["max_video_length"] = FRAMES + 1;
  const std::vector<Json> events = request(host, "predict_pass2", "p2", pass2);
  end(host);

  ASSERT_FALSE(events.empty());
  const Json& reply = events.back();
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["data"]["video_name"], "shot010_v2");
  EXPECT_EQ(reply["data"]["outputs"], Json::array());
  EXPECT_EQ(reply["data"]["pass"], "pass2");
  EXPECT_TRUE(reply["data"]["elapsed_sec"].is_number());

  std::vector<std::string> said_in_order;
  // Stops before the last event, which is the response and is checked separately.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], "p2");
    said_in_order.push_back(events[i]["type"].get<std::string>() + ": " + events[i]["message"].get<std::string>());
  }
  std::vector<std::string> expected = {"stage: Loading Pass 2 pipeline (transformer + VAE)", "stage: Staging inputs",
                                       "stage: Noise warp: loading Pass 1 frames",
                                       "stage: Noise warp: running optical-flow RAFT"};
  // Flow is measured between neighbouring frames, so 20 frames give 19 steps.
  for (int i = 1; i < FRAMES; ++i) {
    expected.push_back("progress: Noise warp: RAFT flow " + std::to_string(i) + "/" + std::to_string(FRAMES - 1));
  }
  expected.push_back("progress: Starting Pass 2 predict: shot010_v2");
  expected.push_back("stage: Encoding latent (VAE)");
  for (int i = 1; i <= 4; ++i) expected.push_back("progress: denoise " + std::to_string(i) + "/4");
  expected.push_back("stage: Saving output");
  // The whole list is compared, so an event too many, one missing or one out of place fails alike.
  EXPECT_EQ(said_in_order, expected);

  // The movie stitched from the first pass's folder stays in the output folder and holds the 20
  // delivered frames, although the request allowed 21.
  EXPECT_EQ(probe(out / "_pass1_for_warp.mov"),
            (std::vector<std::string>{"codec_name=prores", "profile=4444", "nb_read_frames=" + std::to_string(FRAMES)}));
  const std::vector<std::string> lines = host.stderr_lines();
  // The predict request had already loaded the first pass, so the second arrives by a swap of the
  // transformer.
  EXPECT_TRUE(said(lines, "transformer swapped to void_pass2.safetensors"));
  // The last two sizes are the sample's height and width over 8: 192 / 8 = 24 and 336 / 8 = 42.
  EXPECT_TRUE(said(lines, "warped_noise: (1, 5, 16, 24, 42) bfloat16 for 20 frame(s)"));
  const std::vector<std::string> entries = noise_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), 24u);
  EXPECT_TRUE(stdfs::is_regular_file(cache() / "void_warped_noise" / entries[0] / "noises.npy"));
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(files_below(first), pass1_files) << "the first pass's frames are untouched";

  const std::vector<cv::Mat> first_frames = delivered_frames(first);
  const std::vector<cv::Mat> second_frames = delivered_frames(delivered);
  std::vector<cv::Mat> refined;
  for (int i = 0; i < FRAMES; ++i) {
    // Checks each frame before it is converted or compared; an unreadable one stops the test here
    // with its index.
    ASSERT_EQ(first_frames[i].type(), CV_32FC3) << "pass 1, frame " << i;
    ASSERT_EQ(second_frames[i].type(), CV_32FC3) << "pass 2, frame " << i;
    // Turns levels in [0, 1] into 0 to 255, to match the 8-bit background. emplace_back returns
    // the new image, and the conversion writes straight into it.
    second_frames[i].convertTo(refined.emplace_back(), CV_8UC3, 255.0);
  }
  // Outside the removed region, grown by the mask's dilation and the pass's
  // feather, every pixel is the first pass's own: not its ProRes decode,
  // which brings sharp saturated detail back a few levels off.
  EXPECT_LE(largest_difference_kept(second_frames, first_frames, clip_->quad_masks) * 255.0, 1.0);
  const double psnr = runtime::masked_psnr(refined, clip_->background, clip_->path);
  // The untouched plate, grey square included, scored the same way. The gain of 10 over it shows
  // that the passes improved the region, which the floor of 25 alone would not.
  const double uncleaned = runtime::masked_psnr(clip_->plate, clip_->background, clip_->path);
  EXPECT_GE(psnr, 25.0);
  EXPECT_GE(psnr - uncleaned, 10.0) << psnr << " against " << uncleaned;
}

// A shot longer than its window and a batch goes through the second pass
// holding no more frames at once than the fill's bound (as the runtime counts
// them): it never brings the whole shot back in, and every frame is delivered.
TEST_F(Pass2, ALongShotIsRefinedHoldingOnlyItsWindowAndABatchOfFrames) {
  constexpr int frames = 60;
  constexpr int window = 9;
  // A smaller picture than the shared clip, in a folder of its own, leaving the plate and mask
  // from SetUp as they are.
  const runtime::SyntheticClip clip = runtime::synthetic_clip({.frames = frames, .width = 160, .height = 96, .square = 16});
  const stdfs::path long_plate = dir_.path() / "shot020" / "plate.mp4";
  const stdfs::path long_mask = dir_.path() / "shot020" / "quadmask.mp4";
  stdfs::create_directories(long_plate.parent_path());
  runtime::write_movie_file(long_plate, clip.plate);
  runtime::write_movie_file(long_mask, clip.quad_masks);
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const stdfs::path first = dir_.path() / "long_pass1";
  const stdfs::path delivered = dir_.path() / "long_pass2";
  // The length is frames + 1 because pass2_video_length rounds down to a multiple of the ratio
  // plus one: with 4, a limit of 60 would become 57, while 61 stays 61 and covers all 60 frames.
  const Json common = {{"mask_path", long_mask.string()},
                       {"prompt", "an empty street"},
                       {"sample_size", "96x160"},
                       {"max_video_length", frames + 1},
                       {"temporal_window_size", window},
                       {"num_inference_steps", 2},
                       {"dump_raw_levels", true},
                       {"delivery_stem", "plate"},
                       {"delivery_first", 1001},
                       {"delivery_count", frames}};
  Json pass1 = common;
  pass1["video_path"] = long_plate.string();
  pass1["output_dir"] = (dir_.path() / "long_pass1_out").string();
  pass1["raw_dump_dir"] = first.string();
  ASSERT_EQ(request(host, "predict", "p1", pass1).back()["success"], true);
  Json pass2 = common;
  pass2["pass1_video_path"] = first.string();
  pass2["output_dir"] = (dir_.path() / "long_pass2_out").string();
  pass2["raw_dump_dir"] = delivered.string();
  const Json reply = request(host, "predict_pass2", "p2", pass2).back();
  end(host);
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(files_below(delivered).size(), static_cast<std::size_t>(frames));

  const std::string said_held = "[void_cli] VOID runtime: the refinement held at most ";
  std::optional<int> held;
  for (const std::string& line : host.stderr_lines()) {
    // stoi reads the number after the prefix and stops at the first other character. If several
    // lines match, the last one counts.
    if (line.starts_with(said_held)) held = std::stoi(line.substr(said_held.size()));
  }
  ASSERT_TRUE(held.has_value()) << "the refinement did not say what it held";
  EXPECT_LE(*held, runtime::TemporalFillStream::held_bound(window));
  // Checked besides the bound, so the test still fails if the bound itself ever grows to the
  // length of the shot.
  EXPECT_LT(*held, frames);
}

TEST_F(Pass2, AMovieSentTwiceTakesItsNoiseFromTheCacheAndWithoutTheCacheNothingStays) {
  // No raw dump is asked for, so the result is a movie listed in `outputs`, unlike the full run,
  // where that list is empty.
  const Json small = {{"pass1_video_path", plate().string()},
                      {"mask_path", mask().string()},
                      {"prompt", "an empty street"},
                      {"output_dir", (dir_.path() / "out").string()},
                      {"sample_size", "96x168"},
                      {"max_video_length", 9}};
  {
    HostProcess host = start();
    ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
    const std::vector<Json> first = request(host, "predict_pass2", "a", small);
    // Marks where the second request's lines begin, so the cache message below is not looked for
    // among the earlier ones.
    const std::size_t said_before = host.stderr_lines().size();
    const std::vector<Json> second = request(host, "predict_pass2", "b", small);
    end(host);
    ASSERT_EQ(first.back()["success"], true) << first.back();
    ASSERT_EQ(second.back()["success"], true) << second.back();
    EXPECT_EQ(first.back()["data"]["outputs"],
              Json::array({(dir_.path() / "out" / "shot010-fg=-1_pass2-0001.mp4").string()}));
    // The number is one more than the matching movies already in the folder, so the second run
    // does not overwrite the first.
    EXPECT_EQ(second.back()["data"]["outputs"],
              Json::array({(dir_.path() / "out" / "shot010-fg=-1_pass2-0002.mp4").string()}));
    const auto warp_lines = [](const std::vector<Json>& events) {
      return std::count_if(events.begin(), events.end(), [](const Json& event) {
        return event.contains("message") && event["message"].get<std::string>().starts_with("Noise warp:");
      });
    };
    // Two stage lines, for loading the frames and starting the flow, plus 8 flow steps between 9
    // frames.
    EXPECT_EQ(warp_lines(first), 2 + 8);
    // A cache hit skips the warp altogether, stage lines included.
    EXPECT_EQ(warp_lines(second), 0);
    const std::vector<std::string> lines = host.stderr_lines();
    EXPECT_TRUE(said({lines.begin() + static_cast<std::ptrdiff_t>(said_before), lines.end()}, "warped noise cached at "));
    EXPECT_EQ(noise_entries().size(), 1u);
  }
  // Cleared so that finding the folder absent at the end proves the run without the cache did not
  // write it.
  stdfs::remove_all(cache() / "void_warped_noise");
  HostProcess host = start({{"TARNWICK_VOID_NOISE_CACHE", "0"}});
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  Json dotted = small;
  // A name made of dots alone is replaced by "clip". Its numbering starts at 0001 although two
  // shot010 movies lie in the same folder, since movies are counted per name.
  dotted["video_name"] = "..";
  const std::vector<Json> uncached = request(host, "predict_pass2", "c", dotted);
  end(host);
  ASSERT_EQ(uncached.back()["success"], true) << uncached.back();
  EXPECT_EQ(uncached.back()["data"]["video_name"], "clip");
  EXPECT_EQ(uncached.back()["data"]["outputs"],
            Json::array({(dir_.path() / "out" / "clip-fg=-1_pass2-0001.mp4").string()}));
  EXPECT_FALSE(stdfs::exists(cache() / "void_warped_noise"));
  EXPECT_FALSE(staging_left());
}

TEST_F(Pass2, RefusalsAndBadInputReachTheReplyAndLeaveNoStaging) {
  const Json good = {{"pass1_video_path", plate().string()},
                     {"mask_path", mask().string()},
                     {"prompt", "an empty street"},
                     {"output_dir", (dir_.path() / "out").string()},
                     {"sample_size", "96x168"},
                     {"max_video_length", 8}};
  {
    HostProcess host = start({}, /*raft=*/false);
    ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
    const std::vector<Json> refused = request(host, "predict_pass2", "r", good);
    end(host);
    // The loading stage is announced before the missing weights are noticed, so the refusal is the
    // second of two events.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0]["message"], "Loading Pass 2 pipeline (transformer + VAE)");
    EXPECT_EQ(refused[1]["data"]["error"],
              "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both supplied to void_cli");
  }
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  // Copies the good request with one field changed. A null value removes the key, which is how the
  // missing prompt is made.
  const auto with = [&good](const std::string& key, const Json& value) {
    Json p = good;
    if (value.is_null()) {
      p.erase(key);
    } else {
      p[key] = value;
    }
    return p;
  };
  const stdfs::path empty = dir_.path() / "no_frames";
  stdfs::create_directories(empty);
  const stdfs::path missing = dir_.path() / "none.mp4";
  struct Case {
    Json params;
    std::string error;
  };
  // A missing prompt is reported as the quoted key alone. The cases share one host, so each
  // refusal must also leave it able to take the next request.
  const std::vector<Case> cases = {
      {with("prompt", nullptr), "'prompt'"},
      {with("pass1_video_path", missing.string()), "pass1_video_path not found: " + missing.string()},
      {with("mask_path", missing.string()), "mask_path not found: " + missing.string()},
      {with("pass1_video_path", empty.string()), "could not build a Pass 1 movie from " + empty.string()},
      {with("sample_size", "384"),
       "sample_size must be two whole numbers above 0 joined by 'x' (such as 384x672), got '384'"},
      // Each step sends progress, so a run without end would never look stuck.
      {with("num_inference_steps", std::numeric_limits<long long>::max()),
       "num_inference_steps must be a whole number from 1 to 1000, got 9223372036854775807"},
  };
  for (const Case& c : cases) {
    host.send({{"id", "x"}, {"command", "predict_pass2"}, {"params", c.params}});
    // Refused before any stage or progress line.
    const Json reply = host.next(60s).value_or(Json());
    ASSERT_EQ(reply["type"], "response") << c.params << " " << reply;
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["data"]["error"], c.error) << c.params;
  }
  end(host);
  // The reply says that no movie could be built; the reason, a folder without frames, goes to
  // standard error.
  EXPECT_TRUE(said(host.stderr_lines(), "no EXR frames to stitch in " + empty.string()));
  EXPECT_FALSE(staging_left());
}

TEST_F(Pass2, AnInterruptDuringTheStitchStopsTheEncoderAndEndsTheHost) {
  // An encoder that never ends by itself, first on the search path.
  const stdfs::path bin = dir_.path() / "bin";
  const stdfs::path pid_file = dir_.path() / "encoder.pid";
  stdfs::create_directories(bin);
  // The script writes its process id to a .tmp name and then renames it, so the test cannot read a
  // half-written number. exec puts sleep in place of the shell under the same id, so the id read
  // is that of the process to be stopped.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho $$ > " << pid_file.string() << ".tmp\nmv "
                                << pid_file.string() << ".tmp " << pid_file.string() << "\nexec sleep 600\n";
  // The search path skips a file that is not executable.
  stdfs::permissions(bin / "ffmpeg", stdfs::perms::owner_all);
  const stdfs::path first = dir_.path() / "pass1";
  stdfs::create_directories(first);
  for (const char* frame : {"plate_001001.exr", "plate_001002.exr"}) std::ofstream(first / frame) << "exr";

  // The real path follows, as the script itself still needs mv and sleep.
  HostProcess host = start({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  // Sent without waiting for a response, since the request is meant to hang in the encoder.
  host.send({{"id", "s"},
             {"command", "predict_pass2"},
             {"params", {{"pass1_video_path", first.string()},
                         {"mask_path", mask().string()},
                         {"prompt", "an empty street"},
                         {"output_dir", (dir_.path() / "out").string()}}}});
  // The file appears once the encoder runs, so the signal arrives during the stitch and not before
  // it.
  ASSERT_TRUE(test_support::eventually([&] { return stdfs::exists(pid_file); }));
  pid_t encoder = 0;
  std::ifstream(pid_file) >> encoder;
  ASSERT_GT(encoder, 0);
  // Goes to the host's process alone, so the encoder ends only if the host stops it.
  ASSERT_EQ(::kill(host.child().pid(), SIGINT), 0);
  // No stage line or reply may come out after the interrupt; the output just ends, and the status
  // is 0 because serve treats an interrupt as a normal end.
  EXPECT_EQ(host.read_line(30s), std::nullopt);
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  // Polled, because the encoder may take a moment to disappear after the host has gone.
  EXPECT_TRUE(test_support::eventually([&] { return !process::is_running(encoder); }));
  // If the check failed, the sleeping process would otherwise outlive the test by up to ten
  // minutes.
  if (process::is_running(encoder)) ::kill(encoder, SIGKILL);
}

}  // namespace
}  // namespace twk::void_host
