/*
 * Checks the path lookups against temporary folders, links and made-up paths. The cache and
 * temporary-folder tests steer the functions through process environment variables, changed
 * between calls, so the order of the steps within each test matters.
 */
#include "app/app_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::app::app_paths::app_root_of;
using twk::app::app_paths::cache_root;
using twk::app::app_paths::keep_temp_and_caches_ours;

TEST(AppRootOf, TheParentOfTheProgramsFolderWithLinksAndUpLevelsResolved) {
  twk::fs::TempDir dir("twk-approot-");
  stdfs::create_directories(dir.path() / "real" / "bin");
  twk::fs::write_atomic(dir.path() / "real" / "bin" / "host", "");
  stdfs::create_directories(dir.path() / "links");
  stdfs::create_symlink(dir.path() / "real" / "bin" / "host", dir.path() / "links" / "host");
  const stdfs::path real = stdfs::canonical(dir.path() / "real");
  // Without resolving the link, two parent steps would end at the temporary folder itself, not at
  // real.
  EXPECT_EQ(app_root_of(dir.path() / "links" / "host"), real);
  EXPECT_EQ(app_root_of(dir.path() / "links" / ".." / "real" / "bin" / "host"), real);
  EXPECT_EQ(app_root_of("/nowhere/bin/host"), stdfs::path("/nowhere"));  // need not exist
}

TEST(CacheRoot, TheOwnSettingThenTheUsersCacheFolderThenHome) {
  ::setenv("TARNWICK_CACHE_DIR", "/srv/cache", 1);
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(cache_root(), stdfs::path("/srv/cache"));
  ::setenv("TARNWICK_CACHE_DIR", "", 1);  // empty reads as unset
  // The XDG folder is shared with other programs, so "tarnwick" is appended to it; the
  // application's own setting above is taken as it stands.
  EXPECT_EQ(cache_root(), stdfs::path("/x/cache/tarnwick"));
  ::unsetenv("TARNWICK_CACHE_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(cache_root(), stdfs::path("/home/op/.cache/tarnwick"));
}

TEST(KeepTempAndCachesOurs, TheTemporaryFolderMovesUnderTheApplicationsOwnOnce) {
  twk::fs::TempDir base("app-paths-test-");
  ::setenv("TMPDIR", (base.path().string() + "/").c_str(), 1);
  // The slash at the end of TMPDIR covers the case where the base path has an empty file name.
  keep_temp_and_caches_ours();
  const stdfs::path own = base.path() / ("tarnwick-" + std::to_string(::getuid())) / "tmp";
  EXPECT_EQ(stdfs::path(std::getenv("TMPDIR")), own);
  EXPECT_TRUE(stdfs::is_directory(own));
  // Again, or in a child that inherited it: no folder inside the folder.
  keep_temp_and_caches_ours();
  EXPECT_EQ(stdfs::path(std::getenv("TMPDIR")), own);
  // temp_directory_path reads TMPDIR, so the standard library now hands out the new folder as
  // well.
  EXPECT_EQ(stdfs::temp_directory_path(), own);
}

}  // namespace
