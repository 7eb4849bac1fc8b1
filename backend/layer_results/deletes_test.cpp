/*
 * Runs the guarded deletes on real folders in a temporary clip and compares return values, log
 * messages and snapshots of the disk. Refusals are kept as data: two methods list the cases and a
 * single test runs them all in a loop. The remaining tests cover successful deletes, the check
 * against running jobs, folders in use and different spellings of a path. Simulated holds on
 * folders live outside the fixture, so they must be released after each test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/clip/matte_review/paths.hpp"
#include "app/layer_artifacts.hpp"
#include "app/win_safe_files.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "backend/layer_results/test_tree.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/log.hpp"

namespace twk::layer_results {
namespace {

using app::deletion::RunningJob;
using testing::frames;
using testing::snapshot;
using testing::touch;
namespace review = app::matte_review;
namespace safe = app::win_safe_files;

const std::vector<std::string> NO_UIDS;
const std::vector<RunningJob> NO_JOBS;
// The first job lists the folder it writes and the second lists none, yet the expected warnings
// name both: a job without folders counts as writing anywhere in its clip.
const std::vector<RunningJob> BUSY = {{"MEMatte on shot_a", "shot_a", {"alpha/Pre_Soft"}},
                                      {"Track", "shot_a", {}}};

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder. The
// helpers only compose paths below it or fill folders there.
class Deletes : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so no hold is left when the temporary folder
  // is cleaned up, nor carried into the next test.
  void TearDown() override { safe::testing::release_all(); }

  // The clip is a subfolder of the base, which leaves room for files outside the clip that still
  // belong to the test.
  stdfs::path base() const { return dir_.path(); }
  stdfs::path clip() const { return dir_.path() / "clip"; }
  stdfs::path pre_soft(int n = 3) const {
    return clip() / "alpha/Pre_Soft" / ("layer_" + std::to_string(n));
  }
  stdfs::path review_dir(int n = 3) const { return clip_layout::ClipLayout(clip()).review_layer_dir(n); }
  stdfs::path run(std::string_view rel = "cleanup/Cleanup/layer_1/v001") const {
    return clip() / rel;
  }
  // A review's result, repair copy, export copy, sidecar and a staging folder.
  static void review_in(const stdfs::path& folder) {
    frames(folder / clip_layout::REVIEW_FIX, 2);
    frames(folder / review::RECOVER_DIR_NAME, 1);
    frames(folder / review::SOFT_EXPORT_DIR_NAME, 1);
    touch(folder / review::SIDECAR_NAME, "{}");
    // The name starts with the stage prefix because leftover staging folders are not among the
    // fixed names the delete looks for.
    frames(folder / (std::string(review::STAGE_PREFIX) + "a1"), 1);
  }
  // A folder stamped for live layer 5.
  static void claimed(const stdfs::path& folder) {
    // The stamp blocks a delete only when "uid5" is among the live uids passed; with other uids
    // the same folder may go.
    stdfs::create_directories(folder);
    app::layer_artifacts::write_artifact_identity(folder, {"uid5", 5, "edge_light"});
  }

  // A deletion the module must refuse: the disk as `lay_out` makes it, the
  // call, and its warning.
  struct Refusal {
    // Shown by SCOPED_TRACE, so a failure inside the loop tells which case it belongs to.
    const char* name;
    // A function rather than ready-made files, because the loop wipes the disk before each case
    // and lays it out only then.
    std::function<void()> lay_out;
    std::function<bool()> call;
    std::function<std::string()> warning;  // "" for none
  };
  // Layer outputs and reviews: unknown or claimed folders, running jobs.
  std::vector<Refusal> output_refusals() const;
  // Clean-up runs: folders that are no run, links, a running job.
  std::vector<Refusal> run_refusals() const;

  fs::TempDir dir_;
};

// The lambdas copy the locals they use, so live5 outlives this method; they also hold the fixture
// pointer, so the cases must run within the same test.
std::vector<Deletes::Refusal> Deletes::output_refusals() const {
  const std::vector<std::string> live5 = {"uid5"};
  return {
      {"retired engine folder", [=, this] { frames(clip() / "alpha/ma2/layer_3", 2); },
       [=, this] { return delete_layer_output(clip(), 3, "alpha/ma2", NO_UIDS, NO_JOBS); },
       [] { return "delete_layer_output: refusing unknown dir_name 'alpha/ma2'"; }},
      {"backslash spelling", [=, this] { frames(pre_soft(), 2); },
       [=, this] { return delete_layer_output(clip(), 3, "alpha\\Pre_Soft", NO_UIDS, NO_JOBS); },
       [] { return "delete_layer_output: refusing unknown dir_name 'alpha\\\\Pre_Soft'"; }},
      {"climbing out of the clip", [=, this] { frames(base() / "outside/layer_3", 2); },
       [=, this] { return delete_layer_output(clip(), 3, "../outside", NO_UIDS, NO_JOBS); },
       [] { return "delete_layer_output: refusing unknown dir_name '../outside'"; }},
      {"no folder for the layer", [=, this] { frames(pre_soft(4), 2); },
       [=, this] { return delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, NO_JOBS); },
       [] { return ""; }},
      {"folder claimed by another live layer", [=, this] { frames(pre_soft(), 2), claimed(pre_soft()); },
       [=, this] { return delete_layer_output(clip(), 3, "alpha/Pre_Soft", live5, NO_JOBS); },
       [=, this] {
         // The text after the dashes is the reason handed back by output_target_allowed, so this
         // also pins the wording of the ownership check.
         return "delete_layer_output: refusing " + pre_soft().string() +
                " -- claimed by live layer uid uid5";
       }},
      {"layer output while jobs run", [=, this] { frames(pre_soft(), 2); },
       [=, this] { return delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, BUSY); },
       [] { return "delete_layer_output: refused, MEMatte on shot_a, Track is running"; }},
      {"no review folder", [=, this] { review_in(review_dir(4)); },
       [=, this] { return delete_review_output(clip(), 3, NO_UIDS, NO_JOBS); }, [] { return ""; }},
      {"review folder with nothing to remove", [=, this] { frames(review_dir() / "maps", 2); },
       [=, this] { return delete_review_output(clip(), 3, NO_UIDS, NO_JOBS); }, [] { return ""; }},
      {"review folder of another layer", [=, this] { review_in(pre_soft(4)); },
       [=, this] {
         // The layer is built inside the call because the options hold only a pointer to it, which
         // must stay valid until the delete returns.
         seg_session::Layer layer(3, "Car", "#FF0000", "uid3");
         // The folder of layer 4 becomes a candidate only through this binding, while the delete
         // asks for layer 3.
         layer.alpha_dir = "alpha/Pre_Soft/layer_4";
         return delete_review_output(clip(), 3, NO_UIDS, NO_JOBS, {.layer = &layer});
       },
       [=, this] { return "delete_review_output: " + pre_soft(4).string() + " does not name layer 3"; }},
      {"review outside review and engine folders", [=, this] { review_in(clip() / "elsewhere/layer_3"); },
       [=, this] {
         seg_session::Layer layer(3, "Car", "#FF0000", "uid3");
         // The folder lies inside the clip and carries the right layer number, so only the test
         // for a review folder or an engine run can refuse it.
         layer.alpha_dir = (clip() / "elsewhere/layer_3").string();
         return delete_review_output(clip(), 3, NO_UIDS, NO_JOBS, {.layer = &layer});
       },
       [=, this] {
         // This warning comes before the ownership check, so it gives no reason after dashes.
         return "delete_review_output: " + (clip() / "elsewhere/layer_3").string() +
                " is neither a review folder nor an engine run";
       }},
      {"review folder claimed by another live layer",
       [=, this] { review_in(review_dir()), claimed(review_dir()); },
       [=, this] { return delete_review_output(clip(), 3, live5, NO_JOBS); },
       [=, this] {
         // The folder is the layer's own review folder by its path, yet the stamp of live layer 5
         // outweighs its place.
         return "delete_review_output: refusing " + review_dir().string() +
                " -- claimed by live layer uid uid5";
       }},
      {"review while jobs run", [=, this] { review_in(review_dir()), review_in(pre_soft()); },
       [=, this] { return delete_layer_output(clip(), 3, ".review_fix", NO_UIDS, BUSY); },
       [] { return "delete_review_output: refused, MEMatte on shot_a, Track is running"; }},
  };
}

// The cases follow the order of the checks in delete_cleanup_run: outside the clip, wrong shape,
// missing, undeclared container, links and at last a running job.
std::vector<Deletes::Refusal> Deletes::run_refusals() const {
  return {
      {"run outside the clip", [=, this] { frames(base() / "cleanup/Cleanup/layer_1/v001", 1); },
       [=, this] { return delete_cleanup_run(clip(), base() / "cleanup/Cleanup/layer_1/v001", NO_JOBS); },
       [=, this] {
         // The folder has the shape of a run but sits beside the clip, so it is refused before its
         // parts are counted.
         return "delete_cleanup_run: " + (base() / "cleanup/Cleanup/layer_1/v001").string() +
                " is not under " + clip().string();
       }},
      {"the clip root itself", [=, this] { frames(run(), 1); },
       [=, this] { return delete_cleanup_run(clip(), clip(), NO_JOBS); },
       [=, this] { return "delete_cleanup_run: refusing a path that is not a run: " + clip().string(); }},
      {"layer folder above the runs", [=, this] { frames(run(), 1); },
       [=, this] { return delete_cleanup_run(clip(), run("cleanup/Cleanup/layer_1"), NO_JOBS); },
       [=, this] {
         // Three parts instead of four; accepting it would remove every version of the layer at
         // once.
         return "delete_cleanup_run: refusing a path that is not a run: " +
                run("cleanup/Cleanup/layer_1").string();
       }},
      {"folder below a run", [=, this] { frames(run() / "frames", 1); },
       [=, this] { return delete_cleanup_run(clip(), run() / "frames", NO_JOBS); },
       [=, this] {
         // Five parts: cleanup, Cleanup, layer_1, v001 and frames.
         return "delete_cleanup_run: refusing a path that is not a run: " +
                (run() / "frames").string();
       }},
      {"fourth part not a version", [=, this] { frames(run("cleanup/Cleanup/layer_1/v1"), 1); },
       [=, this] { return delete_cleanup_run(clip(), run("cleanup/Cleanup/layer_1/v1"), NO_JOBS); },
       [=, this] {
         // The count and the layer number are right here, and only the version tag "v1" fails to
         // parse.
         return "delete_cleanup_run: refusing a path that is not a run: " +
                run("cleanup/Cleanup/layer_1/v1").string();
       }},
      {"not below cleanup", [=, this] { frames(run("alpha/Cleanup/layer_1/v001"), 1); },
       [=, this] { return delete_cleanup_run(clip(), run("alpha/Cleanup/layer_1/v001"), NO_JOBS); },
       [=, this] {
         // Four parts with a valid layer and version, refused for the first part alone.
         return "delete_cleanup_run: refusing a path that is not a run: " +
                run("alpha/Cleanup/layer_1/v001").string();
       }},
      {"third part without a layer", [=, this] { frames(run("cleanup/Cleanup/misc/v001"), 1); },
       [=, this] { return delete_cleanup_run(clip(), run("cleanup/Cleanup/misc/v001"), NO_JOBS); },
       [=, this] {
         // The first, second and fourth parts are those of a run, so this isolates the missing
         // layer number in "misc".
         return "delete_cleanup_run: refusing a path that is not a run: " +
                run("cleanup/Cleanup/misc/v001").string();
       }},
      {"missing run", [=, this] { frames(run("cleanup/Cleanup/layer_1/v002"), 1); },
       [=, this] { return delete_cleanup_run(clip(), run(), NO_JOBS); }, [] { return ""; }},
      {"undeclared kind folder", [=, this] { frames(run("cleanup/Other/layer_1/v001"), 1); },
       [=, this] { return delete_cleanup_run(clip(), run("cleanup/Other/layer_1/v001"), NO_JOBS); },
       [=, this] {
         // The shape is right, so this warning differs from the ones above: the layout does not
         // declare the kind folder "Other".
         return "delete_cleanup_run: refusing " + run("cleanup/Other/layer_1/v001").string() +
                " -- not in a run-keyed container";
       }},
      {"run folder that is a link",
       [=, this] {
         frames(run("cleanup/Cleanup/layer_1/v002"), 1);
         // Resolved, v001 turns into v002, which is a well-formed run and passes every check on
         // its shape. Only the look at the path as given finds the link.
         stdfs::create_directory_symlink(run("cleanup/Cleanup/layer_1/v002"), run());
       },
       [=, this] { return delete_cleanup_run(clip(), run(), NO_JOBS); },
       [=, this] {
         return "delete_cleanup_run: refusing " + run().string() + " -- " +
                std::string(app::deletion::KEPT_REPARSE);
       }},
      {"run behind a link inside the clip",
       [=, this] {
         // Here the run folder is an ordinary one, and the link is its parent: layer_1 leads to
         // layer_2. Its three frames would be lost if the removal went through the link.
         frames(run("cleanup/Cleanup/layer_2/v001"), 3);
         stdfs::create_directory_symlink(clip() / "cleanup/Cleanup/layer_2",
                                         clip() / "cleanup/Cleanup/layer_1");
       },
       [=, this] { return delete_cleanup_run(clip(), run(), NO_JOBS); },
       [=, this] {
         return "delete_cleanup_run: refusing " + run().string() + " -- " +
                std::string(app::deletion::KEPT_REPARSE);
       }},
      {"run while its job runs", [=, this] { frames(run(), 1); },
       [=, this] {
         // The job lists the kind folder above the run and not the run itself, and its clip
         // matches the clip name passed, so it must block the delete.
         const std::vector<RunningJob> jobs = {{"VOID cleanup", "shot_a", {"cleanup/Cleanup"}}};
         return delete_cleanup_run(clip(), run(), jobs, {.clip_name = "shot_a"});
       },
       [] { return "delete_cleanup_run: refused, VOID cleanup is running"; }},
  };
}

// Every refusal leaves the disk as it was and logs exactly its warning (or nothing).
TEST_F(Deletes, EveryRefusalLeavesTheDiskAndLogsItsWarning) {
  std::vector<Refusal> cases = output_refusals();
  // Both lists go through the same loop, so a new refusal needs only an entry in one of them.
  for (Refusal& c : run_refusals()) cases.push_back(std::move(c));
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so leftovers of the case before must go; otherwise
    // they could appear in the snapshot or change the outcome.
    stdfs::remove_all(base());
    stdfs::create_directories(clip());
    c.lay_out();
    // Taken from the base and not the clip, so that a change to files outside the clip is noticed
    // too.
    const auto before = snapshot(base());
    // Created anew for each case, after the layout, so that it holds only what this call logs.
    log::Capture capture;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(snapshot(base()), before);
    // An empty text asks for no warning at all, and any other for exactly one, so an additional
    // message fails the case as well.
    const std::string want = c.warning();
    EXPECT_EQ(capture.messages("WARNING"),
              want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want});
  }
}

TEST_F(Deletes, LayerOutputGoesAndOthersStay) {
  frames(pre_soft(), 3);
  frames(pre_soft(4), 3);
  frames(clip() / "alpha/Hard/layer_3", 3);
  log::Capture capture;
  // The object id is given as the string "3", which must work like the number, and the live uid
  // with blanks belongs to an unrelated layer.
  EXPECT_TRUE(delete_layer_output(clip(), "3", "alpha/Pre_Soft", {"  uid9 "}, NO_JOBS));
  EXPECT_FALSE(stdfs::exists(pre_soft()));
  EXPECT_TRUE(stdfs::exists(pre_soft(4)));
  EXPECT_TRUE(stdfs::exists(clip() / "alpha/Hard/layer_3"));
  // A plain delete says nothing at any level; the message about background removal belongs to
  // folders in use.
  EXPECT_TRUE(capture.lines().empty());
  // Nothing is left waiting in the trash.
  EXPECT_TRUE(stdfs::is_empty(clip() / clip_layout::TRASH));
}

// Each row stamps the folder with an identity, passes a list of live uids and expects the folder
// to go or stay. A folder stays when its stamp belongs to a live layer other than the one being
// deleted.
TEST_F(Deletes, LiveUidsAreTrimmedAndFoldedAndEmptyOnesDropped) {
  struct Case {
    const char* name;
    app::layer_artifacts::ArtifactIdentity stamp;
    std::vector<std::string> live;
    bool deleted;
  };
  // In the first row "  UID5 " must match the stamp "uid5". In the third, the dropped empty entry
  // must not match the empty uid of the stamp. In the last, uid3 is live, but the stamp is that of
  // layer 3 itself.
  const Case cases[] = {
      {"blanks and capitals", {"uid5", 5, "edge_light"}, {"  UID5 "}, false},
      {"stamp of a gone layer", {"uid5", 5, "edge_light"}, {"uid6"}, true},
      {"empty entry names no layer", {"", 5, "edge_light"}, {""}, true},
      {"the layer's own stamp", {"uid3", 3, "edge_light"}, {"uid3", "uid5"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames(pre_soft(), 1);
    // Written after the frames, into the folder they created.
    app::layer_artifacts::write_artifact_identity(pre_soft(), c.stamp);
    EXPECT_EQ(delete_layer_output(clip(), 3, "alpha/Pre_Soft", c.live, NO_JOBS), c.deleted);
    EXPECT_EQ(stdfs::exists(pre_soft()), !c.deleted);
    // A refused row leaves its folder behind, and its stamp must not carry over into the next row.
    stdfs::remove_all(pre_soft());
  }
}

// Varies which folders a job writes, which clip it belongs to and whether the caller names its
// clip.
TEST_F(Deletes, JobGateCountsOnlyJobsWritingThePlansStore) {
  struct Case {
    const char* name;
    std::vector<RunningJob> jobs;
    std::optional<std::string> clip_name;
    bool deleted;
  };
  // A job of shot_b is ignored once the caller says it works on shot_a, but blocks when no clip
  // name is given, as it cannot be told apart then. The last row shows that a job writing below
  // the deleted folder blocks as much as one writing above it.
  const Case cases[] = {
      {"no jobs", {}, std::nullopt, true},
      {"job writing another folder", {{"Track", "shot_a", {"alpha/Hard"}}}, "shot_a", true},
      {"job of another clip", {{"Track", "shot_b", {}}}, "shot_a", true},
      {"any clip's job without a clip name", {{"Track", "shot_b", {}}}, std::nullopt, false},
      {"job writing the layer's folder",
       {{"Edge", "shot_a", {"alpha/Pre_Soft/layer_3/frames"}}},
       "shot_a",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the folder that a row before may have deleted.
    frames(pre_soft(), 1);
    EXPECT_EQ(delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, c.jobs,
                                  {.clip_name = c.clip_name}),
              c.deleted);
    EXPECT_EQ(stdfs::exists(pre_soft()), !c.deleted);
  }
}

// Follows a folder in use through three stages: moved to the trash but not yet deleted, finished
// by a later delete, and finally one that cannot be moved at all.
TEST_F(Deletes, FolderInUseCountsOnceItHasLeftItsPlace) {
  frames(pre_soft(), 2);
  // The folder may leave its place but cannot be deleted yet, which makes the removal deferred.
  safe::testing::hold(pre_soft(), safe::testing::InUse::Movable);
  log::Capture capture;
  EXPECT_TRUE(delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, NO_JOBS));
  EXPECT_EQ(capture.messages("INFO"),
            std::vector<std::string>{"delete_layer_output: " + pre_soft().string() +
                                     " was in use and is being removed in the background"});
  // The delete reported success while the contents still wait in the trash.
  EXPECT_FALSE(stdfs::is_empty(clip() / clip_layout::TRASH));

  // Released, the next removal into the trash finishes it.
  safe::testing::release_all();
  // A fresh folder is needed because a delete without one returns early and never reaches the
  // trash.
  frames(pre_soft(), 1);
  EXPECT_TRUE(delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, NO_JOBS));
  EXPECT_TRUE(stdfs::is_empty(clip() / clip_layout::TRASH));

  // A folder that cannot even move is not gone.
  frames(pre_soft(), 1);
  safe::testing::hold(pre_soft(), safe::testing::InUse::Pinned);
  // The presence check at the end of delete_layer_output turns this into false, since the folder
  // is still where it was.
  EXPECT_FALSE(delete_layer_output(clip(), 3, "alpha/Pre_Soft", NO_UIDS, NO_JOBS));
  EXPECT_TRUE(stdfs::exists(pre_soft()));
}

// One call must clear the layer's own review folder and the review inside its engine run, and
// leave both the engine's frames and another layer's review untouched.
TEST_F(Deletes, ReviewOutputCoversEveryReviewFolderOfTheLayer) {
  review_in(review_dir());
  review_in(pre_soft());  // an older project's review inside its engine run
  frames(pre_soft(), 4);
  review_in(review_dir(4));
  // Compared again after the delete, to show that layer 4 lost nothing.
  const auto other_layer = snapshot(review_dir(4));
  const stdfs::path custom_trash = base() / "trash";
  // Goes through delete_layer_output with the review name, so the branch to delete_review_output
  // and the passing on of its options are tested as well.
  EXPECT_TRUE(delete_layer_output(clip(), 3, ".review_fix", NO_UIDS, NO_JOBS,
                                  {.trash_root = custom_trash}));
  // Empty of files: the delete targets the artefacts in the folder and not the folder itself.
  EXPECT_TRUE(snapshot(review_dir()).empty());
  EXPECT_EQ(snapshot(pre_soft()).size(), 4u);  // the engine's own frames stay
  EXPECT_EQ(snapshot(review_dir(4)), other_layer);
  EXPECT_TRUE(stdfs::is_directory(custom_trash));
  // With a trash root of its own, the delete must not create the default trash inside the clip.
  EXPECT_FALSE(stdfs::exists(clip() / clip_layout::TRASH));
}

// Separates the artefacts that decide the result from those that do not: an export copy left
// behind is tolerated, a sidecar is not.
TEST_F(Deletes, ReviewDoneWhenOnlyTheExportCopyRemains) {
  review_in(review_dir());
  // Pinned, the export copy cannot even be moved, so it is sure to stay behind.
  safe::testing::hold(review_dir() / review::SOFT_EXPORT_DIR_NAME, safe::testing::InUse::Pinned);
  EXPECT_TRUE(delete_review_output(clip(), 3, NO_UIDS, NO_JOBS));
  EXPECT_TRUE(stdfs::exists(review_dir() / review::SOFT_EXPORT_DIR_NAME));
  EXPECT_FALSE(stdfs::exists(review_dir() / review::SIDECAR_NAME));

  // The sidecar held in place: not done.
  review_in(review_dir());
  // The hold on the export copy is still in force, so the sidecar is the only difference from the
  // first half and must account for the false result.
  safe::testing::hold(review_dir() / review::SIDECAR_NAME, safe::testing::InUse::Pinned);
  EXPECT_FALSE(delete_review_output(clip(), 3, NO_UIDS, NO_JOBS));
}

// The layer's alpha_dir leads to the folder that the delete also adds by itself. The folder is
// claimed so that handling it twice would show as a second warning.
TEST_F(Deletes, ReviewFolderReachedTwiceIsPlannedOnce) {
  review_in(review_dir());
  claimed(review_dir());
  seg_session::Layer layer(3, "Car", "#FF0000", "uid3");
  layer.alpha_dir = "review/./layer_3/";  // the layer's own review folder, spelled otherwise
  log::Capture capture;
  EXPECT_FALSE(delete_review_output(clip(), 3, {"uid5"}, NO_JOBS, {.layer = &layer}));
  // Exactly one warning, worded with the plain path of the folder and not with the other spelling.
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"delete_review_output: refusing " + review_dir().string() +
                                     " -- claimed by live layer uid uid5"});
}

// The clip root is relative while the layer names its folder by a full path. The two can be
// matched only because both are made absolute before they are compared.
TEST_F(Deletes, ReviewFolderBoundByItsFullPathUnderARelativeClipRoot) {
  // The working directory belongs to the whole process, so it is put back on every way out of the
  // test, before the temporary folder goes away.
  struct RestoreCwd {
    stdfs::path was = stdfs::current_path();
    ~RestoreCwd() { stdfs::current_path(was); }
  } restore;
  review_in(review_dir());
  seg_session::Layer layer(3, "Car", "#FF0000", "uid3");
  layer.alpha_dir = review_dir().string();
  // From here on "clip" means the fixture's clip; the files above were laid out beforehand.
  stdfs::current_path(base());
  log::Capture capture;
  EXPECT_TRUE(delete_review_output("clip", 3, NO_UIDS, NO_JOBS, {.layer = &layer}));
  // Without this check, a folder skipped as foreign could go unnoticed behind the other result.
  EXPECT_TRUE(capture.messages("WARNING").empty());
  EXPECT_TRUE(snapshot(review_dir()).empty());
}

// Passes the system explicitly, so both sets of rules are tested on any platform.
TEST(ReviewDirKey, CaseAndSeparatorsFoldOnWindowsOnly) {
  using twk_paths::Os;
  // Differs in case and in the trailing slash, and both must fold.
  EXPECT_EQ(detail::review_dir_key("/clip/Review/Layer_3", Os::Windows),
            detail::review_dir_key("/clip/review/layer_3/", Os::Windows));
  EXPECT_EQ(detail::review_dir_key("/clip/Review/Layer_3", Os::Windows), "\\clip\\review\\layer_3");
  // On POSIX, names that differ in case are different folders, so their keys must stay apart.
  EXPECT_NE(detail::review_dir_key("/clip/Review/Layer_3", Os::Posix),
            detail::review_dir_key("/clip/review/layer_3", Os::Posix));
  EXPECT_EQ(detail::review_dir_key("/clip/./review/layer_3/", Os::Posix), "/clip/review/layer_3");
}

// The same run can be named in several ways: relative to the working directory, through a link to
// the clip, or with a ".." on the way. Each must remove just the version meant.
TEST_F(Deletes, CleanupRunInEquivalentSpellings) {
  struct RestoreCwd {
    stdfs::path was = stdfs::current_path();
    ~RestoreCwd() { stdfs::current_path(was); }
  } restore;
  frames(run(), 2);
  frames(run("cleanup/Cleanup/layer_1/v002"), 2);
  // With no layer passed in the options, the delete takes the layer's uid from this record.
  touch(run() / "params.json", R"({"layer_uid": "uid1"})");
  stdfs::current_path(clip());
  EXPECT_TRUE(delete_cleanup_run(".", "cleanup/Cleanup/layer_1/v001", NO_JOBS));
  EXPECT_FALSE(stdfs::exists(run()));
  EXPECT_TRUE(stdfs::exists(run("cleanup/Cleanup/layer_1/v002")));

  // The clip reached through a link, the run given by its real path; no record.
  stdfs::create_directory_symlink(clip(), base() / "shots");
  // As text the run is not below "shots", so the delete falls back to the resolved root. The ".."
  // steps over an ordinary folder, so the spelled-out path keeps the same four parts and is
  // accepted.
  EXPECT_TRUE(delete_cleanup_run(base() / "shots",
                                 clip() / "cleanup/Cleanup/layer_1/../layer_1/v002", NO_JOBS));
  EXPECT_FALSE(stdfs::exists(run("cleanup/Cleanup/layer_1/v002")));
  // Only the version folder goes; the layer folder stays even when its last run has been removed.
  EXPECT_TRUE(stdfs::exists(clip() / "cleanup/Cleanup/layer_1"));
}

// The layer comes from the options here and there is no params.json, so its own footprint has to
// be enough for the delete.
TEST_F(Deletes, CleanupRunWithALayerRecord) {
  frames(run("cleanup/K/layer_2/v003"), 1);
  seg_session::Layer layer(2, "Rig", "#FF0000", "uid2");
  EXPECT_TRUE(
      delete_cleanup_run(clip(), run("cleanup/K/layer_2/v003"), NO_JOBS, {.layer = &layer}));
  EXPECT_FALSE(stdfs::exists(run("cleanup/K/layer_2/v003")));
}

}  // namespace
}  // namespace twk::layer_results
