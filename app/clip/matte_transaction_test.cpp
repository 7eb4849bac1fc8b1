/*
 * Checks snapshots, rollback, commit and recovery on real files in a temporary clip. The fixture
 * fills the clip and records it as a map of relative path to bytes; the tests then change files as
 * a job would and settle the transaction. Where a restore is expected, the whole clip is compared
 * with that map, service folder included, so snapshot files left behind fail the test too.
 */
#include "app/clip/matte_transaction.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::matte_transaction {
namespace {

using Tree = std::map<std::string, std::string>;

void write(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folders themselves leave no entry, so an empty one left behind goes unnoticed; a missing folder
// reads as an empty tree.
Tree tree_of(const stdfs::path& folder) {
  Tree tree;
  if (!stdfs::exists(folder)) return tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      tree[entry.path().lexically_relative(folder).generic_string()] = fs::read_file(entry.path());
    }
  }
  return tree;
}

struct TransactionTest : ::testing::Test {
  void SetUp() override {
    for (int disk = 1000; disk <= 1004; ++disk) {
      write(layer / ("f_" + std::to_string(disk) + ".png"), "earlier " + std::to_string(disk));
    }
    write(layer / "marker.json", "{}");
    write(dir.path() / "elsewhere" / "keep.txt", "not covered");
    earlier = tree_of(dir.path());
  }

  fs::TempDir dir;
  // Built from dir, so it must stay declared after it.
  stdfs::path layer = dir.path() / "alpha" / "mematte" / "layer_1";
  Tree earlier;
};

TEST_F(TransactionTest, AFrameScopedRollbackRestoresItsFramesAndLeavesTheOthers) {
  MatteRegenerateTransaction tx(dir.path(), {"alpha/mematte/layer_1"}, "job", {.frames = FrameRange{1001, 1002}});
  tx.begin();
  write(layer / "f_1001.png", "rewritten");  // in the range: restored
  stdfs::remove(layer / "f_1002.png");       // in the range: back
  write(layer / "f_1004.png", "rewritten");  // outside: the job's
  // Frame 1007 lies outside the range like 1004, but it did not exist at begin, so the rollback
  // removes it while 1004 keeps the job's bytes.
  write(layer / "f_1007.png", "added");      // added: removed
  write(layer / "marker.json", "changed");   // no frame number: restored
  tx.rollback();
  Tree expected = earlier;
  expected["alpha/mematte/layer_1/f_1004.png"] = "rewritten";
  EXPECT_EQ(tree_of(dir.path()), expected);
}

TEST_F(TransactionTest, PathsOutsideTheClipAreRefused) {
  for (const std::string& path : {std::string("../outside"), std::string("/etc"), (dir.path() / "..").string()}) {
    EXPECT_THROW(MatteRegenerateTransaction(dir.path(), {path}, "job"), ValueError) << path;
  }
  // The path looks inside the clip but leads out through the link, so a check on the text alone
  // would let it pass. The tree walk does not follow the link, so the comparison below is
  // unaffected.
  stdfs::create_symlink("/tmp", dir.path() / "link");
  EXPECT_THROW(MatteRegenerateTransaction(dir.path(), {"link/x"}, "job"), ValueError);
  MatteRegenerateTransaction inside(dir.path(), {(layer).string()}, "job", {.folders = {{"elsewhere"}}});
  inside.begin();
  stdfs::remove(dir.path() / "elsewhere" / "keep.txt");
  inside.rollback();
  EXPECT_EQ(tree_of(dir.path()), earlier);
}

TEST_F(TransactionTest, RecoveryLeavesALiveSnapshotAndRestoresOneNobodyHolds) {
  {
    // The slash in the id would split a folder name if it were used unchanged.
    MatteRegenerateTransaction tx(dir.path(), {"alpha/mematte/layer_1"}, "job/with:odd chars");
    tx.begin();
    write(layer / "f_1000.png", "rewritten");
    recover_stale_transactions(dir.path());
    EXPECT_EQ(fs::read_file(layer / "f_1000.png"), "rewritten");
  }  // left unsettled
  // This process still runs, so it is the destroyed transaction object, not an ended process, that
  // makes the snapshot stale here.
  recover_stale_transactions(dir.path(), {.refuse_live = true});
  EXPECT_EQ(tree_of(dir.path()), earlier);
}

TEST_F(TransactionTest, ACommitKeepsTheJobsOutputAndLeavesNoSnapshot) {
  MatteRegenerateTransaction tx(dir.path(), {"alpha/mematte/layer_1"}, "job");
  tx.begin();
  write(layer / "f_1009.png", "new");
  tx.commit();
  recover_stale_transactions(dir.path());
  EXPECT_EQ(fs::read_file(layer / "f_1009.png"), "new");
  EXPECT_TRUE(tree_of(dir.path() / ".tarnwick").empty());
}

TEST(PreviousTrackOutputs, TheSamFoldersOfTheLayersThatHaveOne) {
  fs::TempDir dir;
  stdfs::create_directories(dir.path() / "alpha" / "Hard" / "layer_3");
  EXPECT_EQ(previous_track_outputs(dir.path(), {1, 3}), std::vector<std::string>{"alpha/Hard/layer_3"});
}

}  // namespace
}  // namespace twk::app::matte_transaction
