/*
 * Runs the removal functions on real files in a temporary folder and checks the returned flag and
 * reason as well as what is left on disk. Folders in use are simulated with testing::hold, whose
 * registry is shared by the whole process, so the fixture clears it after each test. The tests do
 * not make the trash folder themselves: the first removal that gets past the missing and link
 * checks creates it.
 */
#include "app/win_safe_files.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace twk::app::win_safe_files {
namespace {

class SafeFiles : public ::testing::Test {
 protected:
  void TearDown() override { testing::release_all(); }
  stdfs::path at(std::string_view rel) const { return dir_.path() / rel; }
  void file(std::string_view rel) const {
    stdfs::create_directories(at(rel).parent_path());
    fs::write_atomic(at(rel), "x");
  }
  fs::TempDir dir_;
};

TEST_F(SafeFiles, SafeDeleteTakesOnlyAFile) {
  file("a.png");
  file("folder/b.png");
  stdfs::create_symlink(at("folder/b.png"), at("link.png"));
  struct Case {
    const char* rel;
    bool deleted;
    std::string_view reason;
  };
  // The cases run in order on the same folder: the first removes a.png, so the second finds that
  // path missing.
  const Case cases[] = {{"a.png", true, ""},
                        {"a.png", false, NOT_FOUND},
                        {"link.png", false, IS_LINK},
                        {"folder", false, NOT_A_FILE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Removal r = safe_delete(at(c.rel));
    EXPECT_EQ(r.deleted, c.deleted);
    EXPECT_EQ(r.reason, c.reason);
  }
  EXPECT_TRUE(stdfs::exists(at("folder/b.png")));
  EXPECT_TRUE(stdfs::is_symlink(at("link.png")));
}

TEST_F(SafeFiles, TreeLeavesItsPlaceThroughTheTrash) {
  file("tree/sub/c.png");
  file("target/d.png");
  stdfs::create_directory_symlink(at("target"), at("tree/sub/inner_link"));
  stdfs::create_directory_symlink(at("target"), at("link"));

  // Both refusals are decided before the trash root is looked at, so neither call creates it.
  EXPECT_EQ(safe_delete_tree(at("link"), at("trash")).reason, IS_LINK);
  EXPECT_EQ(safe_delete_tree(at("missing"), at("trash")).reason, NOT_FOUND);
  const Removal r = safe_delete_tree(at("tree"), at("trash"));
  EXPECT_TRUE(r.deleted);
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_TRUE(stdfs::exists(at("target/d.png")));  // a link inside is removed, not followed
  EXPECT_TRUE(stdfs::is_empty(at("trash")));
}

TEST_F(SafeFiles, FolderInUseIsDeferred) {
  file("held/a.png");
  // A Movable hold lets the rename go ahead but puts off the removal. The hold is also set on the
  // new path in the trash, so a purge would pass over the entry until it is released.
  testing::hold(at("held"), testing::InUse::Movable);
  const Removal moved = safe_delete_tree(at("held"), at("trash"));
  EXPECT_TRUE(moved.deleted);
  EXPECT_EQ(moved.reason, DEFERRED);
  EXPECT_FALSE(stdfs::exists(at("held")));
  ASSERT_FALSE(stdfs::is_empty(at("trash")));
  EXPECT_TRUE(is_trash_name(stdfs::directory_iterator(at("trash"))->path().filename().string()));

  // Once released, the next removal into the trash finishes it.
  testing::release_all();
  file("next/b.png");
  // The purge runs before this folder is moved in, so both the earlier entry and this one are gone
  // afterwards.
  EXPECT_TRUE(safe_delete_tree(at("next"), at("trash")).deleted);
  EXPECT_TRUE(stdfs::is_empty(at("trash")));

  file("pinned/c.png");
  testing::hold(at("pinned"), testing::InUse::Pinned);
  const Removal pinned = safe_delete_tree(at("pinned"), at("trash"));
  // The reason is the same as for a folder that was moved aside; only the deleted flag tells that
  // this one is still in its place.
  EXPECT_FALSE(pinned.deleted);
  EXPECT_EQ(pinned.reason, DEFERRED);
  EXPECT_TRUE(stdfs::exists(at("pinned/c.png")));
}

TEST_F(SafeFiles, WithoutAUsableTrashTheTreeMovesAsideInItsFolder) {
  file("tree/a.png");
  // A plain file cannot serve as the trash root, so the tree is renamed within its own folder and
  // removed there.
  file("trash_is_a_file");
  EXPECT_TRUE(safe_delete_tree(at("tree"), at("trash_is_a_file")).deleted);
  EXPECT_FALSE(stdfs::exists(at("tree")));
  file("tree2/a.png");
  EXPECT_TRUE(safe_delete_tree(at("tree2")).deleted);
  // Only trash_is_a_file is left, so no entry moved aside has stayed behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator()), 1);
}

TEST(TrashName, Prefix) {
  EXPECT_TRUE(is_trash_name(".twk-trash-layer_3-0a1b2c3d"));
  // The bare prefix does not count: at least one character must follow it.
  EXPECT_FALSE(is_trash_name(".twk-trash-"));
  EXPECT_FALSE(is_trash_name("layer_3"));
}

}  // namespace
}  // namespace twk::app::win_safe_files
