// The per-object MEMatte job through the real matte_host's "mematte" engine:
// a session's layers matted into their own folders with their run records, a
// continued run that finds nothing, the operator's marks, a failed or stopped
// layer that leaves nothing behind, the progress plan over the recorded bar,
// and the input failures.

#include "app/clip/matte_review/paths.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/json_state.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/run_mode.hpp"
#include "app/run_settings.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/job_support_test.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "core/log.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;

// Counts its flow drops.
class CountingJobs : public MattingPipelinesMixin {
 public:
  using MattingPipelinesMixin::MattingPipelinesMixin;
  // Counts first and then forwards, so the real drop still happens and the tests can check that a
  // run drops its flow once even when it fails.
  void drop_smooth_flow(const ClipEntry& clip) override {
    ++drops;
    MattingPipelinesMixin::drop_smooth_flow(clip);
  }
  // Adds up over the runs made with this object, and reset() does not clear it, so a test either
  // expects the running total or sets it to 0 first.
  int drops = 0;
};

// Ten frames 1001..1010. "Hero" (layer 1) has the disc's masks on 1003..1008
// and black masks elsewhere; "Empty" (2) black masks on every frame;
// "Hidden" (3) the disc everywhere but is not on the plate.
class PerObject : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    reset();
  }

  // A fresh clip folder and session.
  void reset() {
    // Table tests call this again for each case, so mattes, records and spoiled plates of the case
    // before must go. jobs_ and service_ are not renewed: drop counts and sent requests carry on
    // across a reset.
    stdfs::remove_all(dir_.path() / "shot");
    clip_ = make_clip(10, false);
    session_ = std::make_unique<SegSession>();
    for (const char* name : {"Hero", "Empty", "Hidden"}) session_->create_layer(name);
    // These point into the session's own list. They are taken after the last create_layer, so a
    // growing list cannot move what they point at, and anew on each reset, because the old session
    // and its layers are gone by then.
    hero_ = &session_->layers.at(0);
    empty_ = &session_->layers.at(1);
    hidden_ = &session_->layers.at(2);
    // The layer has the disc on all ten frames, so only its visibility can keep it out of a run.
    hidden_->visible = false;
    for (int i = 0; i < 10; ++i) {
      write_mask(*hero_, i, i >= 2 && i <= 7);
      write_mask(*empty_, i, false);
      write_mask(*hidden_, i, true);
    }
  }

  // `i` counts from 0 while the files count from 1001, so i = 2 is frame 1003. Without the disc a
  // black mask is still written, which makes the frame uncovered rather than its mask missing.
  // Writing an index again replaces its mask.
  void write_mask(const Layer& layer, int i, bool disc) {
    const stdfs::path folder = clip_layout::ClipLayout(clip_.root_path).sam_layer_dir(layer.object_id);
    stdfs::create_directories(folder);
    cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
    if (disc) cv::circle(mask, centre(i), 14, cv::Scalar(255), cv::FILLED);
    cv::imwrite((folder / app::names::seq_name(folder, 1001 + i, "png")).string(), mask);
  }

  stdfs::path alpha_dir(const Layer& layer) const {
    return stdfs::path(clip_.root_path) / clip_layout::alpha_layer_subdir("mematte", layer.object_id);
  }
  std::vector<long long> alpha_disks(const Layer& layer) const {
    return std::vector<long long>(disks(alpha_dir(layer)));
  }
  // The frame numbers found in a folder. A folder that does not exist gives an empty list instead
  // of an exception, so a layer that was never matted can be checked like any other.
  static std::vector<long long> disks(const stdfs::path& folder) {
    std::vector<long long> out;
    if (!stdfs::exists(folder)) return out;
    for (const auto& [disk, file] : detail::list_sequence(folder)) out.push_back(disk);
    return out;
  }
  cv::Mat alpha(const Layer& layer, long long disk) const {
    const stdfs::path folder = alpha_dir(layer);
    // IMREAD_UNCHANGED keeps the 16-bit depth. The default flag would convert to 8 bits, and
    // bounds such as 60000 could then never be reached.
    return cv::imread((folder / app::names::seq_name(folder, disk, "png")).string(), cv::IMREAD_UNCHANGED);
  }
  // Counts the run folders directly under tmp_. Each name test adds 0 or 1, and a result of 0
  // after a run means that it cleared up behind itself.
  long long run_folders() const {
    long long count = 0;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) {
      count += entry.path().filename().string().starts_with("tarnwick_run_");
    }
    return count;
  }
  // The argument lists of one operation in the order they were recorded, so back() is the last
  // such call.
  static std::vector<Json> calls(const ProgressContext& ctx, std::string_view operation) {
    std::vector<Json> out;
    for (const auto& call : ctx.recorded()) {
      if (call.operation == operation) out.push_back(call.args);
    }
    return out;
  }
  // True if a call was recorded with exactly these arguments. It says nothing about how often or
  // in what order, so checks on the last call use calls() instead.
  static bool has(const ProgressContext& ctx, std::string_view operation, const Json& args) {
    const auto all = calls(ctx, operation);
    return std::find(all.begin(), all.end(), args) != all.end();
  }
  // A published strands mix of layer 1 made with `smoothing`.
  void publish_mix(long long smoothing) {
    // With std::filesystem an absolute right-hand side replaces the left one, so this join gives
    // the right folder whether review_layer_dir returns an absolute path or one relative to the
    // clip.
    const stdfs::path review =
        stdfs::path(clip_.root_path) / clip_layout::ClipLayout(clip_.root_path).review_layer_dir(hero_->object_id);
    stdfs::create_directories(review);
    const stdfs::path edge = stdfs::path(clip_.root_path) / clip_layout::alpha_layer_subdir("edge_light", 1);
    stdfs::create_directories(edge);
    // Flat Edge Light frames for the clip's whole range, also where the layer's masks are black.
    for (long long disk = 1001; disk <= 1010; ++disk) {
      cv::imwrite((edge / app::names::seq_name(edge, disk, "png")).string(), cv::Mat(64, 96, CV_16UC1, cv::Scalar(50000)));
    }
    // The sidecar ties the mix to its smoothing and to its two source folders. The MEMatte source
    // is written relative to the clip, the Edge Light source with the clip's root in front.
    app::json_state::write(review / app::matte_review::SIDECAR_NAME,
                           Json{{"target", {{"temporal_smoothing", smoothing}}},
                                {"sources",
                                 {{"mematte", clip_layout::alpha_layer_subdir("mematte", 1)}, {"edge_light", edge.string()}}}});
    // Set only here, so a test that reads the R frames has to publish a mix first.
    review_fix_ = review / clip_layout::REVIEW_FIX;
  }

  ClipEntry clip_;
  stdfs::path review_fix_;
  std::unique_ptr<SegSession> session_;
  Layer* hero_ = nullptr;
  Layer* empty_ = nullptr;
  Layer* hidden_ = nullptr;
  // Declared before jobs_, which is built from it: members are constructed in declaration order
  // and destroyed in reverse.
  TestService service_;
  CountingJobs jobs_{service_};
};

TEST_F(PerObject, EachLayerIsMattedInItsOwnFolderAndAContinuedRunFindsNothing) {
  ProgressContext ctx({.clip_name = "clip"});
  const PerObjectMEMatteOptions options{.ctx = &ctx, .trimap_erode_px = 3, .trimap_dilate_px = 3,
                                        .matte_mode = "regenerate"};
  // The return value is the number of layers matted: Hero counts, Empty has nothing but black
  // masks and Hidden is not visible.
  EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, options), 1);
  EXPECT_EQ(jobs_.drops, 1);

  EXPECT_EQ(alpha_disks(*hero_), (std::vector<long long>{1003, 1004, 1005, 1006, 1007, 1008}));
  EXPECT_TRUE(alpha_disks(*empty_).empty());
  EXPECT_TRUE(alpha_disks(*hidden_).empty());
  EXPECT_TRUE(has(ctx, "warn", {hero_->name + ": 6 of 10 frames -- masks cover 1003-1008, the rest of the range has none"}));
  ASSERT_TRUE(clip_.mematte_asset);
  EXPECT_TRUE(clip_.mematte_asset->path.ends_with("layer_1"));
  // The clip's asset is the layer's own folder, not the "mematte" folder above it.
  EXPECT_EQ(stdfs::path(clip_.mematte_asset->path), alpha_dir(*hero_));
  EXPECT_EQ(clip_.state, clip_status::ClipStatus::READY);
  EXPECT_EQ(ctx.pipeline_name(), "MEMatte");

  // The run's seven options stand beside the layer; the unfinished record is gone.
  const std::optional<Json> recorded = app::run_settings::read(alpha_dir(*hero_), "mematte");
  // Must stop the test here when there is no record, since the next check dereferences it.
  ASSERT_TRUE(recorded);
  // Compared as text, so the order of the keys counts too, and options left unset must appear as 0
  // or null rather than be missing.
  EXPECT_EQ(json::dumps(*recorded),
            "{\"model_variant\": \"" + std::string(models::mematte::DEFAULT_VARIANT) + "\", " + R"("trimap_erode_px": 3, "trimap_dilate_px": 3, "max_internal_size": 0, )"
            R"("adaptive_trimap": null, "mask_preprocess": null, "highlight_rolloff": null})");
  EXPECT_FALSE(app::run_settings::progress(alpha_dir(*hero_), "mematte"));

  // One request for the one layer: its covered frames with their masks.
  ASSERT_EQ(service_.sent("run").size(), 1u);
  const Json sent = service_.sent("run")[0];
  EXPECT_EQ(sent["frames"].size(), 6u);
  EXPECT_EQ(sent["frames"][0], "plate_1003.png");
  EXPECT_EQ(sent["mask_threshold"], 10);
  EXPECT_EQ(sent["out_dir"], alpha_dir(*hero_).string());
  // The bar gets 12 units for each covered frame, so 6 x 12 = 72. Counting the whole clip would
  // give 120.
  EXPECT_TRUE(has(ctx, "bar.section", {6.0 * 12}));
  // Layer id, then the first and last covered frame as indices from 0: 1003 - 1001 = 2 and 1008 -
  // 1001 = 7. The pair -1, -1 puts the window out again.
  EXPECT_TRUE(has(ctx, "emit_track_window", {1, 2, 7}));
  EXPECT_TRUE(has(ctx, "emit_track_window", {1, -1, -1}));

  // The alpha follows the disc.
  for (long long disk = 1003; disk <= 1008; ++disk) {
    const cv::Mat a = alpha(*hero_, disk);
    ASSERT_EQ(a.type(), CV_16UC1) << disk;
    const cv::Point c = centre(static_cast<int>(disk - 1001));
    EXPECT_GT(a.at<std::uint16_t>(c), 60000) << disk;
    // The probe lies 40 px to the right of the centre, or 56 px to the left where it wraps at the
    // plate's width of 96. Either way it is well clear of the disc's radius of 14 and the 3 px
    // dilation.
    EXPECT_LT(a.at<std::uint16_t>(c.y, (c.x + 40) % 96), 3000) << disk;
  }

  ProgressContext again({.clip_name = "clip"});
  // Same trimap sizes but no matte_mode, so the default mode has to recognise the finished frames.
  // The request count below stays at 1.
  EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, {.ctx = &again, .trimap_erode_px = 3, .trimap_dilate_px = 3}),
            0);
  EXPECT_EQ(service_.sent("run").size(), 1u);
  EXPECT_TRUE(has(again, "status", {app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT)}));
  // The flow is dropped by a run that matted nothing, too.
  EXPECT_EQ(jobs_.drops, 2);
}

TEST_F(PerObject, AStrokeRaisesItsFrameAndFramesTheMarksLeaveAreNotSentAgain) {
  // Frame 1005 repeats frame 1004's plate and mask; the stroke lies outside the disc.
  const stdfs::path plates = clip_.input_asset->path;
  stdfs::copy_file(plates / "plate_1004.png", plates / "plate_1005.png", stdfs::copy_options::overwrite_existing);
  const stdfs::path masks = clip_layout::ClipLayout(clip_.root_path).sam_layer_dir(1);
  stdfs::copy_file(masks / app::names::seq_name(masks, 1004, "png"), masks / app::names::seq_name(masks, 1005, "png"),
                   stdfs::copy_options::overwrite_existing);
  // Outside the disc, inside the layer's crop window.
  const cv::Point spot = centre(3) + cv::Point(15, 0);
  // Index 4 is frame 1005, whose mask is now the copy of index 3, hence centre(3) for the spot. At
  // 15 px from the centre it lies just beyond the radius of 14.
  session_->add_trimap_mark(*hero_, 4, app::trimap_marks::TrimapMark(Json{
                                           {"kind", "fg"}, {"points", {{spot.x, spot.y - 4}, {spot.x, spot.y + 4}}},
                                           {"radius", 1}}));
  // Keeping the trimap base with a local margin: the first run keeps every frame's.
  const PerObjectMEMatteOptions options{.trimap_erode_px = 3, .trimap_dilate_px = 3, .matte_mode = "regenerate",
                                        .trimap_keep_base = true, .trimap_local_margin = 0.1};
  EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, options), 1);
  // Both frames have the same plate and mask, so the difference at this one pixel can only come
  // from the stroke.
  EXPECT_GT(alpha(*hero_, 1005).at<std::uint16_t>(spot), 50000);
  EXPECT_LT(alpha(*hero_, 1004).at<std::uint16_t>(spot), 3000);
  EXPECT_EQ(run_folders(), 0);
  EXPECT_FALSE(app::run_settings::progress(alpha_dir(*hero_), "mematte"));  // a kept-base run records nothing

  // The marked frame's trimap, kept with its base, is what its unchanged marks
  // make again: only the other frames go.
  ProgressContext ctx({.clip_name = "clip"});
  // The copy keeps "regenerate" and the kept base, so frame 1005 is left out because its trimap is
  // unchanged, not because the run continues an earlier one.
  PerObjectMEMatteOptions again = options;
  again.ctx = &ctx;
  log::Capture log(spdlog::level::info);
  EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, again), 1);
  const auto lines = log.messages("INFO");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Object 1 (" + hero_->name + "): trimap unchanged on 1 of 6 frame(s); their result stays"),
            lines.end());
  ASSERT_EQ(service_.sent("run").size(), 2u);
  EXPECT_EQ(service_.sent("run")[1]["frames"], Json::array({"plate_1003.png", "plate_1004.png", "plate_1006.png",
                                                            "plate_1007.png", "plate_1008.png"}));
  // Frame 1005 was not in the second request, so this is still the first run's alpha with the
  // stroke in it.
  EXPECT_GT(alpha(*hero_, 1005).at<std::uint16_t>(spot), 50000);
}

TEST_F(PerObject, AFailedOrStoppedLayerLeavesNoMarksFolderNoLitWindowAndNoFollower) {
  struct Case {
    std::string name;
    // Called after the reset and with the context the run will use, so it can damage files or hook
    // into the run's own progress.
    std::function<void(ProgressContext&)> spoil;
    std::string starts;  // the failure's text
  };
  // The failures strike at different points: a plate in the middle of the covered range that
  // cannot be decoded, a cancel raised from the run's own status text, and a record that cannot be
  // written. The last has an empty prefix, which matches any text, so there it only matters that
  // the run throws.
  const std::vector<Case> cases = {
      {"unreadable plate",
       [this](ProgressContext&) { fs::write_atomic(stdfs::path(clip_.input_asset->path) / "plate_1005.png", "x"); },
       "MEMatte failed for 'clip': "},
      {"stop during the request",
       [](ProgressContext& ctx) {
         ctx.set_on_status([&ctx](const std::string& text) {
           if (text == app::progress_texts::FINE_DETAIL) ctx.cancel();
         });
       },
       "Job cancelled for 'clip'"},
      {"progress record unwritable",
       [this](ProgressContext&) {
         // A directory standing where the record file belongs makes the write fail without relying
         // on file permissions. hero_ is read when the case runs, so it is the layer of the latest
         // reset.
         stdfs::create_directories(app::run_settings::progress_path(alpha_dir(*hero_), "mematte"));
       },
       ""},
  };
  for (const Case& c : cases) {
    reset();
    // Gives the run a mark to deal with; with none, the check for leftover run folders could pass
    // simply because no folder was needed.
    session_->add_trimap_mark(*hero_, 4, app::trimap_marks::TrimapMark(Json{
                                            {"kind", "bg"}, {"points", {{centre(4).x, 32}}}, {"radius", 3}}));
    const std::string cancel_file = (dir_.path() / "cancel").string();
    ProgressContext ctx({.clip_name = "clip", .service = &service_._get_matting_service()});
    ctx.set_trimap_cancel_file(cancel_file);
    c.spoil(ctx);
    jobs_.drops = 0;
    log::Capture log(spdlog::level::info);
    std::string failure;
    try {
      // follow_r starts the follower whose abandonment is checked in the log below. Reaching the
      // next line means that the run did not throw, which is itself a failure.
      jobs_.run_per_object_mematte(clip_, *session_, {.ctx = &ctx, .matte_mode = "regenerate", .follow_r = true});
      ADD_FAILURE() << c.name;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_TRUE(failure.starts_with(c.starts)) << c.name << ": " << failure;
    EXPECT_EQ(run_folders(), 0) << c.name;
    const auto windows = calls(ctx, "emit_track_window");
    ASSERT_FALSE(windows.empty()) << c.name;
    // The last window call must put the window out, however far the layer got.
    EXPECT_EQ(windows.back(), Json::array({1, -1, -1})) << c.name;
    const auto lines = log.messages("INFO");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Object 1 (" + hero_->name + "): the pass did not end; R behind it abandoned"),
              lines.end())
        << c.name;
    EXPECT_EQ(jobs_.drops, 1) << c.name;
    EXPECT_NE(clip_.state, clip_status::ClipStatus::READY) << c.name;
    // The path lies beside the clip folder, so reset() would not remove it and a cancel could
    // carry over into the next case. Removing a file that does not exist is no error.
    stdfs::remove(cancel_file);
  }
}

TEST_F(PerObject, TheProgressPlanOverTheRecordedBar) {
  // Layer 1 covers four frames 1003..1006.
  for (int i = 6; i < 10; ++i) write_mask(*hero_, i, false);
  struct Case {
    std::string name;
    long long published;  // the smoothing of the layer's published mix
    bool follow_r;
    long long smoothing;
    double section;
    std::vector<std::pair<double, double>> spans;  // (offset, span) of the later stages
    std::vector<long long> r_frames;               // R made
  };
  // With four frames, the first row is 44 units and then 4 for R, 48 in all. The second adds
  // smoothing: 44 + 40 = 84, then 20 for R makes 104. The third gives each of its three stages one
  // unit a frame, 12 in all, and expects no R frames from a mix published with 0 when the run
  // smooths with 1.
  const std::vector<Case> cases = {
      {"one stage, R remade", 0, false, 0, 48, {{44, 4}}, {1003, 1004, 1005, 1006}},
      {"one stage, smoothed as published, R behind it", 2, false, 0, 104, {{44, 40}, {84, 20}},
       {1003, 1004, 1005, 1006}},
      {"three stages", 0, true, 1, 12, {{4, 4}}, {}},
  };
  for (const Case& c : cases) {
    publish_mix(c.published);
    ProgressContext ctx({.clip_name = "clip"});
    // The service keeps its requests across the cases, so only the difference to this count
    // belongs to the case.
    const std::size_t smoothed = service_.sent("temporal_smooth").size();
    EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_,
                                           {.ctx = &ctx, .matte_mode = "regenerate", .follow_r = c.follow_r,
                                            .temporal_smoothing = c.smoothing}),
              1)
        << c.name;
    EXPECT_TRUE(has(ctx, "bar.section", {c.section})) << c.name;
    // A stage may report many times with the same offset and span; the set folds these into one
    // entry. Only the listed spans are looked for, and others may be present.
    std::set<std::pair<double, double>> seen;
    for (const auto& call : ctx.recorded()) {
      if (call.operation == "bar.set_in_section_fraction") {
        seen.emplace(call.kwargs["offset"].get<double>(), call.kwargs["span"].get<double>());
      }
    }
    for (const auto& span : c.spans) EXPECT_TRUE(seen.contains(span)) << c.name << " " << span.first;
    EXPECT_TRUE(has(ctx, "status", {app::progress_texts::strands_of(hero_->name)})) << c.name;
    // Smoothing ran on the host exactly where the run smooths.
    EXPECT_EQ(service_.sent("temporal_smooth").size() - smoothed, c.published != 0 || c.smoothing != 0 ? 1u : 0u)
        << c.name;
    EXPECT_EQ(disks(review_fix_), c.r_frames) << c.name;
    // The clip is not reset between cases, so R frames left here would be counted for the next
    // one.
    stdfs::remove_all(review_fix_);
  }
}

TEST_F(PerObject, CoveredLayersAndFramesBeyondCoverageWhenFollowingR) {
  // This also writes Edge Light frames for layer 1, yet the run must not count them as the layer's
  // own result: the hint is logged as absent and no hint_dir is sent.
  publish_mix(0);
  // Edge Light hints asked for, with no Edge Light result of the layer to give one.
  const Json adaptive = {{"hint", true}};
  {
    log::Capture log(spdlog::level::info);
    EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, {.matte_mode = "regenerate", .adaptive_trimap = adaptive}),
              1);
    EXPECT_TRUE(log.contains("Object 1 (" + hero_->name + "): edge_light hint absent (no owned result)"));
  }
  EXPECT_FALSE(service_.sent("run").back().contains("hint_dir"));
  // Earlier frames outside today's coverage: emptied, then the layer is skipped.
  for (long long disk : {1001LL, 1010LL}) {
    // Plainly non-zero values on two frames whose masks are black, so that the emptying can be
    // seen.
    cv::imwrite((alpha_dir(*hero_) / app::names::seq_name(alpha_dir(*hero_), disk, "png")).string(),
                cv::Mat(64, 96, CV_16UC1, cv::Scalar(40000)));
  }
  ProgressContext ctx({.clip_name = "clip"});
  log::Capture log(spdlog::level::info);
  EXPECT_EQ(jobs_.run_per_object_mematte(
                clip_, *session_, {.ctx = &ctx, .adaptive_trimap = adaptive, .follow_r = true, .temporal_smoothing = 1}),
            0);
  // Still the one request of the first run: the covered layer is not matted again, though its
  // smoothing and R stages do run.
  EXPECT_EQ(service_.sent("run").size(), 1u);
  for (long long disk : {1001LL, 1010LL}) EXPECT_EQ(cv::countNonZero(alpha(*hero_, disk)), 0) << disk;
  const auto lines = log.messages("INFO");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Object 1 (" + hero_->name + "): already covered, skipping"), lines.end());
  // The covered layer's stages after the loop: 2 x its 10 mask frames, smoothed, then R.
  EXPECT_TRUE(has(ctx, "bar.section", {20.0}));
  EXPECT_GE(service_.sent("temporal_smooth").size(), 2u);
  EXPECT_TRUE(has(ctx, "status", {app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT)}));
}

TEST_F(PerObject, InputFailuresComeBeforeAnyHostWork) {
  struct Case {
    std::string name;
    std::function<void(ClipEntry&)> spoil;
    std::string text;
  };
  // Worked out once, before the resets, so the expected text relies on the rebuilt clips having
  // the same root.
  const std::string sam = (stdfs::path(clip_.root_path) / clip_layout::sam_subdir()).string();
  const std::vector<Case> cases = {
      {"no input", [](ClipEntry& c) { c.input_asset.reset(); }, "Clip 'clip' missing input asset for MEMatte"},
      {"movie", [](ClipEntry& c) { c.input_asset->asset_type = "video"; },
       "Per-object MEMatte requires an extracted image sequence"},
      {"no masks", [&](ClipEntry&) { stdfs::remove_all(sam); },
       "MEMatte: no non-empty masks found under " + sam +
           " - nothing to matte. Track the layers first, or check that the masks are on the storage this machine "
           "reads."},
      {"no frames",
       [this](ClipEntry& c) { c.input_asset = clip_status::ClipAsset((dir_.path() / "none").string(), "sequence"); },
       "Clip 'clip' has no input frames for MEMatte"},
      {"unreadable first frame",
       [](ClipEntry& c) { fs::write_atomic(stdfs::path(c.input_asset->path) / "plate_1001.png", "x"); },
       "Clip 'clip': could not read plate_1001.png"},
  };
  for (const Case& c : cases) {
    reset();
    // The case changes this copy of the entry, while the files it damages are the real ones, which
    // is why each case starts with a reset.
    ClipEntry clip = clip_;
    c.spoil(clip);
    try {
      jobs_.run_per_object_mematte(clip, *session_);
      ADD_FAILURE() << c.name;
    } catch (const app::VorlaneError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
    EXPECT_FALSE(clip.mematte_asset) << c.name;
  }
  // The service is never renewed in this test, so this one check covers all the cases above.
  EXPECT_TRUE(service_._get_matting_service().sent_requests().empty());
  // One drop for each failed run, even though none of them got as far as the host.
  EXPECT_EQ(jobs_.drops, static_cast<int>(cases.size()));

  // A drop that fails takes the place of the run's failure, and of its result.
  struct FailingDrop : MattingPipelinesMixin {
    using MattingPipelinesMixin::MattingPipelinesMixin;
    // Throws instead of forwarding, so its text can be told from the run's own failure.
    void drop_smooth_flow(const ClipEntry&) override { throw RuntimeError("the flow folder is stuck"); }
  } failing{service_};
  ClipEntry movie = clip_;
  movie.input_asset->asset_type = "video";  // fails at once
  hero_->visible = false;                    // with no layer, a run that returns 0
  empty_->visible = false;
  // The movie makes the run itself throw, while clip_ with its layers hidden would return 0. In
  // both cases the drop's exception must be what comes out.
  for (ClipEntry* clip : {&movie, &clip_}) {
    EXPECT_THROW(
        try { failing.run_per_object_mematte(*clip, *session_); } catch (const RuntimeError& e) {
          // The inner catch checks the text and throws on, so that the outer macro can still check
          // the type.
          EXPECT_STREQ(e.what(), "the flow folder is stuck");
          throw;
        },
        RuntimeError);
  }

  // No layer on the plate: a warning and nothing else.
  reset();
  // The reset made both layers visible again. With Hidden out already, these two switches leave no
  // layer.
  hero_->visible = false;
  empty_->visible = false;
  // A name of its own shows whether the run changes it; a run that mattes a layer sets it to
  // "MEMatte".
  ProgressContext ctx({.clip_name = "clip", .pipeline_name = "Mine"});
  EXPECT_EQ(jobs_.run_per_object_mematte(clip_, *session_, {.ctx = &ctx}), 0);
  EXPECT_TRUE(has(ctx, "warn", {"No visible layers to process"}));
  EXPECT_EQ(ctx.pipeline_name(), "Mine");
  EXPECT_FALSE(stdfs::exists(stdfs::path(clip_.root_path) / clip_layout::alpha_subdir("mematte")));
}

}  // namespace
}  // namespace twk::matte_jobs
