/*
 * Runs take and sweep on real folders in a temporary directory, checking which folders go, which
 * stay, and that an existing lock file is refused.
 */
#include "core/owner_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::owner_lock {
namespace {

namespace stdfs = std::filesystem;

TEST(OwnerLock, TheSweepTakesOnlyTheFoldersOfItsPrefixNoLiveOwnerHolds) {
  fs::TempDir parent;
  const stdfs::path& at = parent.path();
  for (const char* name : {"stage_held", "stage_let_go", "stage_no_lock", "other_no_lock", "elsewhere"}) {
    stdfs::create_directories(at / name / "inner");
  }
  // A lock taken through another open file of the same process still counts as held.
  OwnerLock held = take(at / "stage_held", "owner.lock");
  // Closing drops the flock but leaves owner.lock on disk, so this folder goes only if the sweep
  // judges by the lock, not the file.
  take(at / "stage_let_go", "owner.lock").close();
  std::ofstream(at / "stage_file") << "x";
  stdfs::create_directory_symlink(at / "elsewhere", at / "stage_link");

  // stage_let_go and stage_no_lock make 2; stage_file and stage_link match the prefix too, but
  // symlink_status reports neither as a directory.
  EXPECT_EQ(sweep(at, "stage_", "owner.lock"), 2);
  // elsewhere/inner is listed to show that the target of stage_link was not emptied through the
  // link.
  for (const char* kept : {"stage_held", "other_no_lock", "stage_file", "stage_link", "elsewhere/inner"}) {
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(at / kept))) << kept;
  }
  EXPECT_FALSE(stdfs::exists(at / "stage_let_go"));
  EXPECT_FALSE(stdfs::exists(at / "stage_no_lock"));
  std::string pid;
  std::ifstream(at / "stage_held" / "owner.lock") >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // A lock file already there is never taken over.
  EXPECT_THROW(take(at / "stage_held", "owner.lock"), OSError);
  held.close();
  EXPECT_EQ(sweep(at, "stage_", "owner.lock"), 1);
  EXPECT_FALSE(stdfs::exists(at / "stage_held"));
  // Listing a missing parent sets the error code, which ends the loop before any entry, so nothing
  // is thrown.
  EXPECT_EQ(sweep(at / "missing", "stage_", "owner.lock"), 0);
}

}  // namespace
}  // namespace twk::owner_lock
