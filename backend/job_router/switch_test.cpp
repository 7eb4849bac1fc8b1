/*
 * Runs the job-type switch against a recording service and compares the calls it makes, as JSON,
 * with the calls expected. The fixture supplies a clip with real picture files, a session and a
 * context; its route() passes a type and a parameter map to the switch and returns what the
 * service recorded. Two tables cover the routes that succeed and the jobs that are refused, and
 * single tests cover frame counting and the clean-up after a failed Edge Light run. Recorded calls
 * pile up in the service, so a test that routes more than once puts a fresh one in place before
 * each run.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/edge_light/sizes.hpp"
#include "app/errors.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/job_router/testing/recording_service.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/fs.hpp"

namespace twk::job_router {
namespace {

using testing::RecordingService;
using JT = JobType;

// A clip whose model frames are three 8-bit PNG pictures, a session of two
// layers and a context.
struct SwitchFixture : ::testing::Test {
  // The pictures are written to disk because the tracking branch counts the files in the folder
  // when a job gives no total.
  void SetUp() override {
    frames = dir.path() / "source" / "frames";
    stdfs::create_directories(frames);
    for (int i = 1; i <= 3; ++i) {
      // The matrix is left unfilled, since the tests depend on the file names and not on the
      // pixels. The names run from frame_001001.png to frame_001003.png, and the track routes
      // expect start_frame 1001.
      cv::imwrite((frames / ("frame_00100" + std::to_string(i) + ".png")).string(), cv::Mat(4, 4, CV_8UC3));
    }
    clip.input_asset = clip_status::ClipAsset(frames.string(), "sequence");
    // The switch hands the session on without looking a layer up in it, so the routes below can
    // name layers 3, 4 and 5 although only 1 and 2 exist.
    session.layers.emplace_back(1, "one", "#ff0000");
    session.layers.emplace_back(2, "two", "#00ff00");
  }

  // Runs the switch; the calls it made.
  std::vector<Json> route(const JobTypeValue& type, Json params, bool with_session = true) {
    // Calls the switch itself rather than run_pipeline_job, so only the routing is under test.
    JobParams job_params{.values = std::move(params)};
    detail::_run_pipeline_job_impl(service, {.job_type = type,
                                             .clip = clip,
                                             .session = with_session ? &session : nullptr,
                                             .params = job_params,
                                             .ctx = &ctx});
    // Holds each call since the service was last replaced, not just those of this run. When the
    // switch throws, nothing is returned and a test has to look at service.calls instead.
    return service.calls;
  }

  // Must stay above clip: members are initialised in the order they are declared, and clip's
  // root_path is read from dir.
  fs::TempDir dir;
  stdfs::path frames;
  ClipEntry clip{.name = "Shot 7", .root_path = dir.path().string()};
  SegSession session;
  ProgressContext ctx{{.clip_name = "Shot 7"}};
  RecordingService service;
};

// Builds a call in the shape the recording service stores. The job's own objects stand in it as
// the texts "<clip>", "<session>" and "<ctx>", and a missing session as null. Most methods take
// named arguments only, hence the empty default for args.
Json call(const std::string& method, Json kwargs, Json args = Json::array()) {
  return {{"method", method}, {"args", std::move(args)}, {"kwargs", std::move(kwargs)}};
}

// One row of the table: a job, and the full list of calls it must lead to, in order. An extra call
// fails the row just as a missing one does.
struct Route {
  std::string name;
  JobTypeValue type;
  Json params;
  bool with_session;
  std::vector<Json> calls;
};

// Whole calls are compared, so an argument added to a branch, renamed or dropped fails here until
// the table is changed with it.
TEST_F(SwitchFixture, EachBranchCallsItsMethodWithItsArgumentsInOrder) {
  // Asked of the same function the switch uses, so a changed default for the variant or the two
  // trimap sizes does not break the rows. max_internal_size is written out as 0 in the rows and
  // would.
  const Json mem = matte_jobs::mematte_run_arguments(Json::object());
  const Json mv = mem["model_variant"];
  const Json erode = mem["trimap_erode_px"];
  const Json dilate = mem["trimap_dilate_px"];
  const std::string masks = (dir.path() / "alpha" / "Hard").string();
  // Takes only the four values that differ between the two tracking rows; the rest, with
  // shared_memory and frame_margin true, must be the same in both.
  const auto track = [&](Json total, Json threshold, Json direction, Json two_pass) {
    return call("track_segmentation_layers",
                {{"session", "<session>"}, {"frames_dir", frames.string()}, {"masks_base_dir", masks},
                 {"total_frames", total}, {"ctx", "<ctx>"}, {"threshold", threshold}, {"start_frame", 1001},
                 {"track_direction", direction}, {"track_mode", "continue"}, {"two_pass_crop", two_pass},
                 {"shared_memory", true}, {"frame_margin", true}});
  };
  const Json edge_light = call(
      "run_per_object_edge_light",
      {{"clip", "<clip>"}, {"session", "<session>"}, {"ctx", "<ctx>"}, {"overlap", 4}, {"mask_preprocess", "open"},
       {"highlight_rolloff", nullptr}, {"selected_layer_ids", {1}}, {"r_erode", 2}, {"r_dilate", 0},
       {"matte_mode", "continue"}, {"adaptive_trimap", nullptr}, {"lower_to_fit", true},
       {"memory_preflight", false}});
  // Chosen to exercise the conversions: "_overlap" "4" must arrive as 4, r_erode 2.7 as 2, the
  // absent r_dilate as 0, lower_to_fit 1 as true and memory_preflight 0 as false.
  const Json edge_light_params{{"per_object", true},       {"_overlap", "4"},   {"r_erode", 2.7},
                               {"selected_layer_ids", {1}}, {"mask_preprocess", "open"},
                               {"lower_to_fit", 1},         {"memory_preflight", 0}, {"adaptive_trimap", nullptr}};
  // Copies of the base job and its expected call, each changed in one key, so these rows differ
  // from the first only in the overlap.
  Json without_overlap = edge_light_params;
  without_overlap.erase("_overlap");
  Json default_overlap = edge_light;
  default_overlap["kwargs"]["overlap"] = app::edge_light::DEFAULT_OVERLAP;
  Json smoothed = edge_light_params;
  // Given as text on purpose: the row expects start_smooth_flow to receive "2" and not the number
  // 2, as the switch clamps the radius only for its own decision.
  smoothed["temporal_smoothing"] = "2";
  // Some rows check what is left out as well. The tracking row sends shared_memory false and still
  // expects true, the single-layer clean-up expects crop_padding_ratio to be missing from the
  // call, and the whole-clip MEMatte row expects no selected_layer_ids although the job has them.
  const std::vector<Route> routes = {
      {"track on defaults, frames counted", JT::SAM3_TRACK, Json::object(), true,
       {track(3, 0.5, "bidirectional", true)}},
      {"track converts and forces the two constant switches", "sam3_track",
       {{"total_frames", "12"}, {"threshold", "0.25"}, {"track_direction", "forward"}, {"two_pass_crop", 0},
        {"shared_memory", false}, {"frame_margin", 0}},
       true,
       {track(12, 0.25, "forward", false)}},
      {"edge light", JT::EDGE_LIGHT_ALPHA, edge_light_params, true, {edge_light}},
      {"edge light without an overlap takes the default", JT::EDGE_LIGHT_ALPHA, without_overlap, true,
       {default_overlap}},
      {"edge light with smoothing starts the read-ahead first", JT::EDGE_LIGHT_ALPHA, smoothed, true,
       {call("start_smooth_flow", Json::object(), {"<clip>", "<session>", {1}, "2"}), edge_light}},
      {"keyer first pass", JT::EDGE_LIGHT_ALPHA,
       {{"per_object", true}, {"_overlap", 1}, {"first_pass", "keyer"}, {"hint_trust", "0.7"},
        {"matte_mode", "regenerate"}},
       true,
       {call("run_corridorkey_first_pass",
             {{"clip", "<clip>"}, {"session", "<session>"}, {"ctx", "<ctx>"}, {"selected_layer_ids", nullptr},
              {"matte_mode", "regenerate"}, {"hint_quality", 0.7}, {"hint_mode", "all"}})}},
      {"per-object MEMatte", JT::MEMATTE_ALPHA,
       {{"per_object", 1}, {"trimap_erode_px", "3"}, {"selected_layer_ids", {2}}, {"adaptive_trimap", true},
        {"trimap_keep_base", "yes"}, {"trimap_local_margin", 12}, {"follow_r", 0}, {"temporal_smoothing", 2},
        {"_matte_regenerate_only", {5}}},
       true,
       {call("run_per_object_mematte",
             {{"clip", "<clip>"}, {"session", "<session>"}, {"ctx", "<ctx>"}, {"model_variant", mv},
              {"trimap_erode_px", 3}, {"trimap_dilate_px", dilate}, {"max_internal_size", 0},
              {"mask_preprocess", nullptr}, {"highlight_rolloff", nullptr}, {"selected_layer_ids", {2}},
              {"matte_mode", "continue"}, {"adaptive_trimap", true}, {"trimap_keep_base", true},
              {"trimap_local_margin", 12}, {"follow_r", false}, {"temporal_smoothing", 2},
              {"regenerate_only", {5}}})}},
      {"whole-clip MEMatte: no session, no selection, adaptive_trimap from the map", JT::MEMATTE_ALPHA,
       {{"per_object", true}, {"adaptive_trimap", "auto"}, {"selected_layer_ids", {2}}, {"matte_mode", "regenerate"}},
       false,
       {call("run_mematte",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"model_variant", mv}, {"trimap_erode_px", erode},
              {"trimap_dilate_px", dilate}, {"max_internal_size", 0}, {"mask_preprocess", nullptr},
              {"highlight_rolloff", nullptr}, {"matte_mode", "regenerate"}, {"adaptive_trimap", "auto"}})}},
      {"one layer cleaned, never merged; clean-up keys present handed on, null kept", JT::VOID_CLEANUP,
       {{"layer_id", 3}, {"seed", nullptr}, {"fps", 24}, {"prompt", "bg"}, {"crop_padding_ratio", 0.3}}, true,
       {call("run_void_cleanup",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", "<session>"}, {"layer_id", 3},
              {"source_layer_ids", {3}}, {"prompt", "bg"}, {"fps", 24}, {"seed", nullptr}})}},
      {"several layers merged for the clean-up", JT::VOID_CLEANUP, {{"layer_ids", {4, 2}}}, true,
       {call("merge_layers", {{"purpose", "cleanup"}}, {"<clip>", "<session>", {4, 2}}),
        call("run_void_cleanup",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", "<session>"}, {"layer_id", 9},
              {"source_layer_ids", {4, 2}}, {"prompt", ""}})}},
      {"several layers without a session: the first cleaned", JT::VOID_CLEANUP, {{"layer_ids", {4, 2}}}, false,
       {call("run_void_cleanup",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", nullptr}, {"layer_id", 4},
              {"source_layer_ids", {4, 2}}, {"prompt", ""}})}},
      {"edge extend", JT::EDGE_EXTEND,
       {{"layer_id", 5}, {"edge_slice", 3}, {"soft_shift", "0.5"}, {"soft_from", 1}, {"extend_px", "8"}}, true,
       {call("run_edge_extend",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", "<session>"}, {"layer_id", 5}, {"extend_px", 8},
              {"plate_encoding", "linear"}, {"rebuild_edge", 0.0}, {"edge_shift", 0.0}, {"edge_slice", "3"},
              {"rim_join", "crossfade"}, {"soft_shift", 0.5}, {"soft_from", 1.0}, {"despill", nullptr}})}},
      {"corridorkey by its value", "corridorkey", {{"layer_id", 5}}, true,
       {call("run_corridorkey",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", "<session>"}, {"layer_id", 5},
              {"hint_mode", "all"}, {"hint_quality", 0.5}, {"despill_strength", 0.5}, {"window", 0}})}},
      {"review: empty engine and mode take their own defaults", JT::MATTE_REVIEW,
       {{"layer_id", 5}, {"engine", ""}, {"matte_mode", ""}, {"t_first", 3}}, true,
       {call("run_matte_review",
             {{"clip", "<clip>"}, {"ctx", "<ctx>"}, {"session", "<session>"}, {"layer_id", 5}, {"engine", "sam"},
              {"whole_shot", false}, {"t_first", 3}, {"t_last", nullptr}, {"matte_mode", "regenerate"}})}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // Without a fresh service the calls of the rows before would still be in the list and the
    // comparison would fail.
    service = RecordingService();
    // The id 9 occurs in no job of the table, so a layer_id of 9 in the clean-up call can only
    // have come from the merge. Rows that do not merge leave the answer unused.
    service.answers["merge_layers"] = 9;
    // this-> is needed because the loop variable hides the method of the same name.
    EXPECT_EQ(this->route(route.type, route.params, route.with_session), route.calls);
  }
}

// One row of a job that must be refused, with the failure's kind given by name and its text in
// full.
struct Refusal {
  JobTypeValue type;
  Json params;
  bool with_session;
  std::string kind;
  std::string text;
};

// None of these jobs turns smoothing on, which the last check relies on: with smoothing, the keyer
// job without hint_trust would fail only after start_smooth_flow had been recorded.
TEST_F(SwitchFixture, RefusalsComeBeforeAnyServiceCall) {
  const std::string edge_light =
      "Edge Light runs per layer. This job carries no segmentation session, so there is nothing to matte -- "
      "select the layers to enhance in the Objects panel and run again.";
  // Several rows carry just enough to get past the earlier checks. The edge extend row gives
  // layer_id, soft_shift and soft_from so that edge_slice is the one key missing, and the r_erode
  // row fails on the conversion although it has a session and per_object.
  const std::vector<Refusal> refusals = {
      {"bogus", Json::object(), true, "ValueError", "'bogus' is not a valid JobType"},
      {JT::SAM3_TRACK, Json::object(), false, "ValueError", "SAM3_TRACK requires a segmentation session"},
      {JT::EDGE_LIGHT_ALPHA, {{"per_object", false}, {"_overlap", 1}}, true, "VorlaneError", edge_light},
      {JT::EDGE_LIGHT_ALPHA, {{"per_object", true}, {"_overlap", 1}}, false, "VorlaneError", edge_light},
      {JT::EDGE_LIGHT_ALPHA, {{"per_object", true}, {"r_erode", "x"}}, true, "ValueError",
       "job parameter 'r_erode' is not a whole number: 'x'"},
      {JT::EDGE_LIGHT_ALPHA, {{"per_object", true}, {"_overlap", 1}, {"first_pass", "keyer"}}, true, "KeyError",
       "'hint_trust'"},
      {JT::MEMATTE_ALPHA, {{"trimap_dilate_px", "wide"}}, true, "ValueError",
       "job parameter 'trimap_dilate_px' is not a whole number: 'wide'"},
      {JT::VOID_CLEANUP, {{"layer_ids", Json::array()}}, true, "ValueError", "void_cleanup: missing layer_id"},
      {JT::EDGE_EXTEND, Json::object(), true, "ValueError", "Edge Fix: missing layer_id"},
      {JT::EDGE_EXTEND, {{"layer_id", 2}, {"soft_shift", 1}, {"soft_from", 1}}, true, "KeyError", "'edge_slice'"},
      {JT::CORRIDORKEY, Json::object(), true, "ValueError", "CorridorKey: missing layer_id"},
      {JT::MATTE_REVIEW, Json::object(), true, "ValueError", "Review: missing layer_id"},
      {JT::SAM3_KEYFRAME, Json::object(), true, "NotImplementedError",
       "run_pipeline_job: job_type 'sam3_keyframe' not yet wired into the unified dispatch (still handled "
       "locally by the worker)."},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.text);
    service = RecordingService();
    try {
      route(refusal.type, refusal.params, refusal.with_session);
      // Reached only when the switch did not throw; it marks the row as failed and the loop goes
      // on to the next.
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), refusal.kind);
      // Compares contents, not pointers, because the expected text is a std::string. The tests
      // below compare with a literal and need EXPECT_STREQ for that.
      EXPECT_EQ(e.what(), refusal.text);
    }
    EXPECT_TRUE(service.calls.empty());
  }
}

TEST_F(SwitchFixture, TrackingWithoutModelFramesIsRefused) {
  // Takes the model frames away while the session stays, so the job passes the session check and
  // is stopped by the one after it.
  clip.input_asset.reset();
  try {
    route(JT::SAM3_TRACK, Json::object());
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "SAM3_TRACK requires a PNG model-frame sequence");
  }
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(SwitchFixture, TrackingCountsTheModelFramesWhenNoPositiveTotalIsGiven) {
  // Two ways to the same count: the empty text and the null are taken as unset and become 0, while
  // 0 and -4 are converted as they are and then found not to be positive.
  for (const Json& total : {Json(0), Json(-4), Json(""), Json(nullptr)}) {
    service = RecordingService();
    route(JT::SAM3_TRACK, {{"total_frames", total}});
    // at(0) throws when no call was recorded, where plain indexing would read past the end.
    EXPECT_EQ(service.calls.at(0)["kwargs"]["total_frames"], 3) << total.dump();
  }
}

TEST(CountFrames, CountsPictureNamesOfAnyCaseAndNothingElse) {
  fs::TempDir dir;
  // The first four names match whatever their case. e.txt has another ending, and g.png.bak holds
  // .png but does not end in it.
  for (const char* name : {"a.PNG", "b.jpg", "c.JPEG", "d.exr", "e.txt", "g.png.bak"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  // A folder, to pin down that the kind of entry is not checked: it makes the fifth match beside
  // the four files.
  stdfs::create_directories(dir.path() / "f.png");
  EXPECT_EQ(detail::_count_frames(dir.path()), 5);
  EXPECT_EQ(detail::_count_frames(dir.path() / "missing"), 0);
}

// Four runs of one job with smoothing on: the engine fails, the job is cancelled, the run ends
// well, and the drop itself fails.
TEST_F(SwitchFixture, AnEdgeLightRunThatFailsAfterTheReadAheadStartedDropsItOnce) {
  const Json params{{"per_object", true}, {"_overlap", 2}, {"temporal_smoothing", 3}};
  // The hook throws out of the service call, yet the call is still recorded, which is why the run
  // appears in the list of methods below.
  service.hooks["run_per_object_edge_light"] = [](const ServiceCall&) { throw app::VorlaneError("engine failed"); };
  try {
    route(JT::EDGE_LIGHT_ALPHA, params);
    ADD_FAILURE();
  } catch (const app::VorlaneError& e) {
    EXPECT_STREQ(e.what(), "engine failed");
  }
  EXPECT_EQ(service.methods(),
            (std::vector<std::string>{"start_smooth_flow", "run_per_object_edge_light", "drop_smooth_flow"}));
  // The drop is given the clip alone, without the session or the radius that the start received.
  EXPECT_EQ(service.calls.back()["args"], Json({"<clip>"}));

  service = RecordingService();
  // A cancellation must drop the read-ahead as any other failure does and reach the caller as its
  // own kind.
  service.hooks["run_per_object_edge_light"] = [](const ServiceCall&) { throw app::JobCancelledError(); };
  EXPECT_THROW(route(JT::EDGE_LIGHT_ALPHA, params), app::JobCancelledError);
  EXPECT_EQ(service.methods().back(), "drop_smooth_flow");

  service = RecordingService();
  route(JT::EDGE_LIGHT_ALPHA, params);
  // After a run that ends well there must be no drop, as the run's smoothing stage has then taken
  // the read-ahead over.
  EXPECT_EQ(service.methods(), (std::vector<std::string>{"start_smooth_flow", "run_per_object_edge_light"}));

  service = RecordingService();
  service.hooks["run_per_object_edge_light"] = [](const ServiceCall&) { throw app::VorlaneError("engine failed"); };
  service.hooks["drop_smooth_flow"] = [](const ServiceCall&) { throw OSError("pairs stayed"); };
  // Both calls fail here, and the failure of the drop is the one the caller sees, in place of
  // "engine failed".
  EXPECT_THROW(route(JT::EDGE_LIGHT_ALPHA, params), OSError);
}

}  // namespace
}  // namespace twk::job_router
