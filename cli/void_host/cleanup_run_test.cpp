// The clean-up run on small projects: its refusals and what they leave, the
// frame rate, range and window rules, the second pass's fallbacks and a stop,
// over a scripted engine wrapper; the first pass out of memory on a real
// void_host with a simulated card too small.

#include <gtest/gtest.h>

#include <fstream>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/engine_host/cleanup_wrapper.hpp"
#include "app/errors.hpp"
#include "app/json_state.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "cli/void_host/cleanup_fixture_test.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace twk::inpaint_jobs {
namespace {

using namespace testing;
using app::model_registry::ActiveModel;

// A wrapper that leaves one small EXR per run frame in the delivery folder,
// saying its stage and step lines on the way.
class ScriptedWrapper : public VoidWrapper {
 public:
  void preload(const std::string&, const std::string&) override {}
  // This is read when the run asks, so a test can set `with_pass2` after the wrapper exists, as
  // long as it does so before calling `run`.
  bool pass2_available() const override { return with_pass2; }
  std::optional<PassResult> predict(const Json& named, const OnProgress& on_progress,
                                    const OnStage& on_stage) override {
    // The request is recorded before any work is done, here and in the second pass, so `passes`
    // also counts a pass that later throws.
    passes.push_back(named);
    return deliver(named, on_progress, on_stage, first_pass_frames);
  }
  std::optional<PassResult> predict_pass2(const Json& named, const OnProgress& on_progress,
                                          const OnStage& on_stage) override {
    passes.push_back(named);
    // The hook comes before the failure below, so a test can cancel the context first and then
    // have the pass end in an error, in that order.
    if (on_pass2) on_pass2();
    // The class of this exception matters as well as its text: the fallback warning names it, as
    // in "Pass 2 failed (RuntimeError)".
    if (pass2_fails) throw RuntimeError("CUDA out of memory in the second pass");
    return deliver(named, on_progress, on_stage, second_pass_frames);
  }
  void cancel() override { ++cancels; }

  // Both passes end here. With `frames` unset, the wrapper writes as many files as the request's
  // `delivery.count`. A set value overrides that, so 11 against a request for 12 leaves the
  // sequence without its last frame while the pass still returns a normal result.
  std::optional<PassResult> deliver(const Json& named, const OnProgress& on_progress, const OnStage& on_stage,
                                    std::optional<long long> frames) {
    on_stage("Encoding latent (VAE)");
    // A cancel made by this hook falls between the stage line and the progress line, so
    // `on_progress` is the first callback to run on a cancelled context.
    if (during_pass) during_pass();
    on_progress(1, 1, "denoise 1/1");
    const Json& delivery = named["delivery"];
    const stdfs::path dir = delivery["dir"].get<std::string>();
    // This succeeds whether or not the folder is already there, so the wrapper does not depend on
    // who makes it.
    stdfs::create_directories(dir);
    const long long count = frames.value_or(delivery["count"].get<long long>());
    for (long long i = 0; i < count; ++i) {
      // File names carry the frame number on disk, not the index in the run: with `first` at 1001
      // and a count of 12, the names end in 001001 to 001012.
      const long long disk = delivery["first"].get<long long>() + i;
      cv::imwrite((dir / fmt::format("{}_{:06d}.exr", delivery["stem"].get<std::string>(), disk)).string(),
                  cv::Mat(8, 8, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)));
    }
    on_stage("Saving output");
    return PassResult{.elapsed_sec = 1.5};
  }

  // One request per pass in call order, so `back()` is the second pass's request only if that pass
  // was started.
  std::vector<Json> passes;
  bool with_pass2 = false;
  bool pass2_fails = false;
  // Unset means the full count the request asks for; the same holds for the second pass below.
  std::optional<long long> first_pass_frames;
  std::optional<long long> second_pass_frames;
  std::function<void()> during_pass;
  std::function<void()> on_pass2;
  int cancels = 0;
};

// A service without a GPU behind it. The lock, the wrapper slot and the active model are handed
// out by reference, so the run can clear them itself and a test can read afterwards what it left
// there.
class Service : public VoidService {
 public:
  void require_gpu(const std::string& label) override { gpu_labels.push_back(label); }
  std::mutex& _gpu_lock() override { return lock; }
  // The wrapper is made on first use and then kept. After the slot is reset, the next call makes a
  // new one, with none of the settings or recorded passes of the old one.
  std::shared_ptr<VoidWrapper> _get_void_wrapper() override {
    if (!wrapper) wrapper = make();
    active = ActiveModel::VOID;
    return wrapper;
  }
  std::shared_ptr<VoidWrapper>& _void_wrapper() override { return wrapper; }
  ActiveModel& _active_model() override { return active; }

  // A replacement takes effect only while the slot is empty, so a test has to set it before the
  // first wrapper is asked for, or reset `wrapper` as well.
  std::function<std::shared_ptr<VoidWrapper>()> make = [] { return std::make_shared<ScriptedWrapper>(); };
  std::mutex lock;
  std::shared_ptr<VoidWrapper> wrapper;
  ActiveModel active = ActiveModel::NONE;
  std::vector<std::string> gpu_labels;
};

// Keeps one current project and runs clean-ups on it through the mixin. `project()` has to be
// called before `run()` or `run_folder()`, since both read `project_` without checking that it is
// set.
class CleanupRun : public ::testing::Test {
 protected:
  // Points the cache variable into this test's own temporary folder; the final 1 replaces a value
  // already in the environment.
  void SetUp() override { ::setenv("TARNWICK_CACHE_DIR", (dir_.path() / "cache").c_str(), 1); }

  // A project folder of its own for each call.
  Project& project(const ProjectOptions& options = {.frames = 12, .width = 160, .height = 96}) {
    // The counter gives project1, project2 and so on, so version numbers start afresh in each
    // project. The new project is assigned over the old one, so a reference kept from an earlier
    // call then shows the new project.
    project_ = make_project(dir_.path() / ("project" + std::to_string(++projects_)), options);
    return *project_;
  }
  // Creates the wrapper if there is none, which lets a test set its flags before the run picks up
  // the same object. The cast is unchecked: do not call this once `make` has been replaced to
  // build another kind of wrapper.
  std::shared_ptr<ScriptedWrapper> scripted() {
    return std::static_pointer_cast<ScriptedWrapper>(service_._get_void_wrapper());
  }
  stdfs::path run(const CleanupArgs& args, app::progress_context::ProgressContext* ctx = nullptr) {
    return mixin_.run_void_cleanup(project_->clip, ctx, &project_->session, args);
  }
  // Only works out the path; nothing is created, so tests can use it to check that a folder is
  // absent.
  stdfs::path run_folder(long long version) const {
    return project_->root / clip_layout::cleanup_run_subdir("void", LAYER, version);
  }
  Json record(const stdfs::path& folder) const { return app::json_state::read(folder / "params.json").value(); }

  // Declared first and so destroyed last: the service and its wrapper are gone before the
  // temporary folder is.
  fs::TempDir dir_{"twk-cleanup-run-"};
  Service service_;
  // Built from `service_`, which therefore has to be declared above it.
  InpaintingPipelinesMixin mixin_{service_};
  std::optional<Project> project_;
  int projects_ = 0;
};

// Fills in only what the test left open, so the layer 9 and the blank prompt of the refusal cases
// pass through unchanged. The size counts as open when it equals the default, so a test cannot ask
// for the default size through this helper. 96x160 is height by width and fits the 160 by 96
// project that `project()` makes by default.
CleanupArgs args(CleanupArgs base = {}) {
  if (!base.layer_id) base.layer_id = LAYER;
  if (!base.prompt) base.prompt = "an empty street";
  if (base.sample_size == detail::DEFAULT_SAMPLE_SIZE) base.sample_size = "96x160";
  return base;
}

// Each case starts from a good project, spoils one thing and expects a `VorlaneError`. The two
// kinds of refusal differ in what they leave: one before the claim leaves the version free, one
// after it uses the number up, and neither leaves a run folder.
TEST_F(CleanupRun, EveryRefusalLeavesNoRunFolderAndTheNextRunTakesTheNextVersion) {
  // `text` is compared as a prefix of the message. An empty one accepts any wording, so those
  // cases check only the type of the error and what is left on disk.
  struct Case {
    std::string what;
    std::function<void(Project&)> arrange;
    CleanupArgs args;
    std::string text;
    bool claims;  // refused after the claim: the version is taken
  };
  const auto no_asset = [](Project& p) { p.clip.input_asset.reset(); };
  // Only the type is changed; the asset still points at the folder of frames.
  const auto movie = [](Project& p) { p.clip.input_asset->asset_type = "video"; };
  const auto masks_gone = [](Project& p) {
    stdfs::remove_all(clip_layout::ClipLayout(p.root).sam_layer_dir(LAYER));
  };
  // Here the mask folder exists and holds a file, unlike in `masks_gone`, so the expected refusal
  // is the one about missing PNGs and not the one asking for a track.
  const auto no_png = [](Project& p) {
    const stdfs::path masks = clip_layout::ClipLayout(p.root).sam_layer_dir(LAYER);
    stdfs::remove_all(masks);
    stdfs::create_directories(masks);
    // A mask picture, yet no "*.png".
    std::ofstream(masks / "obj_3_001001.PNG") << "x";
    p.session.layers[0].set_masks_dir(masks);
  };
  // Both ends of a range count, as {40, 59} giving 20 frames in the range test shows, so {0, 2}
  // leaves three frames.
  const auto short_clip = [](Project& p) { p.clip.in_out_range = clip_status::InOutRange{0, 2}; };
  // A frame count of 0 stands for an unknown range. Filling needs to know which frames ought to
  // have a mask, so it is refused.
  const auto unknown_range = [](Project& p) { p.clip.input_asset->frame_count = 0; };
  const auto exr_only = [](Project& p) {
    const stdfs::path plate = p.clip.input_asset->path;
    // The listing is copied into a vector before the first rename, because whether a directory
    // iterator shows entries that change during the walk is unspecified.
    for (const auto& entry : std::vector(stdfs::directory_iterator(plate), stdfs::directory_iterator())) {
      stdfs::rename(entry.path(), stdfs::path(entry.path()).replace_extension(".exr"));
    }
  };
  const std::vector<Case> cases = {
      {"no input asset", no_asset, args(), "Clip 'shot010' has no input asset for VOID", false},
      {"unknown layer", nullptr, args({.layer_id = 9}), "Layer 9 not found in session for clip 'shot010'", false},
      {"empty prompt", nullptr, args({.prompt = "  "}), "VOID: ", false},
      {"movie cropped", movie, args(),
       "VOID crop requires an extracted frame sequence; extract frames first or disable Crop to layer ROI.", false},
      {"no masks", masks_gone, args(), "No Hard on layer 3 \u2014 run Track first", false},
      {"no PNG masks", no_png, args(), "No mask PNGs in ", false},
      {"masks miss frames", [](Project& p) { stdfs::remove(clip_layout::ClipLayout(p.root).sam_layer_dir(LAYER) /
                                                             "obj_3_001005.png"); },
       args(), "", false},
      {"a short in/out range", short_clip, args(), "", false},
      {"filling without a range", unknown_range, args({.fill_missing_masks = true}),
       "Cannot fill missing masks without a known frame range", true},
      {"only EXR frames", exr_only, args(),
       "Clip 'shot010': the frame folder has only EXR and no JPEG mirror (checked proxy/ and legacy FramesJpeg/ "
       "next to it) \u2014 VOID needs an LDR sequence or mp4 input.",
       true},
  };
  // Counts the cases that claim a version. The check after the loop holds it at two, so the table
  // cannot lose that kind of case unnoticed.
  long long taken = 0;
  for (const Case& c : cases) {
    Project& p = project();
    // A case with `nullptr` has an empty function here and runs on the project as made; its fault
    // lies in the arguments.
    if (c.arrange) c.arrange(p);
    try {
      run(c.args);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const app::VorlaneError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
    }
    const stdfs::path layer_dir = p.root / clip_layout::cleanup_subdir("void") / "layer_3";
    if (c.claims) ++taken;
    // The layer folder may not exist after an early refusal. The iterator then sets `ec` instead
    // of throwing, the loop body is skipped and the count stays 0.
    std::error_code ec;
    long long versions = 0;
    for (stdfs::directory_iterator it(layer_dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Adds 1 for a folder and 0 for a file, so a plain file in the layer folder does not count
      // as a run.
      versions += it->is_directory();
    }
    EXPECT_EQ(versions, 0) << c.what << ": no run folder stays";
    if (c.claims) {
      // This makes a real claim of its own. Getting 2 shows that the refused run's number is not
      // handed out again; the project is not used after this.
      EXPECT_EQ(clip_layout::claim_cleanup_run(layer_dir), 2) << c.what << ": version 1 stays taken";
    }
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(service_.gpu_labels.front(), "VOID Cleanup");

  // A layer of the session the call does not find without one.
  project();
  EXPECT_THROW(mixin_.run_void_cleanup(project_->clip, nullptr, nullptr, args()), app::VorlaneError);
}

TEST_F(CleanupRun, MasksWithAGapAreRefusedNamingTheFramesOnEachSide) {
  // Frames run from 1001 to 1007, so masks remain on 1001 to 1003 and on 1006 and 1007. The
  // message has to name 1003 and 1006, the last frame before the gap and the first after it.
  Project& p = project({.frames = 7, .width = 160, .height = 96, .without_masks = {1004, 1005}});
  p.clip.input_asset->frame_count = 0;  // no known range: the coverage check does not run
  try {
    run(args());
    FAIL() << "no refusal";
  } catch (const app::VorlaneError& e) {
    EXPECT_STREQ(e.what(),
                 "VOID: masks for layer 3 jump from frame 1003 to 1006. A cleanup covers one unbroken range -- track "
                 "or paint the missing frames, or set IN/OUT to a range that has them all.");
  }
  EXPECT_FALSE(stdfs::exists(run_folder(1)));
}

// Follows values from the clip into the request the wrapper gets and into the saved record. Rates
// become whole numbers: 23.976 gives 24, 29.97 gives 30 and the half in 12.5 goes down to 12.
TEST_F(CleanupRun, TheFrameRateRangeAndWindowFollowTheClip) {
  // `first` and `last` are frame numbers on disk, while `range` counts from 0 with both ends
  // included: {40, 59} on a clip starting at 1001 gives 1041 to 1060, 20 frames. The windows and
  // lengths in the table have the form 8k + 5. A window shrinks to the smallest such number that
  // holds the run (12 to 13, 20 to 21), and a length grows the same way (200 to 205); otherwise 85
  // and 197 stand.
  struct Case {
    std::string what;
    ProjectOptions clip;
    std::optional<clip_status::InOutRange> range;
    Json metadata_fps;  // null: no sidecar
    long long fps, first, count, last, window, length;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"23.976", {.frames = 12, .width = 64, .height = 48}, {}, 23.976, 24, 1001, 12, 1012, 13, 197,
       "VOID: auto-detected fps=24 from clip metadata"},
      {"29.97", {.frames = 12, .width = 64, .height = 48}, {}, 29.97, 30, 1001, 12, 1012, 13, 197, ""},
      {"12.5", {.frames = 12, .width = 64, .height = 48}, {}, 12.5, 12, 1001, 12, 1012, 13, 197, ""},
      {"none", {.frames = 12, .width = 64, .height = 48}, {}, nullptr, 12, 1001, 12, 1012, 13, 197,
       "VOID: no clip fps metadata, falling back to fps=12"},
      {"a range of 20", {.frames = 60, .width = 64, .height = 48}, clip_status::InOutRange{40, 59}, 24, 24, 1041, 20,
       1060, 21, 197, "VOID: shrinking temporal_window_size 85 -> 21 (n_real=20)"},
      {"200 frames", {.frames = 200, .width = 64, .height = 48}, {}, 24, 24, 1001, 200, 1200, 85, 205,
       "VOID: raising max_video_length 197 -> 205 (n_real=200)"},
  };
  for (const Case& c : cases) {
    Project& p = project(c.clip);
    p.clip.in_out_range = c.range;
    if (!c.metadata_fps.is_null()) {
      app::json_state::write(p.root / clip_layout::VIDEO_METADATA_FILE, {{"fps", c.metadata_fps}});
    }
    // Opened before the run so that its info lines are caught; a case with an empty `line` does
    // not look at them.
    log::Capture capture(spdlog::level::info);
    const stdfs::path folder = run(args({.sample_size = "48x64"}));
    // Relies on a successful run leaving its wrapper with the service. A newly made one would have
    // an empty list, and `back()` on that is undefined.
    const Json named = scripted()->passes.back();
    EXPECT_EQ(named["fps"], c.fps) << c.what;
    EXPECT_EQ(named["delivery"]["first"], c.first) << c.what;
    EXPECT_EQ(named["delivery"]["count"], c.count) << c.what;
    EXPECT_EQ(named["temporal_window_size"], c.window) << c.what;
    EXPECT_EQ(named["max_video_length"], c.length) << c.what;
    const Json rec = record(folder);
    EXPECT_EQ(rec["delivery"]["last"], c.last) << c.what;
    EXPECT_EQ(rec["params"]["fps"], c.fps) << c.what;
    if (!c.line.empty()) {
      const std::vector<std::string> lines = capture.messages("INFO");
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.what;
    }
    service_.wrapper.reset();
  }
}

TEST_F(CleanupRun, TheSecondPassReplacesTheDeliveryOnlyWhenItLeavesEveryFrame) {
  // `pass1_kept` expects the first pass's frames set aside in pass1, which happens only when the
  // second pass takes over the delivery. `pass2_left` expects a pass2 folder to remain, as it does
  // when that pass wrote 11 of its 12 frames.
  struct Case {
    std::string what;
    bool with_pass2, fails;
    std::optional<long long> pass2_frames;
    std::string raw_dump_pass, warning;
    bool pass1_kept, pass2_left;
  };
  const std::vector<Case> cases = {
      {"used", true, false, {}, "pass2", "", true, false},
      {"no weights", false, false, {}, "pass1", "Pass 2 weights not found -- skipping refinement", false, false},
      {"failed", true, true, {}, "pass1", "Pass 2 failed (RuntimeError) -- using Pass 1 output", false, false},
      {"incomplete", true, false, 11, "pass1", "Pass 2 result is incomplete -- using Pass 1 output", false, true},
  };
  for (const Case& c : cases) {
    project();
    // Asked for before the run, so the flags below are set on the very wrapper the run will use.
    const std::shared_ptr<ScriptedWrapper> wrapper = scripted();
    wrapper->with_pass2 = c.with_pass2;
    wrapper->pass2_fails = c.fails;
    wrapper->second_pass_frames = c.pass2_frames;
    app::progress_context::ProgressContext ctx;
    const stdfs::path folder = run(args({.enable_pass2 = true, .pass2_num_inference_steps = 3}), &ctx);
    EXPECT_EQ(record(folder)["params"]["raw_dump_pass"], c.raw_dump_pass) << c.what;
    EXPECT_EQ(stdfs::exists(folder / "pass1"), c.pass1_kept) << c.what;
    EXPECT_EQ(stdfs::exists(folder / "pass2"), c.pass2_left) << c.what;
    // Whichever pass supplied them, the delivery holds 12 frames: a fallback must not let the
    // short second pass reduce the count.
    EXPECT_EQ(delivered_frames(app::cleanup_delivery::sequence_dir(folder)).size(), 12u) << c.what;
    std::vector<std::string> warnings;
    for (const auto& call : ctx.recorded()) {
      if (call.operation == "warn") warnings.push_back(call.args[0].get<std::string>());
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.what;
    } else {
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end()) << c.what;
    }
    // Without second-pass weights `back()` would be the first pass's request. The failing case can
    // be checked too, since its request is recorded before the throw.
    if (c.with_pass2) {
      const Json& second = wrapper->passes.back();
      // The second pass reads the first one's frames from the delivery folder and writes to pass2
      // beside it. The two must stay apart, so that a failed or short second pass leaves the first
      // delivery whole.
      EXPECT_EQ(second["pass1_video_path"], app::cleanup_delivery::sequence_dir(folder).string()) << c.what;
      EXPECT_EQ(second["num_inference_steps"], 3) << c.what;
      EXPECT_EQ(second["guidance_scale"], 6.0) << c.what;
      EXPECT_EQ(second["delivery"]["dir"], (folder / "pass2").string()) << c.what;
    }
    // A failed refinement is not a stop: the wrapper survives it and can serve the next job.
    EXPECT_TRUE(service_.wrapper) << c.what << ": the wrapper stays with the service";
    service_.wrapper.reset();
  }
}

TEST_F(CleanupRun, AStopDuringAPassDropsTheWrapperAndRemovesTheRunFolder) {
  project();
  app::progress_context::ProgressContext ctx;
  // This second owner keeps the wrapper alive after the service lets go of it, so `cancels` can
  // still be read below.
  const std::shared_ptr<ScriptedWrapper> wrapper = scripted();
  wrapper->during_pass = [&ctx] { ctx.cancel(); };
  EXPECT_THROW(run(args(), &ctx), app::JobCancelledError);
  EXPECT_EQ(wrapper->cancels, 1);
  EXPECT_FALSE(service_.wrapper);
  EXPECT_EQ(service_.active, ActiveModel::NONE);
  EXPECT_FALSE(stdfs::exists(run_folder(1)));
  // The next run gets a fresh wrapper and the next version.
  EXPECT_EQ(run(args()), run_folder(2));
}

// A stop that ends the second pass's host makes that pass fail: that is the
// stop, not a failed refinement, so the run does not go on with the first
// pass's frames to pass for a delivered one.
TEST_F(CleanupRun, AStopThatEndsTheSecondPassRemovesTheRunFolder) {
  project();
  app::progress_context::ProgressContext ctx;
  const std::shared_ptr<ScriptedWrapper> wrapper = scripted();
  wrapper->with_pass2 = true;
  wrapper->pass2_fails = true;
  // The context is cancelled first and the pass then throws its RuntimeError. The run has to look
  // at the cancel before treating the error as a failed refinement, or it would fall back to the
  // first pass.
  wrapper->on_pass2 = [&ctx] { ctx.cancel(); };
  EXPECT_THROW(run(args({.enable_pass2 = true}), &ctx), app::JobCancelledError);
  // Two requests show that the first pass had finished and the stop really fell in the second.
  EXPECT_EQ(wrapper->passes.size(), 2u);
  EXPECT_EQ(wrapper->cancels, 1);
  EXPECT_FALSE(service_.wrapper);
  EXPECT_FALSE(stdfs::exists(run_folder(1)));
  for (const auto& call : ctx.recorded()) EXPECT_NE(call.operation, "warn") << call.args;
}

TEST_F(CleanupRun, AFirstPassLeavingTooFewFramesIsRefused) {
  project();
  // One frame short of the 12 in the project. A first pass has no earlier result to fall back on,
  // so the run is refused where a short second pass would only give a warning.
  scripted()->first_pass_frames = 11;
  try {
    run(args());
    FAIL() << "no refusal";
  } catch (const app::VorlaneError& e) {
    EXPECT_STREQ(e.what(), "VOID wrote 11 frame(s) for a 12-frame run");
  }
  EXPECT_FALSE(stdfs::exists(run_folder(1)));
}

TEST_F(CleanupRun, AFirstPassOutOfGraphicsMemoryOnARealHostIsRefusedAndTheWrapperDropped) {
  ::setenv("TARNWICK_SIMULATED_CARD_BYTES", "4096", 1);
  // Set before the run asks for a wrapper, so the run builds a real host and not the scripted one.
  service_.make = [] {
    return std::make_shared<app::cleanup_wrapper::VoidHostWrapper>(
        app::cleanup_wrapper::WrapperConfig::from_json(void_config()));
  };
  project();
  try {
    run(args());
    // Must not be a fatal failure: that would leave the test before the variable is unset, and
    // later tests in this process would get the tiny card too.
    ADD_FAILURE() << "no refusal";
  } catch (const app::VorlaneError& e) {
    EXPECT_STREQ(e.what(),
                 "VOID ran out of GPU memory processing 'shot010'. Try sequential_cpu_offload or a smaller "
                 "sample_size.");
  }
  ::unsetenv("TARNWICK_SIMULATED_CARD_BYTES");
  EXPECT_FALSE(service_.wrapper);
  EXPECT_EQ(service_.active, ActiveModel::NONE);
  EXPECT_FALSE(stdfs::exists(run_folder(1)));
}

TEST_F(CleanupRun, TheSecondPassOnARealHostReplacesTheDeliveryAndOneThatCannotLoadKeepsTheFirst) {
  // A file that exists but cannot be read as a checkpoint, so the second pass is found available
  // and fails only when it is loaded.
  const stdfs::path broken = dir_.path() / "void_pass2.safetensors";
  fs::write_atomic(broken, "not a checkpoint");
  for (const bool loads : {true, false}) {
    Json config = void_config(true);
    if (!loads) config["transformer_path_pass2"] = broken.string();
    // Without this the second round would keep the first round's wrapper and its good weights,
    // because the service calls `make` only when the slot is empty.
    service_.wrapper.reset();
    // The configuration is captured by value, since `make` stays in the service after this round's
    // `config` has gone.
    service_.make = [config] {
      return std::make_shared<app::cleanup_wrapper::VoidHostWrapper>(
          app::cleanup_wrapper::WrapperConfig::from_json(config));
    };
    project();
    app::progress_context::ProgressContext ctx;
    const stdfs::path folder = run(args({.num_inference_steps = 2, .enable_pass2 = true}), &ctx);
    EXPECT_EQ(record(folder)["params"]["raw_dump_pass"], loads ? "pass2" : "pass1") << loads;
    EXPECT_EQ(stdfs::exists(folder / "pass1"), loads) << loads;
    EXPECT_EQ(delivered_frames(app::cleanup_delivery::sequence_dir(folder)).size(), 12u) << loads;
    bool warned = false;
    for (const auto& call : ctx.recorded()) {
      // Only the two ends of the warning are compared; the error name between the brackets is left
      // open.
      warned |= call.operation == "warn" &&
                call.args[0].get<std::string>().starts_with("Pass 2 failed (") &&
                call.args[0].get<std::string>().ends_with(") -- using Pass 1 output");
    }
    EXPECT_EQ(warned, !loads);
  }
}

}  // namespace
}  // namespace twk::inpaint_jobs
