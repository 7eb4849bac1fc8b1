// void_host's first pass as a real child process over its pipes, on a fixture
// install and a synthetic clip whose clean plate is known.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/owner_lock.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// The model returns 4n+1 frames (9 for 8 and 5 for 4 in the tests below), so 20 comes back as 21
// and every full delivery has one padding frame to drop.
constexpr int FRAME_COUNT = 20;

// A missing folder gives an empty list rather than an exception, so a check for emptiness also
// passes where the folder was never made. Sorting is needed because directory order is
// unspecified.
std::vector<std::string> entries_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own install, clip files, cache and temporary folder under dir_, and starts
// its own host. Only the synthetic clip, which the tests just read, is shared by the suite.
class Predict : public ::testing::Test {
 protected:
  // OpenCV refuses EXR files unless this variable is set, so it is set before the first imread;
  // the final 0 keeps a value the caller's environment already has.
  static void SetUpTestSuite() {
    ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);
    // The size is that of the "384x672" in params(), which gives the height first.
    clip_ = new runtime::SyntheticClip(runtime::synthetic_clip({.frames = FRAME_COUNT, .width = 672, .height = 384}));
  }
  static void TearDownTestSuite() {
    delete clip_;
    clip_ = nullptr;
  }
  // The plate's folder is named shot010 because the requests give no video_name, so the host takes
  // the sequence name from there. The output and frame folders are not made here: tests check
  // their absence to show that a refused request did no work.
  void SetUp() override {
    tree_ = runtime::write_fixture(dir_.path() / "install");
    stdfs::create_directories(dir_.path() / "shot010");
    stdfs::create_directories(dir_.path() / "tmp");
    stdfs::create_directories(work());
    runtime::write_movie_file(plate(), clip_->plate);
    runtime::write_movie_file(dir_.path() / "shot010" / "quadmask.mp4", clip_->quad_masks);
  }
  stdfs::path plate() const { return dir_.path() / "shot010" / "plate.mp4"; }
  stdfs::path out() const { return dir_.path() / "out"; }
  stdfs::path frames() const { return dir_.path() / "frames"; }
  // The host's working folder.
  stdfs::path work() const { return dir_.path() / "work"; }

  // emplace does not replace a key, so a test's own value for either variable wins. TMPDIR sends
  // the host's staging to the folder staging_left() looks in, and the separate cache keeps one
  // test's embeddings from being found by another.
  HostProcess start(std::map<std::string, std::string> env = {}) const {
    env.emplace("TARNWICK_CACHE_DIR", (dir_.path() / "cache").string());
    env.emplace("TMPDIR", (dir_.path() / "tmp").string());
    return HostProcess({twk::test_support::built_program("void_host"), "--server", "--void-root", tree_.void_root.string(), "--model-path",
                        tree_.model_path.string(), "--transformer-path", tree_.pass1.string()},
                       HostOptions{.env = std::move(env), .cwd = work()});
  }
  // Whatever is in `extra` replaces the default of the same key or adds to them. It cannot take a
  // key away, so tests that need one missing erase it from the result.
  Json params(Json extra = Json::object()) const {
    Json p = {{"video_path", plate().string()},
              {"mask_path", (dir_.path() / "shot010" / "quadmask.mp4").string()},
              {"prompt", "an empty street"},
              {"output_dir", out().string()},
              {"sample_size", "384x672"},
              {"max_video_length", FRAME_COUNT},
              {"temporal_window_size", 7}};
    for (const auto& [key, value] : extra.items()) p[key] = value;
    return p;
  }
  // Applied last, `extra` wins over the delivery keys as well as over those of params().
  Json delivered(Json extra = Json::object()) const {
    Json p = params({{"dump_raw_levels", true},
                     {"raw_dump_dir", frames().string()},
                     {"delivery_stem", "plate"},
                     {"delivery_first", 1001},
                     {"delivery_count", FRAME_COUNT}});
    for (const auto& [key, value] : extra.items()) p[key] = value;
    return p;
  }
  // Returns every event up to and including the reply. So back() is the reply, and a size of 1
  // means the request was refused before any stage line.
  static std::vector<Json> request(HostProcess& host, const std::string& id, const Json& params) {
    host.send({{"id", id}, {"command", "predict"}, {"params", params}});
    return host.until_response(60s);
  }
  static void end(HostProcess& host) {
    host.send({{"id", "end"}, {"command", "shutdown"}});
    host.until_response(30s);
    // Reads the output to its end before waiting for the exit, since a child blocked on a full
    // pipe would never get there.
    while (host.read_line(30s)) {
    }
    EXPECT_EQ(host.child().wait_for(20s), 0);
    host.stop();
  }
  // Matches the start of the host's log lines, so a message may go on with a path or number that
  // the test cannot know.
  static std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("[void_cli] " + prefix);
    }));
  }
  bool staging_left() const {
    for (const std::string& name : entries_in(dir_.path() / "tmp")) {
      if (name.starts_with("tarnwick_void_cli_")) return true;
    }
    return false;
  }

  // GoogleTest builds a new fixture object for each test, so the shared clip has to be static; the
  // suite's set-up and tear-down own it.
  static runtime::SyntheticClip* clip_;
  fs::TempDir dir_{"twk-void-predict-"};
  runtime::FixtureTree tree_;
};

runtime::SyntheticClip* Predict::clip_ = nullptr;

TEST_F(Predict, DeliveredFramesShowTheBackgroundWhereTheSquareWas) {
  HostProcess host = start();
  // A host that says nothing in time gives a null value here, and the type check fails instead of
  // an empty optional being read.
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const std::vector<Json> events = request(host, "p", delivered());
  end(host);
  // Five events and the reply. It is an ASSERT because the lines below index up to events[5].
  ASSERT_EQ(events.size(), 6u);
  // The request gives no step count, so the total of 4 is the host's own setting.
  const Json expected_events = Json::array(
      {{{"id", "p"}, {"type", "stage"}, {"message", "Loading pipeline (transformer + VAE)"}},
       {{"id", "p"}, {"type", "stage"}, {"message", "Staging inputs"}},
       {{"id", "p"}, {"type", "progress"}, {"current", 0}, {"total", 4}, {"message", "Starting predict: shot010"}},
       {{"id", "p"}, {"type", "stage"}, {"message", "Encoding latent (VAE)"}},
       {{"id", "p"}, {"type", "stage"}, {"message", "Saving output"}}});
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(events[i], expected_events[i]) << i;
  const Json& reply = events[5];
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["data"]["video_name"], "shot010");
  EXPECT_TRUE(reply["data"]["elapsed_sec"].is_number());
  // The hooks deliver frames in place of the runtime's movie, so there is no movie to list.
  EXPECT_EQ(reply["data"]["outputs"], Json::array());

  std::vector<std::string> expected;
  // Frame numbers have six digits: 1001 gives plate_001001.exr and the last, 1020,
  // plate_001020.exr. The fixed "00" holds only while the numbers have four digits.
  for (int i = 0; i < FRAME_COUNT; ++i) expected.push_back("plate_00" + std::to_string(1001 + i) + ".exr");
  EXPECT_EQ(entries_in(frames()), expected);
  const std::vector<std::string> lines = host.stderr_lines();
  EXPECT_EQ(count_of(lines, "dropped 1 padding frame(s) past the run"), 1u);
  EXPECT_EQ(count_of(lines, "tuple preview skipped (nothing reads it)"), 1u);
  EXPECT_FALSE(staging_left());
  // The host makes the output folder before it runs, so an empty one is as good as none.
  EXPECT_FALSE(stdfs::exists(out()) && !entries_in(out()).empty());

  std::vector<cv::Mat> cleaned;
  for (const std::string& name : expected) {
    cv::Mat frame = cv::imread((frames() / name).string(), cv::IMREAD_UNCHANGED);
    // The delivery must be 3-channel float. The scaling below relies on it: 1.0 becomes 255, and
    // values outside the 8-bit range are clamped.
    ASSERT_EQ(frame.type(), CV_32FC3) << name;
    frame.convertTo(frame, CV_8UC3, 255.0);
    cleaned.push_back(frame);
  }
  // Both figures are taken against the same known background and path, once for the delivered
  // frames and once for the untouched plate.
  const double psnr = runtime::masked_psnr(cleaned, clip_->background, clip_->path);
  const double uncleaned = runtime::masked_psnr(clip_->plate, clip_->background, clip_->path);
  EXPECT_GE(psnr, 25.0);
  // The gain is checked besides the fixed floor, so a plate that already resembles the background
  // cannot pass by itself: with the plate at 18 dB, the delivered frames need 28 and not just 25.
  EXPECT_GE(psnr - uncleaned, 10.0) << psnr << " against " << uncleaned;
}

// A run stopped mid-delivery leaves its writer's staging files; the next run
// into the folder removes those of its own stem, and nothing else.
TEST_F(Predict, ADeliverySweepsTheStagingFilesOfItsOwnStem) {
  stdfs::create_directories(frames());
  // These have all the parts of a staging name: the stem, a six-digit frame number, ".tmp-" with
  // eight hex digits, and ".exr".
  const std::vector<std::string> swept = {"plate_001001.tmp-dd0a2c92.exr", "plate_001009.tmp-0123abcd.exr"};
  // Each of these misses one part: another stem, no frame number, another extension, no ".tmp-"
  // part. A looser pattern in the sweep would delete at least one of them.
  const std::vector<std::string> kept = {"other_001001.tmp-dd0a2c92.exr", "plate_notes.tmp-dd0a2c92.exr",
                                         "plate_001001.tmp-dd0a2c92.png", "plate_keep.exr"};
  for (const std::string& name : swept) fs::write_atomic(frames() / name, "half a frame");
  for (const std::string& name : kept) fs::write_atomic(frames() / name, "someone else's");
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const std::vector<Json> events = request(host, "p", delivered());
  end(host);
  ASSERT_EQ(events.back()["success"], true) << events.back();
  std::vector<std::string> expected = kept;
  for (int i = 0; i < FRAME_COUNT; ++i) expected.push_back("plate_00" + std::to_string(1001 + i) + ".exr");
  // The kept names and the 20 new frames were appended in separate groups, while entries_in
  // returns one sorted list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_in(frames()), expected);
  for (const std::string& name : swept) {
    EXPECT_EQ(count_of(host.stderr_lines(), "removed staging file from an interrupted delivery: " + name), 1u);
  }
}

TEST_F(Predict, AMovieRunListsItsOwnMovieAndKeepsTheEmbeddings) {
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  // The accented prompt takes text that is not ASCII through the request, the staged prompt.json
  // and the embedding cache. The small size and 8 frames keep the three runs short.
  const Json small = params({{"prompt", "une rue déserte"}, {"sample_size", "96x168"}, {"max_video_length", 8}});
  const Json first = request(host, "a", small).back();
  // Counted after the first run, so that the equal count at the end shows that neither later run
  // loaded the pipeline again.
  const std::size_t loads = count_of(host.stderr_lines(), "Loading VOID pipeline...");
  const Json second = request(host, "b", small).back();
  Json skipping = small;
  skipping["skip_if_exists"] = true;
  const Json skipped = request(host, "c", skipping).back();
  end(host);
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_EQ(second["success"], true) << second;
  const std::string one = (out() / "shot010-fg=-1-0001.mp4").string();
  const std::string two = (out() / "shot010-fg=-1-0002.mp4").string();
  // Each reply lists only its own movie, although the first one is still in the folder when the
  // second run ends.
  EXPECT_EQ(first["data"]["outputs"], Json::array({one}));
  EXPECT_EQ(second["data"]["outputs"], Json::array({two}));
  // Nothing new was made: the movies there are listed.
  EXPECT_EQ(skipped["data"]["outputs"], Json::array({one, two}));
  const std::vector<std::string> movies = entries_in(out());
  // Counts only names holding "-fg=", so anything else in the output folder does not matter. The
  // count of two shows that the skipped run wrote no third movie.
  EXPECT_EQ(std::count_if(movies.begin(), movies.end(), [](const std::string& n) { return n.find("-fg=") != n.npos; }),
            2);
  // Two embeddings kept (prompt and negative prompt); the second run takes both.
  EXPECT_EQ(entries_in(dir_.path() / "cache" / "void_prompt_embeds").size(), 2u);
  const std::vector<std::string> lines = host.stderr_lines();
  // The first run found an empty cache, and the second took both the prompt and the negative
  // prompt from it. A third or fourth line would mean that the skipped run had prepared its
  // prompts too.
  EXPECT_EQ(count_of(lines, "prompt embedding taken from "), 2u);
  EXPECT_EQ(count_of(lines, "Loading VOID pipeline..."), loads);
  EXPECT_FALSE(staging_left());
}

// A result movie cut short (a disk that filled up) is no result: a run told to
// skip when one exists makes its own.
TEST_F(Predict, AMovieThatDoesNotDecodeIsNoResultToSkipFor) {
  stdfs::create_directories(out());
  const stdfs::path broken = out() / "shot010-fg=-1-0001.mp4";
  // The name is that of a real first result, but the content is plain text: a check for the file's
  // existence alone would skip the run.
  std::ofstream(broken) << "ftyp cut short";
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const Json skipping =
      params({{"sample_size", "96x168"}, {"max_video_length", 8}, {"skip_if_exists", true}});
  const Json reply = request(host, "s", skipping).back();
  end(host);
  ASSERT_EQ(reply["success"], true) << reply;
  // The broken file keeps number 0001 and the new movie takes the next. Only the new one is
  // listed, since the broken one was there before the run.
  EXPECT_EQ(reply["data"]["outputs"], Json::array({(out() / "shot010-fg=-1-0002.mp4").string()}));
  EXPECT_TRUE(stdfs::is_regular_file(out() / "shot010-fg=-1-0002.mp4"));
}

TEST_F(Predict, BadInputFailsNamingItAndTheHostGoesOnOnTheKeptPipeline) {
  // The variable turns delivery on for every request that does not say otherwise; the last request
  // below does, with dump_raw_levels false.
  HostProcess host = start({{"VOID_DUMP_RAW", "1"}});
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  // Small runs: what counts here is where they fail.
  const auto params = [this](Json extra = Json::object()) {
    // The lambda hides the fixture's function of the same name, hence the qualified call.
    Json p = Predict::params({{"sample_size", "96x168"}, {"max_video_length", 8}});
    for (const auto& [key, value] : extra.items()) p[key] = value;
    return p;
  };
  const auto delivered = [this](Json extra = Json::object()) {
    Json p = Predict::delivered({{"sample_size", "96x168"}, {"max_video_length", 8}});
    for (const auto& [key, value] : extra.items()) p[key] = value;
    return p;
  };
  Json no_prompt = params();
  no_prompt.erase("prompt");
  const std::vector<Json> missing = request(host, "k", no_prompt);
  // The host looks for the video before it reads the delivery settings, so this fails on the path
  // although raw_dump_dir is missing as well.
  const std::vector<Json> not_found = request(host, "n", params({{"video_path", (dir_.path() / "none.mp4").string()}}));
  // Delivery on from the environment, but no folder: refused before any work.
  const std::vector<Json> no_folder = request(host, "f", params());
  const std::vector<Json> bad_first = request(host, "w", delivered({{"delivery_first", "1001.5"}}));
  // This one passes the checks and fails only once the model has returned its frames: 8 asked for
  // come back as 9, far from 90. It is the case that shows the hooks coming off after a failure
  // inside the run.
  const std::vector<Json> too_many = request(host, "m", delivered({{"delivery_count", 90}}));
  std::vector<Json> stems;
  // The length of 3 is needed for the last stem; without it the string would end at the NUL and be
  // a plain "a".
  for (const std::string& stem : {std::string("a/b"), std::string(".."), std::string(), std::string("a\0b", 3)}) {
    stems.push_back(request(host, "s", delivered({{"delivery_stem", stem}})).back());
  }
  const std::vector<Json> after = request(host, "ok", params({{"dump_raw_levels", false}}));
  end(host);

  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["data"]["error"], "'prompt'");
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(not_found[0]["data"]["error"], "video_path not found: " + (dir_.path() / "none.mp4").string());
  ASSERT_EQ(no_folder.size(), 1u);
  EXPECT_EQ(no_folder[0]["data"]["error"], "'raw_dump_dir'");
  EXPECT_NE(bad_first.back()["data"]["error"].get<std::string>().find("1001.5"), std::string::npos) << bad_first.back();
  EXPECT_EQ(too_many.back()["data"]["error"], "model returned 9 frame(s) for a 90-frame run");
  for (const Json& reply : stems) {
    EXPECT_TRUE(reply["data"]["error"].get<std::string>().starts_with("delivery_stem must be a plain file name, got '"))
        << reply;
  }
  // No frame was delivered by any of them.
  EXPECT_TRUE(entries_in(frames()).empty());
  // After the failures the runtime's own writer is back, on the pipeline loaded once.
  ASSERT_EQ(after.back()["success"], true) << after.back();
  // Number 0001 shows that none of the failed requests left a movie behind.
  EXPECT_EQ(after.back()["data"]["outputs"], Json::array({(out() / "shot010-fg=-1-0001.mp4").string()}));
  const std::vector<std::string> lines = host.stderr_lines();
  // The run with too many frames failed after the pipeline was loaded, and the last request still
  // used that pipeline.
  EXPECT_EQ(count_of(lines, "Loading VOID pipeline..."), 1u);
  EXPECT_FALSE(staging_left());
}

TEST_F(Predict, SettingsNoRunCanUseAreRefusedAtLoadNamingThemAndTheHeldOnesStay) {
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const auto load = [&host](const Json& settings) {
    host.send({{"id", "l"}, {"command", "load_model"}, {"params", settings}});
    return host.until_response(60s).back();
  };
  // Three steps differ from the install's 4 and from the 5 of the failing run below, so the total
  // in the final run's progress line tells which settings were used.
  const Json held = {{"sample_size", "96x168"}, {"max_video_length", 8}, {"num_inference_steps", 3},
                     {"temporal_window_size", 7}};
  ASSERT_EQ(load(held)["success"], true);
  const std::string size_rule = "sample_size must be two whole numbers above 0 joined by 'x' (such as 384x672), got ";
  // sample_size is turned into text before it is split at the "x", so even -7 and an empty list
  // are quoted in the refusal, while the numeric settings show a number bare. "0x0" splits well
  // and fails only on the rule that both sides be above 0.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"sample_size", "a/b"}}, size_rule + "'a/b'"},
      {{{"sample_size", -7}}, size_rule + "'-7'"},
      {{{"sample_size", Json::array()}}, size_rule + "'[]'"},
      {{{"sample_size", "0x0"}}, size_rule + "'0x0'"},
      {{{"num_inference_steps", -5}}, "num_inference_steps must be a whole number from 1 to 1000, got -5"},
      {{{"temporal_window_size", 0}}, "temporal_window_size must be a whole number of at least 1, got 0"},
      {{{"max_video_length", -1}}, "max_video_length must be a whole number of at least 1, got -1"},
      // A usable setting beside one that is not is not taken either.
      {{{"sample_size", "32x48"}, {"seed", "x"}}, "seed must be a whole number, got 'x'"},
      {{{"fps", 0}}, "fps must be a whole number from 1 to 65535, got 0"},
      {{{"fps", -5}}, "fps must be a whole number from 1 to 65535, got -5"},
      {{{"fps", 0.5}}, "fps must be a whole number from 1 to 65535, got 0.5"},
      {{{"fps", 1000000}}, "fps must be a whole number from 1 to 65535, got 1000000"},
      {{{"fps", 65536}}, "fps must be a whole number from 1 to 65535, got 65536"},
      {{{"guidance_scale", NAN}}, "guidance_scale must be a finite number, got nan"},
      {{{"guidance_scale", "-inf"}}, "guidance_scale must be a finite number, got '-inf'"},
      {{{"guidance_scale", "abc"}}, "guidance_scale must be a finite number, got 'abc'"},
      {{{"pass", "abc"}}, "pass must be one of 'pass1', 'pass2', got 'abc'"},
      {{{"pass", nullptr}}, "pass must be one of 'pass1', 'pass2', got None"},
      {{{"gpu_memory_mode", "abc"}}, "gpu_memory_mode must be one of 'model_full_load', 'model_cpu_offload', "
                                     "'model_cpu_offload_and_qfloat8', got 'abc'"},
      {{{"gpu_memory_mode", 5}}, "gpu_memory_mode must be one of 'model_full_load', 'model_cpu_offload', "
                                 "'model_cpu_offload_and_qfloat8', got 5"},
  };
  // All of these go to one host in turn, so a refused value that was kept would show in the last
  // run of the test.
  for (const auto& [settings, refusal] : refused) {
    const Json reply = load(settings);
    EXPECT_EQ(reply["success"], false) << settings;
    EXPECT_EQ(reply["data"]["error"], refusal) << settings;
  }
  // Refused before any work: the answer is the only line, and nothing is made.
  const struct {
    Json settings;
    std::string refusal;
  } runs_refused[] = {
      {{{"fps", 1000000}}, "fps must be a whole number from 1 to 65535, got 1000000"},
      {{{"gpu_memory_mode", "abc"}}, "gpu_memory_mode must be one of 'model_full_load', 'model_cpu_offload', "
                                     "'model_cpu_offload_and_qfloat8', got 'abc'"},
      {{{"delivery_first", -1}}, "delivery_first must be a whole number of at least 0, got -1"},
      {{{"delivery_first", 9223372036854775807LL}},
       "delivery_first 9223372036854775807 takes the 8 delivered frame(s) past the largest frame number "
       "9223372036854775807"},
      {{{"delivery_first", "9223372036854775808"}},
       "delivery_first: integer too large for 64 bits: '9223372036854775808'"},
  };
  for (const auto& c : runs_refused) {
    Json run = delivered({{"delivery_count", 8}});
    for (const auto& [key, value] : c.settings.items()) run[key] = value;
    const std::vector<Json> events = request(host, "r", run);
    // One event means that the refusal came before the "Loading pipeline" stage line.
    ASSERT_EQ(events.size(), 1u) << c.settings;
    EXPECT_EQ(events[0]["data"]["error"], c.refusal) << c.settings;
  }
  EXPECT_FALSE(stdfs::exists(out()));
  EXPECT_FALSE(stdfs::exists(frames()));
  // A run that fails after its settings were taken leaves the held ones as they were.
  const std::vector<Json> failed = request(
      host, "x",
      delivered({{"sample_size", "64x112"}, {"max_video_length", 4}, {"num_inference_steps", 5}, {"fps", 24},
                 {"delivery_count", 90}}));
  EXPECT_EQ(failed.back()["data"]["error"], "model returned 5 frame(s) for a 90-frame run");
  // Clears the folder so that the 8 frames counted at the end can only come from the last run.
  fs::remove_tree(frames());
  // A run that gives no settings of its own runs on the held ones.
  Json run = delivered({{"delivery_count", 8}});
  // Takes out the size, length and window that params() always fills in; a key the request does
  // not have, such as the step count, is simply not there to erase.
  for (const auto& [key, value] : held.items()) run.erase(key);
  const std::vector<Json> events = request(host, "p", run);
  end(host);
  ASSERT_EQ(events.back()["success"], true) << events.back();
  // The third event is the progress line, after the loading and staging stages. A total of 5 here
  // would mean that the failed run's settings had stayed.
  EXPECT_EQ(events[2]["total"], 3);
  EXPECT_EQ(entries_in(frames()).size(), 8u);
  // cv::Size takes the width first, so the held "96x168" reads back as 168 by 96.
  EXPECT_EQ(cv::imread((frames() / "plate_001001.exr").string(), cv::IMREAD_UNCHANGED).size(), cv::Size(168, 96));
}

TEST_F(Predict, APathParameterThatIsNoUsableTextIsRefusedNamingItBeforeAnyWork) {
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  const Json pass1 = delivered();
  // The second pass takes the same request with pass1_video_path in place of video_path. Any file
  // will do, as no request here gets as far as opening it.
  Json pass2 = delivered();
  pass2.erase("video_path");
  pass2["pass1_video_path"] = plate().string();
  struct Bad {
    Json value;
    std::optional<std::string> refusal;  // after the key; none: refused as left out
  };
  // A null counts as a key left out, so its refusal is just the quoted key, such as 'mask_path'.
  // The others name the key and the type they got, and the NUL is shown escaped, which keeps the
  // message printable.
  const std::vector<Bad> bad = {{5, " must be a non-empty text, not int"},
                                {nullptr, std::nullopt},
                                {true, " must be a non-empty text, not bool"},
                                {Json::array(), " must be a non-empty text, not list"},
                                {"", " must be a non-empty text, not an empty text"},
                                {std::string("out\0put", 7), " must not hold a NUL byte, got 'out\\x00put'"}};
  for (const auto& [command, good] : {std::pair{"predict", pass1}, std::pair{"predict_pass2", pass2}}) {
    for (const char* key : {"video_path", "pass1_video_path", "mask_path", "output_dir", "raw_dump_dir"}) {
      // Each command has only one of the two video keys, which leaves four keys for each: 2
      // commands x 4 keys x 6 values make 48 requests to one host.
      if (!good.contains(key)) continue;
      for (const Bad& b : bad) {
        // Starts again from the good request each time, so only one key is wrong and the refusal
        // has to name that one.
        Json params = good;
        params[key] = b.value;
        host.send({{"id", "x"}, {"command", command}, {"params", params}});
        // Refused before any stage or progress line.
        const std::vector<Json> events = host.until_response(20s);
        ASSERT_EQ(events.size(), 1u) << command << " " << key << " " << b.value;
        EXPECT_EQ(events[0]["data"]["error"], b.refusal ? key + *b.refusal : text::repr(key)) << command;
      }
    }
  }
  end(host);
  // The host runs in this folder, so a bad value taken as a relative path would leave something
  // here.
  EXPECT_TRUE(entries_in(work()).empty());
  EXPECT_FALSE(stdfs::exists(out()));
  EXPECT_FALSE(stdfs::exists(frames()));
  EXPECT_FALSE(staging_left());
}

TEST_F(Predict, StagingNoLiveHostHoldsIsSweptAtStartAndALiveHostsIsLeft) {
  const stdfs::path tmp = dir_.path() / "tmp";
  // A host frozen in its model run holds its staging.
  HostProcess busy = start();
  ASSERT_EQ(busy.next(30s).value_or(Json())["type"], "server_ready");
  busy.send({{"id", "p"}, {"command", "predict"}, {"params", params()}});
  std::optional<Json> event;
  // This stage line is sent after the staging folder is made, locked and filled, and just before
  // the model runs. The loop also ends when no event comes, which the ASSERT below catches.
  while ((event = busy.next(60s)) && (*event)["message"] != "Encoding latent (VAE)") {
  }
  ASSERT_TRUE(event);
  // A stopped process keeps its files open and its lock held, so the staging stays in use for as
  // long as the test needs.
  ASSERT_EQ(::kill(busy.child().pid(), SIGSTOP), 0);
  const std::vector<std::string> busy_staging = entries_in(tmp);
  ASSERT_EQ(busy_staging.size(), 1u);

  // Left by hosts that are gone: a folder without its lock, one whose lock nobody holds.
  stdfs::create_directories(tmp / "tarnwick_void_cli_unlocked" / "shot010");
  // The second pass's staging has another prefix, and the sweep has to cover both.
  stdfs::create_directories(tmp / "tarnwick_void_pass2_let_go" / "noise_shot010");
  // Taking the lock and closing it leaves the lock file in place with no holder: the file's
  // presence alone must not save the folder.
  owner_lock::take(tmp / "tarnwick_void_pass2_let_go", "owner.lock").close();
  // Held by this process, as a live host holds its own.
  stdfs::create_directories(tmp / "tarnwick_void_cli_held");
  // Has to live to the end of the test, because the last check expects its folder to outlast both
  // sweeps.
  const owner_lock::OwnerLock held = owner_lock::take(tmp / "tarnwick_void_cli_held", "owner.lock");
  std::vector<std::string> live = {busy_staging[0], "tarnwick_void_cli_held"};
  // The busy host's folder has a name the test cannot predict, so the pair is sorted to match what
  // entries_in returns.
  std::sort(live.begin(), live.end());

  // A host sweeps as it starts, so a ping and a clean shutdown are enough; the log is returned
  // once the process has ended and is complete.
  const auto start_and_ping = [this] {
    HostProcess host = start();
    host.send({{"id", "ping"}, {"command", "ping"}});
    host.until_response(30s);
    end(host);
    return host.stderr_lines();
  };
  const std::vector<std::string> first = start_and_ping();
  // The two are the folder without a lock and the one whose lock was let go.
  EXPECT_EQ(count_of(first, "swept 2 stale staging folder(s)"), 1u);
  EXPECT_EQ(entries_in(tmp), live);

  // Killed mid-request, its staging is left behind, for the next host to sweep.
  ASSERT_EQ(::kill(busy.child().pid(), SIGKILL), 0);
  busy.stop();
  EXPECT_EQ(entries_in(tmp), live);
  const std::vector<std::string> second = start_and_ping();
  // Only the killed host's folder is new to sweep; the one this process holds is passed over
  // again.
  EXPECT_EQ(count_of(second, "swept 1 stale staging folder(s)"), 1u);
  EXPECT_EQ(entries_in(tmp), std::vector<std::string>{"tarnwick_void_cli_held"});
}

TEST_F(Predict, AnInterruptDuringARunEndsTheHostWithoutAReply) {
  HostProcess host = start();
  ASSERT_EQ(host.next(30s).value_or(Json())["type"], "server_ready");
  host.send({{"id", "p"}, {"command", "predict"}, {"params", params()}});
  std::optional<Json> event;
  // Waits for the last line sent before the model runs, so the signal lands in the run and not in
  // the loading.
  while ((event = host.next(60s)) && (*event)["message"] != "Encoding latent (VAE)") {
  }
  ASSERT_TRUE(event);
  // The model runs now; nothing more is said for the request.
  ASSERT_EQ(::kill(host.child().pid(), SIGINT), 0);
  // No value here means that the output ended without a reply. A timeout would look the same, so
  // the exit status is checked next.
  EXPECT_EQ(host.read_line(60s), std::nullopt);
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  const std::vector<std::string> lines = host.stderr_lines();
  EXPECT_EQ(count_of(lines, "Server interrupted"), 1u);
  // Unlike a killed host, an interrupted one still removes its staging on the way out.
  EXPECT_FALSE(staging_left());
}

}  // namespace
}  // namespace twk::void_host
