// The Edge Light run's per-layer functions on a run state of their own: the
// analysis of a layer's masks into spans, the crop plan and span requests, the
// host's pieces and the request announced to follow a span.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/auto_enhance.hpp"
#include "app/names.hpp"
#include "app/run_mode.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/threads.hpp"

namespace twk::matte_jobs {
namespace {

using detail::CandidatePtr;
using detail::EdgeLightAnalysis;
using detail::EdgeLightCandidate;
using detail::Span;

// Ten 96x64 frames "plate_1001.png".. of a layer whose masks hold a disc on
// positions 3 to 7 only.
class EdgeLightRecords : public ::testing::Test {
 protected:
  // The frame images themselves are never written; only the layer's mask files are. Position i
  // stands for disk number 1001 + i, so masks on positions 3 to 7 become disks 1004 to 1008, and
  // the other positions have a name but no mask file.
  void SetUp() override {
    root_ = dir_.path() / "shot";
    clip_ = ClipEntry{.name = "shot", .root_path = root_.string()};
    run_.clip = &clip_;
    run_.ctx = &ctx_;
    run_.plate_height = 64;
    run_.plate_width = 96;
    run_.run_mode = std::string(app::run_mode::REGENERATE);
    run_.alpha_root = root_ / "alpha" / "edge_light";
    run_.layer_mask_dir = root_ / "masks" / "layer_1";
    run_.model_asset = clip_status::ClipAsset((root_ / "frames").string(), "sequence");
    run_.read_options = {{"as_float32", true}};
    stdfs::create_directories(run_.layer_mask_dir);
    for (int i = 0; i < 10; ++i) {
      run_.frame_names.push_back(fmt::format("plate_{}.png", 1001 + i));
      if (i < 3 || i > 7) continue;
      cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
      // The centre moves 4 pixels per position, from x = 42 to x = 58, so with radius 10 each disc
      // lies wholly inside the 96x64 plate.
      cv::circle(mask, {30 + 4 * i, 32}, 10, cv::Scalar(255), cv::FILLED);
      cv::imwrite(run_.layer_mask_dir.string() + "/" + app::names::seq_name(run_.layer_mask_dir, 1001 + i, "png"),
                  mask);
    }
  }

  // Each call gives a new candidate, because the analysis writes `beyond` into the one it gets.
  // The paths cover all ten frames, also those without a mask file, so an index into `paths` is a
  // position in the run. `stale` and `trusted` keep their defaults until a test sets them.
  CandidatePtr candidate() {
    auto cand = std::make_shared<EdgeLightCandidate>();
    cand->layer = &layer_;
    cand->alpha_dir = dir_.path() / "out" / "layer_1";
    cand->mask_dir = run_.layer_mask_dir;
    cand->mask_policy = "auto";
    cand->params_hash = "p";
    cand->settings_hash = "s";
    for (const std::string& name : run_.frame_names) cand->paths.push_back(run_._layer_mask_path(name));
    return cand;
  }

  // Alpha frames of these disks in the clip's own alpha folder of the layer.
  void clip_alpha(const std::vector<long long>& disks) {
    // This is the folder under the run's `alpha_root`, not the candidate's `alpha_dir`, which lies
    // under "out". The frames are plain black, so a frame kept by the analysis counts by being
    // there and not by its content.
    const stdfs::path folder = run_.alpha_root / "layer_1";
    stdfs::create_directories(folder);
    for (const long long disk : disks) {
      cv::imwrite((folder / app::names::seq_name(folder, disk, "png")).string(), cv::Mat::zeros(64, 96, CV_16UC1));
    }
  }

  // The stop callback does nothing here, so only the job's own cancellation can end an analysis
  // started through this helper.
  std::optional<EdgeLightAnalysis> analyse(EdgeLightCandidate& cand) { return run_._analyse(cand, [] {}); }

  fs::TempDir dir_;
  stdfs::path root_;
  // `run_` holds plain pointers to `clip_` and `ctx_`, so both are declared before it and
  // destroyed after it.
  ClipEntry clip_;
  ProgressContext ctx_{{.clip_name = "shot"}};
  Layer layer_{1, "Hero", "#ff8800"};
  detail::EdgeLightRun run_;
};

TEST_F(EdgeLightRecords, TheAnalysisPlansTheSpansFromTheMasksAndTheAlphaItMayKeep) {
  struct Case {
    std::string name;
    std::string mode;
    bool stale;
    // Unset lets all existing alpha frames count; a set limits them to the disks it names.
    std::optional<std::set<long long>> trusted;
    std::vector<long long> alpha;  // disks in the clip's alpha folder
    std::vector<Span> spans;
    std::set<long long> kept;
  };
  // Disks map to positions by subtracting 1001. Alpha on 1005 and 1006 covers positions 4 and 5,
  // which splits 3 to 7 into {3, 3} and {6, 7}. With only 1004 trusted, position 4 is computed
  // again although disk 1005 has a file. Disk 2000 matches no position, so it shortens no span,
  // yet it is kept.
  const std::vector<Case> cases = {
      {"regenerate", "regenerate", false, std::nullopt, {1004, 1005}, {{3, 7}}, {}},
      {"stale", "continue", true, std::nullopt, {1004, 1005}, {{3, 7}}, {}},
      {"continue after a covered stretch", "continue", false, std::nullopt, {1004, 1005}, {{5, 7}}, {1004, 1005}},
      {"only trusted frames count", "continue", false, std::set<long long>{1004}, {1004, 1005}, {{4, 7}}, {1004}},
      {"alpha outside the run", "continue", false, std::nullopt, {2000}, {{3, 7}}, {2000}},
      {"a covered middle", "continue", false, std::nullopt, {1005, 1006}, {{3, 3}, {6, 7}}, {1005, 1006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames left by the previous case would count as existing alpha in this one, so the folder
    // starts empty each time.
    stdfs::remove_all(run_.alpha_root);
    clip_alpha(c.alpha);
    run_.run_mode = c.mode;
    CandidatePtr cand = candidate();
    cand->stale = c.stale;
    cand->trusted = c.trusted;
    const auto rec = analyse(*cand);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->first, 3);
    EXPECT_EQ(rec->last, 7);
    EXPECT_EQ(rec->spans, c.spans);
    long long planned = 0;
    // Both ends of a span are included, hence the + 1: {3, 3} and {6, 7} give 1 + 2 = 3 planned
    // frames.
    for (const auto& [lo, hi] : c.spans) planned += hi - lo + 1;
    EXPECT_EQ(rec->planned, planned);
    EXPECT_EQ(rec->kept_disks, c.kept);
    // These names depend on the masks alone, so they are the same for each case, whatever the mode
    // or the alpha on disk.
    EXPECT_EQ(cand->beyond, (std::vector<std::string>{"plate_1001.png", "plate_1002.png", "plate_1003.png",
                                                      "plate_1009.png", "plate_1010.png"}));
    EXPECT_EQ(rec->mask_names[2], std::nullopt);
    EXPECT_EQ(rec->mask_names[3], "layer_1_001004.png");
  }
}

// An absent mask folder is treated like empty masks: the analysis returns no record instead of
// failing, but it still fills `beyond`, which callers can read without a record.
TEST_F(EdgeLightRecords, ALayerWithoutMasksHasNoRecordAndEveryNameBeyond) {
  stdfs::remove_all(run_.layer_mask_dir);
  CandidatePtr cand = candidate();
  EXPECT_FALSE(analyse(*cand));
  EXPECT_EQ(cand->beyond, run_.frame_names);

  // A name without a frame number reads the start frame's mask.
  run_.start_frame = 1001;
  EXPECT_EQ(run_._layer_mask_path("still.png"), run_.layer_mask_dir / "layer_1_001001.png");

  // The read-ahead's stop ends the analysis before a mask is read.
  CandidatePtr stopped = candidate();
  // The exception type tells the two stops apart: what the callback throws passes through
  // unchanged, while a cancelled job raises its own error even though the callback stays silent.
  EXPECT_THROW(run_._analyse(*stopped, [] { throw detail::LookaheadStopped(); }), detail::LookaheadStopped);
  ctx_.cancel();
  EXPECT_THROW(analyse(*stopped), app::JobCancelledError);
}

TEST_F(EdgeLightRecords, ALayersCropIsPlannedOnceAndSpansCarryTheirOwnSlices) {
  CandidatePtr cand = candidate();
  const auto rec = analyse(*cand);
  ASSERT_TRUE(rec);
  long long planned = 0;
  // The hook is replaced by one that counts and then calls the real function, so the windows stay
  // real while the number of plannings becomes visible.
  detail::model_input_for_windows() = [&planned](long long width, long long height) {
    ++planned;
    return app::edge_light::model_input(width, height);
  };
  const detail::CropPlan& plan = run_._layer_crop(0, *cand, *rec);
  // Comparing addresses shows that the second call returns the cached object itself and not an
  // equal copy.
  EXPECT_EQ(&run_._layer_crop(0, *cand, *rec), &plan);
  EXPECT_EQ(planned, 1);
  // The counting hook refers to the local `planned` and would outlive this test, so a plain one
  // takes its place before any assertion can leave the function.
  detail::model_input_for_windows() = [](long long width, long long height) {
    return app::edge_light::model_input(width, height);
  };
  ASSERT_TRUE(plan.crop);

  const detail::HostRunArgs one = run_._span_request(*cand, *rec, plan.crop, 4, 4);
  EXPECT_EQ(one.frame_names, (std::vector<std::string>{"plate_1005.png"}));
  EXPECT_EQ(one.mask_names, (std::vector<std::optional<std::string>>{"layer_1_001005.png"}));
  ASSERT_TRUE(one.crop_windows);
  EXPECT_EQ(one.crop_windows->size(), 1u);
  // The plate size goes out as height, then width, the reverse of the usual 96x64 notation.
  EXPECT_EQ(one.plate_size, Json::array({64, 96}));
  EXPECT_TRUE(one.mask_morph.is_null());
  EXPECT_FALSE(one.lower_to_fit);

  // The span 2 to 4 has three positions, so index 1 of the resulting list is position 3.
  const auto windows = [&](const std::optional<detail::LetterboxCrop>& crop) {
    return run_._span_request(*cand, *rec, crop, 2, 4).crop_windows;
  };
  // No plan and an empty plan differ: without a plan the request has no window list at all, while
  // an empty plan gives a list with one empty entry per frame.
  EXPECT_FALSE(windows(std::nullopt));
  const auto none = windows(detail::LetterboxCrop{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<std::optional<app::crop_window::Window>>(3)));
  const auto gaps = windows(plan.crop);  // the plan has windows at every position
  detail::LetterboxCrop partial = *plan.crop;
  // Only the entry of position 3 goes, so the list must keep its length and show the hole at index
  // 1 instead of closing up.
  partial.erase(3);
  const auto holed = windows(partial);
  ASSERT_TRUE(gaps && holed);
  EXPECT_TRUE((*gaps)[1].has_value());
  EXPECT_FALSE((*holed)[1].has_value());

  // The morph values are read from the run and the lowered flag from the candidate, so both are
  // changed to see each reach the request.
  run_.mask_morph = Json{{"erode", 2}, {"dilate", 0}};
  cand->lowered = true;
  const Json request = detail::_host_run_request(run_._span_request(*cand, *rec, std::nullopt, 3, 7));
  EXPECT_EQ(request["mask_morph"], (Json{{"erode", 2}, {"dilate", 0}}));
  EXPECT_EQ(request["lower_to_fit"], true);
  EXPECT_TRUE(request["mask_threshold"].is_null());
  EXPECT_EQ(request["frames_dir"], (root_ / "frames").string());
}

TEST_F(EdgeLightRecords, PiecesRecordTheWrittenFramesInTheProgressMarker) {
  CandidatePtr cand = candidate();
  // The run grows to 14 names, so a span starting at position 10 has four frames, disks 1011 to
  // 1014.
  for (int i = 10; i < 14; ++i) run_.frame_names.push_back(fmt::format("plate_{}.png", 1001 + i));
  stdfs::create_directories(cand->alpha_dir);
  detail::LayerPieces pieces{.cand = cand, .dir = cand->alpha_dir};
  // Disk 1001 plays a frame kept from before; it must survive in the set and in the marker beside
  // the newly written ones.
  pieces.done->insert(1001);
  detail::PassMarks marks(ctx_, 1, Json::array({10, 11, 12, 13}));
  const stdfs::path marker = cand->alpha_dir / std::string(app::auto_enhance::FIRST_PASS_MARKER);

  // Nothing written: neither the done set nor the marker change.
  for (const Json& data : {Json{{"written", Json::array()}}, Json{{"at", 1}}, Json("text"), Json(nullptr)}) {
    run_._on_piece(data, 10, marks, pieces);
  }
  EXPECT_EQ(*pieces.done, (std::set<long long>{1001}));
  EXPECT_FALSE(stdfs::exists(marker));

  // Written entries count from the start of the span: 10 + 0 and 10 + 2 are positions 10 and 12,
  // disks 1011 and 1013.
  run_._on_piece({{"written", {0, 2}}, {"lowered_to", {896, 512}}}, 10, marks, pieces);
  EXPECT_EQ(*pieces.done, (std::set<long long>{1001, 1011, 1013}));
  ASSERT_TRUE(*pieces.fed);
  EXPECT_EQ(**pieces.fed, (std::vector<long long>{896, 512}));
  const auto recorded = app::auto_enhance::read_first_pass_record(cand->alpha_dir);
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["state"], app::auto_enhance::FIRST_PASS_IN_PROGRESS);
  EXPECT_EQ((*recorded)["done"], Json::array({1001, 1011, 1013}));
  // An empty size counts as no report and must not wipe the size noted earlier.
  run_._on_piece({{"lowered_to", Json::array()}}, 10, marks, pieces);
  EXPECT_EQ(**pieces.fed, (std::vector<long long>{896, 512}));

  // A position past the run's frames fails the piece.
  EXPECT_THROW(run_._on_piece({{"written", Json::array({4})}}, 10, marks, pieces), IndexError);

  // A marker that cannot be written (a folder stands in its place) only warns.
  stdfs::remove(marker);
  stdfs::create_directories(marker / "taken");
  EXPECT_NO_THROW(run_._on_piece({{"written", Json::array({1})}}, 10, marks, pieces));
  // The set is updated before the marker is written, so disk 1012 counts as done in memory even
  // when recording it on disk fails.
  EXPECT_TRUE(pieces.done->contains(1012));
  EXPECT_TRUE(stdfs::is_directory(marker));

  // The bar stands at the earlier spans' frames plus this run's.
  run_.bar = &ctx_.bar(100);
  run_.bar->section(60);
  run_._span_progress(5, 40);
  EXPECT_EQ(ctx_.recorded().back().operation, "bar.set_in_section");
  EXPECT_EQ(ctx_.recorded().back().args[0], 45.0);
}

TEST_F(EdgeLightRecords, EachSpanAnnouncesTheNextAndTheLastOnlyAReadyNextLayer) {
  CandidatePtr cand = candidate();
  auto rec = analyse(*cand);
  ASSERT_TRUE(rec);
  // One-frame spans make the announced frame name tell which span was chosen.
  rec->spans = {{3, 3}, {5, 5}, {7, 7}};
  // The span number is 1-based, so used as an index it already points at the following span: 1
  // selects {5, 5}, which is plate_1006.
  EXPECT_EQ(run_._announce(0, *cand, *rec, std::nullopt, rec->spans, 1)["frames"], Json::array({"plate_1006.png"}));
  EXPECT_EQ(run_._announce(0, *cand, *rec, std::nullopt, rec->spans, 2)["frames"], Json::array({"plate_1008.png"}));

  // The next layer is offered once its analysis has ended, and only then.
  threads::Event release;
  CandidatePtr next = candidate();
  std::vector<CandidatePtr> items = {cand, next};
  std::map<EdgeLightCandidate*, detail::AnalysisRecord> records = {{cand.get(), rec}, {next.get(), rec}};
  detail::EdgeLightAhead ahead(items, [&](const CandidatePtr& item, const std::function<void()>&) {
    // Holding the second analysis back makes "not ready yet" certain instead of a matter of
    // timing.
    if (item == next) release.wait();
    return records[item.get()];
  });
  ahead.start();
  run_.ahead = &ahead;
  ASSERT_TRUE(ahead.next());
  // Span 3 is this layer's last, so only the next layer could follow, and its analysis is still
  // blocked. The call must return null at once; waiting here would hang the test, since the
  // release comes afterwards.
  EXPECT_TRUE(run_._announce(0, *cand, *rec, std::nullopt, rec->spans, 3).is_null());
  release.set();
  Json announced;
  // The read-ahead thread finishes in its own time after the release, so the test asks again every
  // 5 ms, for about 2 seconds at most.
  for (int i = 0; i < 400 && announced.is_null(); ++i) {
    announced = run_._announce(0, *cand, *rec, std::nullopt, rec->spans, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(announced["frames"], Json::array({"plate_1004.png"}));
  // The next layer's plan was made for its place, once.
  EXPECT_TRUE(run_.crop_cache.contains(1));
  ASSERT_TRUE(ahead.next());
  EXPECT_TRUE(run_._announce(1, *next, *rec, std::nullopt, rec->spans, 3).is_null());  // no layer after it
  ahead._close();
  // The run keeps only a plain pointer, so it is cleared before the read-ahead object it points to
  // goes out of scope.
  run_.ahead = nullptr;

  // A next layer without masks or without spans is no announcement.
  for (const detail::AnalysisRecord& other : {detail::AnalysisRecord(), detail::AnalysisRecord(EdgeLightAnalysis{})}) {
    records[next.get()] = other;
    detail::EdgeLightAhead again(items, [&](const CandidatePtr& item, const std::function<void()>&) {
      return records[item.get()];
    });
    again.start();
    run_.ahead = &again;
    ASSERT_TRUE(again.next());
    // Waiting for readiness first makes the null below come from the record's content and not from
    // an unfinished analysis.
    for (int i = 0; i < 100 && !again.ready_next(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(run_._announce(0, *cand, *rec, std::nullopt, rec->spans, 3).is_null());
    run_.ahead = nullptr;
  }
}

}  // namespace
}  // namespace twk::matte_jobs
