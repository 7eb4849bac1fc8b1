/*
 * Runs the job dispatch on throwaway clip folders and checks what is left on disk, in the job's
 * parameters and on its context. A recording service stands in for the pipeline: a hook set on a
 * method name plays the job, rewriting files, cancelling the context or throwing, and the
 * assertions then compare the folder with trees taken before. Most cases turn on the snapshot,
 * which a job opens before the service call and which is committed or rolled back by how the call
 * ended. The last case kills a separate process to leave a real unfinished snapshot for the next
 * job to undo.
 */
#include <signal.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/clip/matte_transaction.hpp"
#include "app/errors.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/job_router/testing/recording_service.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::job_router {
namespace {

using testing::RecordingService;
using JT = JobType;
using Tree = std::map<std::string, std::string>;

// Layer 1's MEMatte folder.
const std::string LAYER = clip_layout::alpha_layer_subdir("mematte", 1);

// An existing file is truncated on opening, so writing the same path again replaces its bytes;
// missing parent folders are made first because an ofstream cannot create them.
void write(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file under `folder`, by relative path, with its bytes.
Tree tree_of(const stdfs::path& folder) {
  Tree tree;
  // A missing folder reads as an empty tree, where the iterator below would throw. This lets
  // snapshot_left() answer false for a clip that never had a transactions folder.
  if (!stdfs::exists(folder)) return tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    // Only files enter the tree, so an empty folder left behind does not show in a comparison and
    // needs a check of its own.
    if (entry.is_regular_file()) {
      // Keys use forward slashes relative to the folder, such as "sub/note.txt", so they can be
      // compared with literals.
      tree[entry.path().lexically_relative(folder).generic_string()] = fs::read_file(entry.path());
    }
  }
  return tree;
}

// An edit lease whose currency the test decides, counting its publications.
class TestLease : public app::edit_history::EditLease {
 public:
  TestLease() : EditLease("Shot 7/layer_1") {}
  bool current() const override { return is_current; }
  void publish(const std::function<void()>& body) override {
    // Counted before the body runs, and without looking at is_current, so the count shows how
    // often the dispatch chose to publish, even if the body throws.
    ++published;
    body();
  }
  bool is_current = true;
  int published = 0;
};

// A clip holding earlier MEMatte output of layer 1: five frames, a marker
// without a frame number and a file in a subfolder.
struct Clip {
  Clip() {
    for (int disk = 1000; disk <= 1004; ++disk) {
      write(layer() / ("f_" + std::to_string(disk) + ".png"), "earlier " + std::to_string(disk));
    }
    write(layer() / "marker.json", "{\"done\": 5}");
    write(layer() / "sub" / "note.txt", "kept");
    // Read back from disk once the seven files are written; rewritten is then derived from it by
    // hand and must be kept in step with rewrite(). One file replaced, one removed and two added
    // make eight.
    earlier = tree_of(layer());
    rewritten = earlier;
    rewritten["f_1000.png"] = "rewritten";
    rewritten.erase("f_1001.png");
    rewritten["f_1005.png"] = "added";
    rewritten["new/f_1002.png"] = "added";
  }

  stdfs::path layer() const { return dir.path() / LAYER; }
  stdfs::path transactions() const { return dir.path() / ".tarnwick" / "transactions"; }
  // Looks for files, not folders: an empty transactions folder left after a settle still counts as
  // no snapshot.
  bool snapshot_left() const { return !tree_of(transactions()).empty(); }

  // What a job that rewrites the layer does: one frame changed, one deleted,
  // one added outside the frames, a folder added.
  void rewrite() const {
    write(layer() / "f_1000.png", "rewritten");
    stdfs::remove(layer() / "f_1001.png");
    write(layer() / "f_1005.png", "added");
    write(layer() / "new" / "f_1002.png", "added");
  }

  // Must stay declared before clip, whose initializer reads dir.path(); members are initialized in
  // declaration order. The constructor body, which writes into the folder, runs after both.
  fs::TempDir dir;
  Tree earlier;
  Tree rewritten;  // the layer after rewrite()
  ClipEntry clip{.name = "Shot 7", .root_path = dir.path().string()};
};

// Parameters that make the dispatch open a snapshot of LAYER: both the mode and a non-empty list
// of folders are needed. Keys in `extra` are merged last, so they replace these on a clash.
Json regenerate(Json extra = Json::object()) {
  Json params{{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", {LAYER}}};
  params.update(extra);
  return params;
}

// What the hook does after rewriting the layer. Stopped cancels the context but returns normally,
// while Cancelled throws JobCancelledError without touching the context, so the two signals are
// tested apart.
enum class Ending { Well, Stopped, Cancelled, StoppedThenFailed, Failed, Superseded };
// Whole passes neither frames nor lease; Frames adds a frame range to the parameters; Lease
// attaches an edit lease and no range.
enum class Scope { Whole, Frames, Lease };

// One row of the table: how the job runs, then what the disk, the caller and the parameters must
// show afterwards.
struct Settle {
  std::string name;
  Scope scope;
  Ending ending;
  bool overtaken;      // the lease is overtaken while the job runs
  bool kept;           // the job's output stays (commit), else the earlier one is back
  std::string raised;  // the kind that reaches the caller; empty: none
  bool superseded;
};

// Runs one job per row and checks the same set of outcomes each time, so a new ending or scope
// needs only a row here and, for an ending, a case in the hook's switch.
TEST(Dispatch, EveryEndingCommitsOrRollsBackAsTheTableSays) {
  // Read by scope: a whole run keeps its output when it was stopped or cancelled, even if an error
  // follows, and loses it on a plain failure. A frame range or a leased edit keeps its output only
  // when it ends well, unstopped and not overtaken. The superseded column is separate from kept: a
  // whole run superseded while stopped has both.
  const std::vector<Settle> table = {
      {"whole run ended well", Scope::Whole, Ending::Well, false, true, "", false},
      {"frame range ended well", Scope::Frames, Ending::Well, false, true, "", false},
      {"leased ended well", Scope::Lease, Ending::Well, false, true, "", false},
      {"whole run stopped, ending well", Scope::Whole, Ending::Stopped, false, true, "", false},
      {"frame range stopped, ending well", Scope::Frames, Ending::Stopped, false, false, "", false},
      {"leased stopped, ending well", Scope::Lease, Ending::Stopped, false, false, "", true},
      {"leased overtaken, ending well", Scope::Lease, Ending::Well, true, false, "", true},
      {"whole run cancelled", Scope::Whole, Ending::Cancelled, false, true, "JobCancelledError", false},
      {"frame range cancelled", Scope::Frames, Ending::Cancelled, false, false, "JobCancelledError", false},
      {"whole run failing while stopped", Scope::Whole, Ending::StoppedThenFailed, false, true, "VorlaneError",
       false},
      {"leased failing while stopped", Scope::Lease, Ending::StoppedThenFailed, false, false, "VorlaneError",
       false},
      {"whole run failed", Scope::Whole, Ending::Failed, false, false, "VorlaneError", false},
      {"frame range failed", Scope::Frames, Ending::Failed, false, false, "VorlaneError", false},
      {"whole run superseded", Scope::Whole, Ending::Superseded, false, false, "", true},
      {"whole run superseded while stopped", Scope::Whole, Ending::Superseded, false, true, "", true},
      {"leased superseded", Scope::Lease, Ending::Superseded, false, false, "", true},
  };
  for (const Settle& row : table) {
    SCOPED_TRACE(row.name);
    // Clip, lease, context and service are made anew for each row, so a cancelled context or a
    // rewritten layer cannot leak into the next one.
    Clip fixture;
    const auto lease = std::make_shared<TestLease>();
    ProgressContext ctx({.clip_name = "Shot 7"});
    // Two whole-run rows share Ending::Superseded, and only the name tells them apart, so renaming
    // "whole run superseded while stopped" would change what it tests. The ending is checked too
    // because "whole run failing while stopped" has the same suffix and cancels in its own case.
    const bool stop_first = row.name.ends_with("while stopped") && row.ending == Ending::Superseded;
    RecordingService service;
    service.hooks["run_mematte"] = [&](const ServiceCall&) {
      fixture.rewrite();
      // Overtaken only now, inside the call: a lease that is already out of date at the start
      // would keep the service from being called at all.
      if (row.overtaken) lease->is_current = false;
      if (stop_first) ctx.cancel();
      switch (row.ending) {
        case Ending::Well:
          return;
        case Ending::Stopped:
          ctx.cancel();
          return;
        case Ending::Cancelled:
          throw app::JobCancelledError("Shot 7", 2);
        case Ending::StoppedThenFailed:
          ctx.cancel();
          throw app::VorlaneError("engine failed");
        case Ending::Failed:
          throw app::VorlaneError("engine failed");
        case Ending::Superseded:
          throw app::SupersededEdit("a newer stroke");
      }
    };
    JobParams job{.values = regenerate()};
    if (row.scope == Scope::Frames) job.values["_matte_regenerate_frames"] = {1000, 1004};
    if (row.scope == Scope::Lease) job.edit_lease = lease;
    std::string raised;
    try {
      // The job refers to the parameters rather than copying them, so the keys the dispatch writes
      // can be read from job.values afterwards.
      run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job, .ctx = &ctx});
    } catch (const Error& e) {
      raised = e.kind();
    }
    // Exactly one call: no ending makes the dispatch run the job a second time.
    EXPECT_EQ(service.methods(), std::vector<std::string>{"run_mematte"});
    EXPECT_EQ(raised, row.raised);
    EXPECT_EQ(tree_of(fixture.layer()), row.kept ? fixture.rewritten : fixture.earlier);
    // The dispatch leaves the key out instead of writing false, hence the default for an absent
    // key.
    EXPECT_EQ(job.values.value(std::string(EDIT_SUPERSEDED), false), row.superseded);
    EXPECT_FALSE(job.values.contains(std::string(TRACK_ROLLED_BACK)));
    // The condition groups as (leased and kept) ? 1 : 0. A leased commit goes through publish()
    // once; a rollback, or a job without the lease, must not touch it.
    EXPECT_EQ(lease->published, row.scope == Scope::Lease && row.kept ? 1 : 0);
    // Committed or rolled back, a settled job leaves no snapshot files behind.
    EXPECT_FALSE(fixture.snapshot_left());
  }
}

TEST(Dispatch, ARollbackRestoresModificationTimesAndRemovesAddedFolders) {
  Clip fixture;
  // A day in the past, so a file that was merely written again during the rollback would carry a
  // clearly different time.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  stdfs::last_write_time(fixture.layer() / "f_1003.png", old_time);
  RecordingService service;
  service.hooks["run_mematte"] = [&](const ServiceCall&) {
    // rewrite() does not touch f_1003.png, so the hook changes it here; otherwise its old time
    // would survive without any restoring.
    write(fixture.layer() / "f_1003.png", "rewritten");
    fixture.rewrite();
    throw app::VorlaneError("engine failed");
  };
  JobParams job{.values = regenerate()};
  EXPECT_THROW(run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job}),
               app::VorlaneError);
  EXPECT_EQ(tree_of(fixture.layer()), fixture.earlier);
  EXPECT_EQ(stdfs::last_write_time(fixture.layer() / "f_1003.png"), old_time);
  // Checked apart from the tree, which would look equal even if the rollback deleted
  // new/f_1002.png but left its folder.
  EXPECT_FALSE(stdfs::exists(fixture.layer() / "new"));
}

// Four parameter maps that each miss one half of the condition: an empty folder list, no list, no
// mode, and a mode other than "regenerate".
TEST(Dispatch, NoSnapshotWithoutRelsOrWithoutARegenerate) {
  for (const Json& params : {Json{{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", Json::array()}},
                             Json{{"matte_mode", "regenerate"}},
                             Json{{"_matte_regenerate_rels", {LAYER}}},
                             Json{{"_matte_regenerate_rels", {LAYER}}, {"matte_mode", "continue"}}}) {
    SCOPED_TRACE(params.dump());
    Clip fixture;
    RecordingService service;
    service.hooks["run_mematte"] = [&](const ServiceCall&) {
      // Checked while the job runs, because after the call a snapshot that had been opened and
      // settled could look the same as none.
      EXPECT_FALSE(stdfs::exists(fixture.transactions()));
      fixture.rewrite();
      throw app::VorlaneError("engine failed");
    };
    JobParams job{.values = params};
    EXPECT_THROW(run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job}),
                 app::VorlaneError);
    // The job failed, yet its changes stay: without a snapshot there is nothing to restore from.
    EXPECT_EQ(tree_of(fixture.layer()), fixture.rewritten);
  }
}

TEST(Dispatch, ARetrackRolledBackSaysSoAndOneWithoutEarlierMasksOpensNoSnapshot) {
  SegSession session;
  session.layers.emplace_back(1, "one", "#ff0000");
  session.layers.emplace_back(2, "two", "#00ff00");
  // Gives a clip a one-frame image sequence as its input. The pixels are left uninitialized, as no
  // assertion reads them.
  const auto with_frames = [](Clip& fixture) {
    const stdfs::path frames = fixture.dir.path() / "source" / "frames";
    stdfs::create_directories(frames);
    cv::imwrite((frames / "frame_1000.png").string(), cv::Mat(4, 4, CV_8UC3));
    fixture.clip.input_asset = clip_status::ClipAsset(frames.string(), "sequence");
  };
  Clip fixture;
  with_frames(fixture);
  const stdfs::path masks = fixture.dir.path() / "alpha" / "Hard" / "layer_1";
  // Only layer 1 has an earlier mask, which is enough for the retrack to open a snapshot.
  write(masks / "mask_1000.png", "earlier mask");
  RecordingService service;
  service.hooks["track_segmentation_layers"] = [&](const ServiceCall&) {
    write(masks / "mask_1000.png", "new mask");
    // A frame the earlier track did not have: the rollback has to delete it as well as put
    // mask_1000.png back.
    write(masks / "mask_1001.png", "new mask");
    throw app::JobCancelledError("Shot 7", 1);
  };
  // No regenerate keys here: the retrack mode alone leads to the snapshot. Unlike a cancelled
  // whole matte run, a cancelled retrack is rolled back.
  JobParams job{.values = {{"track_mode", "retrack"}}};
  EXPECT_THROW(run_pipeline_job(service, {.job_type = JT::SAM3_TRACK,
                                          .clip = fixture.clip,
                                          .session = &session,
                                          .params = job}),
               app::JobCancelledError);
  EXPECT_TRUE(job.values.value(std::string(TRACK_ROLLED_BACK), false));
  EXPECT_EQ(tree_of(masks), (Tree{{"mask_1000.png", "earlier mask"}}));

  // The same job on a clip with input frames but no masks, so there is no earlier output to
  // protect.
  Clip bare;
  with_frames(bare);
  JobParams again{.values = {{"track_mode", "retrack"}}};
  // The old hook writes into the first clip's masks and throws; without it the service call ends
  // normally.
  service.hooks.clear();
  run_pipeline_job(service, {.job_type = JT::SAM3_TRACK, .clip = bare.clip, .session = &session, .params = again});
  EXPECT_FALSE(again.values.contains(std::string(TRACK_ROLLED_BACK)));
  EXPECT_FALSE(stdfs::exists(bare.transactions()));
}

TEST(Dispatch, AnOvertakenEditRunsNothingButTheRecovery) {
  Clip fixture;
  // A snapshot a job of a process long gone began but never finished.
  const stdfs::path stale = fixture.transactions() / "job.999999999.1.1";
  // Data without a manifest, so nothing in it can be restored; the dispatch is expected to delete
  // the folder and leave the layer alone.
  write(stale / "data" / "x", "partial");
  RecordingService service;
  ProgressContext ctx({.clip_name = "Shot 7"});
  // First way of being overtaken: the parameters already say so, without any lease.
  JobParams job{.values = regenerate({{"superseded", true}})};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job, .ctx = &ctx});
  EXPECT_TRUE(job.values[std::string(EDIT_SUPERSEDED)].get<bool>());
  // The recovery comes before the check for an overtaken edit, so even a job that does nothing
  // else cleans up the clip.
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(service.calls.empty());

  const auto lease = std::make_shared<TestLease>();
  // Second way: the lease is no longer current when the job starts. The parameters carry no
  // "superseded" key this time.
  lease->is_current = false;
  JobParams leased{.values = regenerate(), .edit_lease = lease};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = leased, .ctx = &ctx});
  EXPECT_TRUE(leased.values[std::string(EDIT_SUPERSEDED)].get<bool>());
  // The refused lease must not reach the context, where later work could take it for a live edit.
  EXPECT_FALSE(ctx.edit_lease());
  EXPECT_TRUE(service.calls.empty());
}

TEST(Dispatch, TheLeaseAndItsSeedFramesGoOnTheContext) {
  Clip fixture;
  RecordingService service;
  const auto lease = std::make_shared<TestLease>();
  ProgressContext ctx({.clip_name = "Shot 7"});
  // The range includes both ends: [10, 14] becomes the five seed frames 10, 11, 12, 13 and 14.
  JobParams job{.values = {{"_matte_regenerate_frames", {10, 14}}}, .edit_lease = lease};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job, .ctx = &ctx});
  EXPECT_EQ(ctx.edit_lease(), lease);
  EXPECT_EQ(ctx.edit_seed_frames(), (std::vector<long long>{10, 11, 12, 13, 14}));

  // Reuses the same context on purpose: a leased job without a range has to clear the five frames
  // the previous job put there.
  JobParams no_frames{.values = Json::object(), .edit_lease = lease};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = no_frames, .ctx = &ctx});
  EXPECT_FALSE(ctx.edit_seed_frames());

  ProgressContext unleased_ctx({.clip_name = "Shot 7"});
  // Set beforehand to show that a job without a lease leaves seed frames alone: its own range [10,
  // 14] is not expanded, and frame 1 stays.
  unleased_ctx.set_edit_seed_frames(std::vector<long long>{1});
  JobParams unleased{.values = {{"_matte_regenerate_frames", {10, 14}}}};
  run_pipeline_job(service,
                   {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = unleased, .ctx = &unleased_ctx});
  EXPECT_FALSE(unleased_ctx.edit_lease());
  EXPECT_EQ(unleased_ctx.edit_seed_frames(), std::vector<long long>{1});
  // A job without a brush frame clears what an earlier one left on the context.
  EXPECT_FALSE(unleased_ctx.trimap_brush_params());
  EXPECT_FALSE(unleased_ctx.trimap_cancel_file());
}

TEST(Dispatch, ABrushFrameRunsWithItsParametersAndCancelFileOnTheContext) {
  Clip fixture;
  RecordingService service;
  ProgressContext ctx({.clip_name = "Shot 7"});
  const std::string cancel = (fixture.dir.path() / "stroke.cancel").string();
  // Filled inside the call, since what matters is the context while the service runs. If the hook
  // were never reached, both would stay empty and the comparisons below would fail.
  std::optional<Json> brush_params;
  std::optional<std::string> cancel_file;
  service.hooks["run_mematte"] = [&](const ServiceCall&) {
    brush_params = ctx.trimap_brush_params();
    cancel_file = ctx.trimap_cancel_file();
  };
  JobParams job{.values = {{"fast_frame", true}, {"cancel_file", cancel}}};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job, .ctx = &ctx});
  // The brush parameters are the job's whole value map, not just the keys that concern the brush.
  EXPECT_EQ(brush_params, job.values);
  EXPECT_EQ(cancel_file, cancel);
}

// The frames a snapshot covers, read from its manifest while the job runs.
Json snapshot_frames(const Clip& fixture) {
  // Returns on the first entry, which is enough while a single snapshot is open. An empty folder
  // gives null; a missing one makes the iterator throw.
  for (const auto& entry : stdfs::directory_iterator(fixture.transactions())) {
    return json::parse(fs::read_file(entry.path() / app::matte_transaction::MANIFEST_NAME))["frames"];
  }
  return nullptr;
}

// A range snapshot has to reach as far as smoothing can alter frames. The widest
// temporal_smoothing among the selected layers is added at both ends, and the review folders of
// the layers being rewritten are covered too.
TEST(Dispatch, AScopedMEMatteSnapshotWidensByThePublishedSmoothingAndTakesTheSoftReviews) {
  Clip fixture;
  SegSession session;
  for (const long long id : {1, 2, 3}) session.layers.emplace_back(id, "layer", "#ff0000");
  // Writes a layer's published smoothing and one soft matte, the file whose restoring is checked
  // at the end.
  const auto review = [&](long long id, int smoothing) {
    const stdfs::path folder = fixture.dir.path() / "review" / ("layer_" + std::to_string(id));
    write(folder / "review.json", "{\"target\": {\"temporal_smoothing\": " + std::to_string(smoothing) + "}}");
    write(folder / ".review_fix" / "r_0110.png", "soft");
  };
  review(1, 2);
  review(2, 5);
  // Would widen the range to 92 to 128 if layers outside the selection were counted.
  review(3, 8);  // not selected
  // Both passes use the same clip, so the second also relies on the first having restored the soft
  // matte.
  for (const bool brush : {false, true}) {
    SCOPED_TRACE(brush);
    RecordingService service;
    Json frames;
    Json covered;
    service.hooks["run_per_object_mematte"] = [&](const ServiceCall&) {
      frames = snapshot_frames(fixture);
      // The manifest is read during the call because the rollback removes the snapshot before the
      // test gets control back.
      for (const auto& entry : stdfs::directory_iterator(fixture.transactions())) {
        covered = json::parse(fs::read_file(entry.path() / "manifest.json"))["covered"];
      }
      write(fixture.dir.path() / "review" / "layer_1" / ".review_fix" / "r_0110.png", "new soft");
      throw app::VorlaneError("engine failed");
    };
    JobParams job{.values = regenerate({{"per_object", true},
                                        {"selected_layer_ids", {1, 2}},
                                        {"_matte_regenerate_frames", {100, 120}},
                                        {"fast_frame", brush}})};
    EXPECT_THROW(run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA,
                                            .clip = fixture.clip,
                                            .session = &session,
                                            .params = job}),
                 app::VorlaneError);
    // Selected layers 1 and 2 have smoothing 2 and 5; the larger gives 100 - 5 = 95 and 120 + 5 =
    // 125. A brush frame keeps the range as asked.
    EXPECT_EQ(frames, brush ? Json({100, 120}) : Json({95, 125}));
    // Layer 2 counts for the widening but its review folder is not covered, because only layer 1's
    // alpha folder is in the regenerate list.
    EXPECT_EQ(covered, Json({LAYER, "review/layer_1"}));
    EXPECT_EQ(fs::read_file(fixture.dir.path() / "review" / "layer_1" / ".review_fix" / "r_0110.png"), "soft");
  }
}

TEST(Dispatch, SoftRollbackAddsReviewsOfTheLayersInTheRelsAndTheStrandsFoldersOnlyWithFolders) {
  Clip fixture;
  SegSession session;
  session.layers.emplace_back(1, "one", "#ff0000");
  session.layers.emplace_back(2, "two", "#00ff00");
  // Both layers have a soft folder, so the result depends on the listed alpha folders and not on
  // what exists on disk.
  for (const char* folder : {"review/layer_1/.review_fix", "review/layer_2/.review_fix"}) {
    stdfs::create_directories(fixture.dir.path() / folder);
  }
  // Another spelling of the same folder, with a "." step: it must still match layer 1, and comes
  // back as it was given.
  const std::string dotted = stdfs::path(LAYER).parent_path().string() + "/./layer_1";
  const auto [rels, folders] = detail::_with_soft_rollback(fixture.clip, &session, {dotted}, std::nullopt);
  EXPECT_EQ(rels, (std::vector<std::string>{dotted, "review/layer_1"}));
  EXPECT_FALSE(folders);
  // Without a session there are no layers to match, so both lists come back unchanged.
  const auto [same, more] = detail::_with_soft_rollback(fixture.clip, nullptr, {LAYER}, {{"extra"}});
  EXPECT_EQ(same, std::vector<std::string>{LAYER});
  EXPECT_EQ(more, std::vector<std::string>{"extra"});
}

TEST(Dispatch, AFailedSettleOfASupersededEditIsARuntimeErrorCausedByIt) {
  Clip fixture;
  RecordingService service;
  service.hooks["run_mematte"] = [&](const ServiceCall&) {
    // Removing the manifest during the job makes the later rollback fail, as it can no longer read
    // what to restore.
    for (const auto& entry : stdfs::directory_iterator(fixture.transactions())) {
      stdfs::remove(entry.path() / "manifest.json");
    }
    throw app::SupersededEdit("a newer stroke");
  };
  log::Capture capture;
  JobParams job{.values = regenerate()};
  try {
    run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job});
    // Reached only if nothing was thrown, which would hide the failed rollback from the caller.
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Superseded edit could not be rolled back; recovery snapshot retained");
    // An exception thrown with a nested cause also derives from std::nested_exception, which this
    // cast finds. The cause held is the rollback's FileNotFoundError, not the SupersededEdit.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), FileNotFoundError);
  }
  EXPECT_EQ(capture.messages("ERROR").size(), 1U);
  EXPECT_TRUE(capture.messages("ERROR").at(0).starts_with("Failed to settle matte output after regenerate error"));

  // Another failure goes on unchanged when the settle fails.
  service.hooks["run_mematte"] = [&](const ServiceCall&) {
    for (const auto& entry : stdfs::directory_iterator(fixture.transactions())) {
      // remove() returns false for a file that is not there, so a retained snapshot that already
      // lost its manifest does not disturb the loop.
      stdfs::remove(entry.path() / "manifest.json");
    }
    throw app::VorlaneError("engine failed");
  };
  JobParams other{.values = regenerate()};
  EXPECT_THROW(run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = other}),
               app::VorlaneError);
}

TEST(Dispatch, AJobKilledBetweenItsSnapshotAndTheSettleIsUndoneBeforeTheNextJobRuns) {
  Clip fixture;
  // A separate process is needed because SIGKILL ends it without unwinding, so no destructor or
  // handler can settle its snapshot. It works on this fixture's folder and layer.
  process::Child child = process::spawn({twk::test_support::built_program("job_router_killed_job"), fixture.dir.path().string(), std::string(LAYER)},
                                        {.out = process::Stream::Pipe});
  process::LineReader lines(child.stdout_fd());
  bool timed_out = false;
  // Waits for the child's signal before killing it, for at most eight seconds so that a stuck
  // child cannot hang the test.
  EXPECT_EQ(lines.read_line_for(std::chrono::seconds(8), timed_out), "ready");
  ::kill(child.pid(), SIGKILL);
  // A death by signal is reported as the negated signal number.
  EXPECT_EQ(child.wait(), -SIGKILL);
  // Proves the child really changed the layer; without this the comparison further down could pass
  // with nothing undone.
  ASSERT_NE(tree_of(fixture.layer()), fixture.earlier);

  RecordingService service;
  Tree seen;
  // Taken inside the call, to show the layer was already restored when the service started and not
  // just by the end of the job.
  service.hooks["run_mematte"] = [&](const ServiceCall&) { seen = tree_of(fixture.layer()); };
  // Empty parameters: the recovery does not depend on the new job asking for a regenerate.
  JobParams job{.values = Json::object()};
  run_pipeline_job(service, {.job_type = JT::MEMATTE_ALPHA, .clip = fixture.clip, .params = job});
  EXPECT_EQ(seen, fixture.earlier);
  EXPECT_FALSE(fixture.snapshot_left());
}

}  // namespace
}  // namespace twk::job_router
