/*
 * Runs the ownership test and the planner against real folders and symbolic links in a temporary
 * directory. The clip is a folder below that directory, so its siblings can stand for places a
 * delete must not reach. Plans are put together by hand, since apply does not ask the ownership
 * test again; the two are therefore checked apart.
 */
#include "app/clip/deletion.hpp"

#include <gtest/gtest.h>

#include "app/layer_artifacts.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::app::deletion {
namespace {

// The file inside lets a test see that a folder's content survived, not just the folder.
void frame(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  fs::write_atomic(folder / "f_000001.png", "x");
}

class Planner : public ::testing::Test {
 protected:
  // Only names the clip; each test creates the folders it needs below it.
  stdfs::path clip() const { return dir_.path() / "clip"; }

  DeletionPlan plan(std::vector<stdfs::path> paths) const {
    DeletionPlan p{"layer", std::string(POLICY_OUTPUT), clip(), {{3, "uid3"}}, {}};
    for (auto& path : paths) {
      // Each item gets the same container, owner and proof, even when its path lies elsewhere;
      // apply reads nothing of an item but its path.
      p.paths.push_back({std::move(path), "alpha/Pre_Soft", "layer-keyed", 3, "test"});
    }
    return p;
  }

  fs::TempDir dir_;
};

TEST_F(Planner, OwnsAChildKeyedForTheTargetAndClaimedByNoOtherLiveLayer) {
  const ContainerRef pre_soft{"alpha/Pre_Soft", true, "layer"};
  const ContainerRef raw{"alpha/Hard/_raw", true, "obj"};
  struct Case {
    const char* name;
    std::string rel;
    std::optional<ContainerRef> container;
    // Without a value no stamp is written, and the folder's name and place alone decide.
    std::optional<layer_artifacts::ArtifactIdentity> stamp;
    LayerFootprint target;
    bool owned;
    // Compared as well as the verdict, because it shows which of the checks refused the folder.
    std::string reason;
  };
  // The stamp "UID3" has to match the target "uid3" whatever its case: otherwise the live uid3
  // would claim the folder and the delete would be refused. The stamp "uid-gone" is not the
  // target's own, but neither that uid nor object 3 is live, so nothing claims the folder.
  const Case cases[] = {
      {"unstamped own folder",
       "alpha/Pre_Soft/layer_3",
       pre_soft,
       std::nullopt,
       {3, ""},
       true,
       "layer_3 of alpha/Pre_Soft, claimed by no other live layer"},
      {"stamped for the target",
       "alpha/Pre_Soft/layer_3",
       pre_soft,
       layer_artifacts::ArtifactIdentity{"UID3", 3, "edge_light"},
       {3, "uid3"},
       true,
       "layer_3 of alpha/Pre_Soft, claimed by no other live layer"},
      {"stamped for a live layer",
       "alpha/Pre_Soft/layer_3",
       pre_soft,
       layer_artifacts::ArtifactIdentity{"uid5", 5, "edge_light"},
       {3, "uid3"},
       false,
       "claimed by live layer uid uid5"},
      {"stamped for a gone layer",
       "alpha/Pre_Soft/layer_3",
       pre_soft,
       layer_artifacts::ArtifactIdentity{"uid-gone", 3, "edge_light"},
       {3, "uid3"},
       true,
       "layer_3 of alpha/Pre_Soft, claimed by no other live layer"},
      {"another layer's folder",
       "alpha/Pre_Soft/layer_4",
       pre_soft,
       std::nullopt,
       {3, ""},
       false,
       "layer_4 belongs to layer 4, not 3"},
      {"no layer number",
       "alpha/Pre_Soft/misc",
       pre_soft,
       std::nullopt,
       {3, ""},
       false,
       "misc carries no layer number"},
      {"below a keyed child",
       "alpha/Pre_Soft/layer_3/sub",
       pre_soft,
       std::nullopt,
       {3, ""},
       false,
       "not an entry of alpha/Pre_Soft"},
      {"in no declared folder",
       "elsewhere/layer_3",
       std::nullopt,
       std::nullopt,
       {3, ""},
       false,
       "lies in no declared folder"},
      {"not layer-keyed",
       "source/layer_3",
       ContainerRef{"source", false, std::nullopt},
       std::nullopt,
       {3, ""},
       false,
       "source is not layer-keyed"},
      {"object of a live layer",
       "alpha/Hard/_raw/obj_7",
       raw,
       std::nullopt,
       {3, ""},
       false,
       "obj_7 belongs to a live layer's object"},
      {"object of no live layer",
       "alpha/Hard/_raw/obj_8",
       raw,
       std::nullopt,
       {3, ""},
       true,
       "obj_8 of alpha/Hard/_raw, claimed by no other live layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = clip() / c.rel;
    stdfs::create_directories(folder);
    if (c.stamp) layer_artifacts::write_artifact_identity(folder, *c.stamp);
    // The live sets are the same for every row. The target's uid3 is among them, so a target must
    // not be blocked by its own stamp. Object 7 is live and 8 is not, which parts the two "obj"
    // rows.
    const auto [owned, reason] = owns(folder, {.clip_root = clip(),
                                               .target = c.target,
                                               .live_uids = {"uid3", "uid5"},
                                               .live_obj_ids = {7},
                                               .container = c.container});
    EXPECT_EQ(owned, c.owned);
    EXPECT_EQ(reason, c.reason);
    // Several rows use layer_3 again, so a stamp left behind could decide a later row.
    stdfs::remove_all(clip());
  }
}

TEST_F(Planner, RemovesThroughTheTrashAndKeepsLinksAndOutsiders) {
  const stdfs::path outside = dir_.path() / "outside/layer_3";
  const stdfs::path elsewhere = dir_.path() / "elsewhere";
  frame(clip() / "alpha/Pre_Soft/layer_3");
  frame(outside);
  frame(elsewhere / "layer_3");
  stdfs::create_directories(clip() / "alpha/Soft");
  // Here the item itself is the link, which is_reparse_point catches.
  stdfs::create_directory_symlink(elsewhere / "layer_3", clip() / "alpha/Soft/layer_3");
  // Here a folder above the item is the link. alpha/Hard/layer_3 then looks like a real folder,
  // and only crosses_link notices that it lies elsewhere.
  stdfs::create_directory_symlink(elsewhere, clip() / "alpha/Hard");

  log::Capture capture;
  // The last path, layer_9, was never created. It must be passed over without a word, so it shows
  // up neither in the kept list nor in the warnings.
  const DeletionReport report =
      deletion::apply(plan({clip() / "alpha/Pre_Soft/layer_3", clip() / "alpha/Soft/layer_3",
                            clip() / "alpha/Hard/layer_3", clip() / "../outside/layer_3",
                            clip() / "alpha/Pre_Soft/layer_9"}),
                      {});
  EXPECT_TRUE(report.removed);
  EXPECT_FALSE(report.deferred);
  EXPECT_FALSE(stdfs::exists(clip() / "alpha/Pre_Soft/layer_3"));
  // Looks for the file and not just the folder, since a delete that followed the link or the ".."
  // would empty the folder.
  EXPECT_TRUE(stdfs::exists(outside / "f_000001.png"));
  EXPECT_TRUE(stdfs::exists(elsewhere / "layer_3/f_000001.png"));
  EXPECT_TRUE(stdfs::is_symlink(clip() / "alpha/Soft/layer_3"));
  const std::string kept(KEPT_REPARSE);
  const std::vector<std::string> want = {
      (clip() / "alpha/Soft/layer_3").string() + ": " + kept,
      (clip() / "alpha/Hard/layer_3").string() + ": " + kept,
      (clip() / "../outside/layer_3").string() + ": outside " + clip().string()};
  // Kept entries come in plan order, and the path is reported as the plan gave it, with its ".."
  // still in place.
  EXPECT_EQ(report.kept, want);
  EXPECT_EQ(capture.messages("WARNING"), want);
  // is_empty throws for a folder that does not exist, so this also shows that the trash was
  // created and that nothing was left waiting in it.
  EXPECT_TRUE(stdfs::is_empty(trash_root_for("layer", clip())));
}

TEST_F(Planner, RunningJobRefusesTheWholePlanFirst) {
  frame(clip() / "alpha/Pre_Soft/layer_3");
  frame(clip() / "alpha/Soft/layer_3");
  // No clip name is passed to apply, so both jobs count although they run on different clips.
  // "Track" writes alpha/Hard, where no item lies, so only "Edge Light" blocks.
  const std::vector<RunningJob> jobs = {RunningJob{"Edge Light", "a", {"alpha/Soft"}},
                                        RunningJob{"Track", "b", {"alpha/Hard"}}};
  const DeletionReport report = deletion::apply(
      plan({clip() / "alpha/Pre_Soft/layer_3", clip() / "alpha/Soft/layer_3"}), jobs);
  EXPECT_EQ(report.blocked_by_job, std::vector<std::string>{"Edge Light"});
  EXPECT_FALSE(report.removed);
  // No job writes into this folder and it comes first in the plan, so its survival shows that the
  // gate is decided before the first removal.
  EXPECT_TRUE(stdfs::exists(clip() / "alpha/Pre_Soft/layer_3"));
}

TEST_F(Planner, CrossesLinkLooksBetweenRootAndPath) {
  stdfs::create_directories(clip() / "alpha/Soft");
  stdfs::create_directory_symlink(clip() / "alpha/Soft", clip() / "alpha/Hard");
  // layer_1 does not exist; the answer rests on the folders above it, alpha and alpha/Soft.
  EXPECT_FALSE(detail::crosses_link(clip(), clip() / "alpha/Soft/layer_1"));
  EXPECT_TRUE(detail::crosses_link(clip(), clip() / "alpha/Hard/layer_1"));
  EXPECT_FALSE(detail::crosses_link(clip(), clip() / "alpha/Hard"));  // the link itself
  EXPECT_TRUE(is_reparse_point(clip() / "alpha/Hard"));
  // A path outside the root counts as crossing, so a caller that tests nothing else still refuses
  // it.
  EXPECT_TRUE(detail::crosses_link(clip(), dir_.path() / "other"));
  // A link above the root does not count.
  stdfs::create_directory_symlink(clip(), dir_.path() / "shots");
  // The walk starts with the first part below the root, so the link "shots" is never looked at.
  EXPECT_FALSE(detail::crosses_link(dir_.path() / "shots", dir_.path() / "shots/alpha/Soft/x"));
}

TEST(TrashRoot, LayerScopeUsesTheClipsTrash) {
  EXPECT_EQ(trash_root_for("layer", "/p/clip"), stdfs::path("/p/clip/.tarnwick/trash"));
  // "layer" is the one scope with a trash; another must throw rather than fall back to some
  // folder.
  EXPECT_THROW(trash_root_for("project", "/p/clip"), ValueError);
}

}  // namespace
}  // namespace twk::app::deletion
