/*
 * Runs the file helpers against real files in temporary folders: staged writes, bounded reads,
 * moves, copies, tree removal and path checks. A typical test builds a small tree in a TempDir,
 * calls one helper, then compares both the file contents and the folder listing, so a leftover
 * staging file fails it just as wrong bytes do. The moves between file systems need /dev/shm as a
 * second one and skip themselves otherwise. The kill test runs a separate writer program and
 * watches its target from outside.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::fs {
namespace {

// Lists one level only, dot files included. A set is returned because directory_iterator promises
// no order, so tests can compare the whole listing at once.
std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Writes in place without staging, so a setup does not rest on write_atomic. The temporary stream
// closes at the end of the statement, so the bytes can be read back on return; an existing file is
// truncated, and a failed open goes unreported.
void put(const stdfs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; }

TEST(FsTest, WriteAtomicReplacesAndLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  write_atomic(target, "old");
  // The second write meets an existing target, so this covers replacing a file and not just
  // creating one.
  write_atomic(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

TEST(FsTest, WriteAtomicThroughAStagingNameLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  write_atomic(target, "old");
  // A staging folder on the target's file system, and one on another (where
  // the machine has one), from which a rename cannot reach the target.
  TempDir beside("twk-staging-", dir.path());
  TempDir elsewhere("twk-staging-", "/dev/shm");
  // Both rounds share one target. The staging path itself serves as the content, so the second
  // round cannot pass on what the first one wrote.
  for (const TempDir* staging : {&beside, &elsewhere}) {
    const auto staged = staging->path() / "state.json.next";
    // The staging name is already taken when write_atomic starts, and nothing of the leftover may
    // reach the target.
    put(staged, "left by a killed writer");
    write_atomic(target, staged.string(), staged);
    EXPECT_EQ(read_file(target), staged.string());
    EXPECT_TRUE(names_in(staging->path()).empty());
  }
  // The folder `beside` lives inside `dir`, so its name belongs in the listing next to the target.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"state.json", beside.path().filename().string()}));
}

TEST(FsTest, WriteAtomicIntoMissingFolderThrowsNamingThePath) {
  TempDir dir;
  const auto target = dir.path() / "missing" / "y.json";
  try {
    write_atomic(target, "x");
    FAIL() << "no error";
  } catch (const OSError& e) {
    // The whole message is compared: the full target path in quotes, then the system's text for
    // ENOENT.
    EXPECT_EQ(std::string(e.what()),
              "Cannot write '" + target.string() + "': No such file or directory");
  }
  // The failed write must not create the missing parent folder either.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FsTest, ReadMissingFileThrowsFileNotFound) {
  TempDir dir;
  EXPECT_THROW(read_file(dir.path() / "none"), FileNotFoundError);
}

// What stands where a file is expected: a pipe without a writer must not hold
// the reader, a device or a runaway file must not fill the memory.
TEST(FsTest, ABoundedReadTakesOnlyARegularFileWithinItsLimit) {
  TempDir dir;
  put(dir.path() / "ten", "0123456789");
  stdfs::create_symlink(dir.path() / "ten", dir.path() / "link");
  // A plain blocking open of a pipe without a writer waits until one appears, so a reader that
  // gets this wrong hangs here instead of failing.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // A device reached through a link: /dev/zero never reports an end, so reading until the end of
  // the file would not stop.
  stdfs::create_symlink("/dev/zero", dir.path() / "zero");
  stdfs::create_directory(dir.path() / "folder");
  std::ofstream(dir.path() / "huge").close();
  // Growing the empty file to 1 GiB writes no data, yet its size is far above the limit of 10 used
  // below.
  stdfs::resize_file(dir.path() / "huge", std::uint64_t{1} << 30);
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string refusal;  // empty: the file's ten bytes
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9. A link to a
  // regular file counts as that file, while the link to the device is refused for what it points
  // to.
  const std::vector<Case> cases = {
      {"ten", 10, ""},
      {"link", 10, ""},
      {"ten", 9, "larger than 9 bytes"},
      {"pipe", 10, "not a regular file"},
      {"zero", 10, "not a regular file"},
      {"folder", 10, "not a regular file"},
      {"huge", 10, "larger than 10 bytes"},
  };
  for (const Case& c : cases) {
    const stdfs::path path = dir.path() / c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(read_file(path, c.limit), "0123456789") << c.name;
      continue;
    }
    try {
      read_file(path, c.limit);
      // ADD_FAILURE records the error and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << c.name << " was read";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "Cannot read " + text::repr(path.string()) + ": " + c.refusal) << c.name;
    }
  }
  // A missing file keeps its own error type in the bounded form too, apart from the ValueError of
  // a refusal.
  EXPECT_THROW(read_file(dir.path() / "none", 10), FileNotFoundError);
}

TEST(FsTest, TempSiblingKeepsTheExtensionLast) {
  const stdfs::path target = "/shots/plate.0001.png";
  const auto a = temp_sibling(target);
  const auto b = temp_sibling(target);
  // Two calls for one target give different names, so two writers staging the same file do not
  // share a staging file.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  // With the extension still last, code that picks a format by extension treats the staging file
  // like the target.
  EXPECT_EQ(a.extension(), ".png");
  // rfind with position 0 can match only at the start, which makes this a prefix test. The mark
  // goes after the whole stem, so the frame number stays in front of it.
  EXPECT_EQ(a.filename().string().rfind("plate.0001.tmp-", 0), 0U) << a;
  EXPECT_EQ(temp_sibling("notes").string().rfind("notes.tmp-", 0), 0U);
}

// A file several processes write, staged under a name of its stem and the
// writing process (a kept prompt embedding's), which other hosts read as is.
TEST(FsTest, AProcessStagingNameIsTheStemAndTheProcessBesideTheTarget) {
  TempDir dir("twk-fs-process-staging-");
  const stdfs::path target = dir.path() / "0a1b2c3d.pt";
  const stdfs::path staged = process_staging_name(target);
  // The stem loses .pt and gains the process id: process 4711 would stage under 0a1b2c3d.4711.tmp.
  EXPECT_EQ(staged, dir.path() / ("0a1b2c3d." + std::to_string(::getpid()) + ".tmp"));
  // This form lacks the ".tmp-" mark followed by eight hex digits, so code that looks for staging
  // names by that rule passes over it.
  EXPECT_FALSE(is_staging_name(staged));
  write_atomic(target, "embedding", staged);
  EXPECT_EQ(read_file(target, 100), "embedding");
  EXPECT_FALSE(stdfs::exists(staged));
}

TEST(FsTest, StagingNamesAreKnownByTheirRule) {
  // Round trip from target to staging name and back. The last two targets already look staged
  // themselves: only the newly added mark may be taken off, so x.tmp-12345678 has to come back
  // whole.
  for (const stdfs::path target : {"/shots/plate.0001.png", "/shots/notes", "/shots/.hidden",
                                   "/shots/archive.tar.gz", "/shots/x.tmp-12345678", "/shots/.tmp-12345678"}) {
    const stdfs::path staged = temp_sibling(target);
    EXPECT_TRUE(is_staging_name(staged)) << staged;
    EXPECT_EQ(staged_target(staged), target) << staged;
  }
  // The rule is a non-empty stem, ".tmp-", exactly eight lower-case hex digits, then an optional
  // extension. Six or nine digits, capitals, a dot in place of the dash, or nothing before the
  // mark all give no target.
  const struct {
    std::string name;
    std::optional<stdfs::path> target;
  } cases[] = {
      {"plate.0001.tmp-3f2a9c1b.png", stdfs::path("plate.0001.png")},
      {"notes.tmp-0badc0de", stdfs::path("notes")},
      {"plate.0001.png", std::nullopt},
      {"notes.tmp", std::nullopt},
      {"plate.png.tmp", std::nullopt},
      {"layer_1_001036.tmp.3f2a9c.png", std::nullopt},
      {"plate.tmp-3F2A9C1B.png", std::nullopt},
      {"plate.tmp-3f2a9c.png", std::nullopt},
      {"plate.tmp-3f2a9c1b9.png", std::nullopt},
      {".tmp-3f2a9c1b.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staged_target(c.name), c.target) << c.name;
    // The same names are tried with a folder in front, since the rule looks at the file name
    // alone.
    EXPECT_EQ(is_staging_name("/shots/" + c.name), c.target.has_value()) << c.name;
  }
}

// Gives each MoveReplace test a fresh folder, which goes away with the fixture.
class MoveReplace : public ::testing::Test {
 protected:
  TempDir tmp{"twk-move-"};
  // Initialised from `tmp`, and members are initialised in declaration order, so it has to stay
  // below `tmp`.
  stdfs::path root = tmp.path();
};

TEST_F(MoveReplace, MovesOverAFileAndRefusesAFolder) {
  write_atomic(root / "a.txt", "new");
  move_replace(root / "a.txt", root / "b.txt");
  EXPECT_EQ(read_file(root / "b.txt"), "new");
  EXPECT_FALSE(stdfs::exists(root / "a.txt"));

  write_atomic(root / "c.txt", "newer");
  move_replace(root / "c.txt", root / "b.txt");
  EXPECT_EQ(read_file(root / "b.txt"), "newer");

  // The folder in the way is not empty, so the check after the refusal can show that its content
  // survived.
  stdfs::create_directories(root / "taken" / "inside");
  write_atomic(root / "d.txt", "kept");
  // A file does not displace a folder: the move throws, and both sides stay as they were.
  EXPECT_THROW(move_replace(root / "d.txt", root / "taken"), OSError);
  EXPECT_EQ(read_file(root / "d.txt"), "kept");
  EXPECT_TRUE(stdfs::exists(root / "taken" / "inside"));

  // A `from` whose path runs through a file is refused with `to` untouched.
  write_atomic(root / "afile", "f");
  EXPECT_THROW(move_replace(root / "afile" / "sub", root / "b.txt"), OSError);
  EXPECT_EQ(read_file(root / "b.txt"), "newer");
}

TEST_F(MoveReplace, AFolderArrivesWithItsTree) {
  stdfs::create_directories(root / "pass2" / "sub");
  // write_atomic does not create parent folders, so the tree has to be made first.
  write_atomic(root / "pass2" / "sub" / "f_000001.exr", "x");
  move_replace(root / "pass2", root / "delivery");
  EXPECT_EQ(read_file(root / "delivery" / "sub" / "f_000001.exr"), "x");
  EXPECT_FALSE(stdfs::exists(root / "pass2"));
}

TEST_F(MoveReplace, AFolderTakesThePlaceOfAFileOrALink) {
  stdfs::create_directories(root / "pass1");
  write_atomic(root / "pass1" / "f.exr", "x");
  write_atomic(root / "old", "o");
  // rename() refuses to put a folder over something that is not one, so this move takes more than
  // a bare rename.
  move_replace(root / "pass1", root / "old");
  EXPECT_EQ(read_file(root / "old" / "f.exr"), "x");

  stdfs::create_directories(root / "pass2");
  write_atomic(root / "kept", "k");
  stdfs::create_symlink(root / "kept", root / "link");
  move_replace(root / "pass2", root / "link");
  EXPECT_TRUE(is_dir(root / "link"));
  // is_dir follows links, so only this second check proves that a real folder now stands where the
  // link was.
  EXPECT_FALSE(stdfs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(root / "kept"), "k");  // the link's target stays
}

// /dev/shm is a file system of its own on most machines: the move copies there.
TEST_F(MoveReplace, AcrossFileSystemsTheTreeIsCopiedAndTheSourceRemoved) {
  if (!is_dir("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir other("twk-move-", "/dev/shm");
  struct stat here {}, there {};
  // Differing device numbers prove that a rename cannot do the move. On a shared file system the
  // test would pass without reaching the copy, so it skips, as it does when either stat fails.
  if (::stat(root.c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  stdfs::create_directories(root / "tree" / "sub");
  write_atomic(root / "tree" / "sub" / "f.exr", "x");
  ::chmod((root / "tree" / "sub" / "f.exr").c_str(), 0640);
  // The link text is relative, and the copy must keep it as written; a resolved path would point
  // back into the source tree.
  stdfs::create_symlink("sub/f.exr", root / "tree" / "link");
  // A file already holds the target name, so the copied folder has to replace it as well.
  write_atomic(other.path() / "tree", "in the way");
  move_replace(root / "tree", other.path() / "tree");
  EXPECT_FALSE(stdfs::exists(root / "tree"));
  EXPECT_EQ(read_file(other.path() / "tree" / "sub" / "f.exr"), "x");
  // The mode 0640 set on the source file, spelled out as flags, must survive the copy.
  EXPECT_EQ(stdfs::status(other.path() / "tree" / "sub" / "f.exr").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_EQ(stdfs::read_symlink(other.path() / "tree" / "link"), "sub/f.exr");

  // A single file crosses the file systems too, not only a folder.
  write_atomic(root / "one", "1");
  move_replace(root / "one", other.path() / "one");
  EXPECT_EQ(read_file(other.path() / "one"), "1");
  EXPECT_FALSE(stdfs::exists(root / "one"));
}

// A copy that fails part-way (here at a socket, which no copy opens; on a full
// disk at any file) leaves the target as it was, with no staging copy beside
// it, and the source whole, so the move can be tried again.
TEST_F(MoveReplace, AcrossFileSystemsAFailedCopyLeavesTheTargetAsItWas) {
  if (!is_dir("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir other("twk-move-", "/dev/shm");
  struct stat here {}, there {};
  if (::stat(root.c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  stdfs::create_directories(root / "tree" / "sub");
  // Each file holds its own relative name, so a later read shows whether the right file arrived.
  for (const char* name : {"a.exr", "b.exr", "sub/c.exr", "sub/d.exr"}) write_atomic(root / "tree" / name, name);
  // bind() creates a socket entry at this path, and closing the descriptor does not remove it, so
  // the tree keeps one entry that cannot be opened for copying.
  const stdfs::path socket_path = root / "tree" / "sub" / "socket";
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves room for the NUL that strcpy
  // adds, so a very long temporary path stops the test here.
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(socket);

  // The same source serves both rounds, so the second works only if the first failed move left it
  // whole.
  for (const bool file_in_the_way : {false, true}) {
    SCOPED_TRACE(file_in_the_way ? "a file in the way" : "nothing in the way");
    stdfs::remove_all(other.path() / "tree");
    if (file_in_the_way) write_atomic(other.path() / "tree", "in the way");
    EXPECT_THROW(move_replace(root / "tree", other.path() / "tree"), OSError);
    if (file_in_the_way) {
      EXPECT_EQ(read_file(other.path() / "tree"), "in the way");
    } else {
      // symlink_status does not follow links, so even a dangling link left at the target would be
      // noticed.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(other.path() / "tree")));
    }
    std::vector<std::string> beside;
    for (const auto& entry : stdfs::directory_iterator(other.path())) beside.push_back(entry.path().filename());
    // An exact listing of the target's folder, which also catches a staging copy under some other
    // name.
    EXPECT_EQ(beside, file_in_the_way ? std::vector<std::string>{"tree"} : std::vector<std::string>{});
    EXPECT_EQ(read_file(root / "tree" / "sub" / "d.exr"), "sub/d.exr");
  }
  // Once the fault is gone, the move goes through.
  stdfs::remove(socket_path);
  // The last round left its file at the target, so the repeated move has to replace that file too.
  move_replace(root / "tree", other.path() / "tree");
  EXPECT_EQ(read_file(other.path() / "tree" / "sub" / "c.exr"), "sub/c.exr");
  EXPECT_FALSE(stdfs::exists(root / "tree"));
}

TEST(FsTest, PlainNamesNameAFileInsideItsFolder) {
  // Dots are fine inside a name: only the exact names "." and ".." are refused below, while "..."
  // and "a..b" pass.
  for (const std::string_view name : {"frame_001001.png", ".hidden", "a..b", "...", "plate 1.exr"}) {
    EXPECT_TRUE(is_plain_name(name)) << name;
  }
  // Backslashes are refused like slashes, and so is an embedded NUL. The explicit length 5 keeps
  // that NUL in the string; without it the literal would end at "pl".
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("/abs"), std::string("a\\b"), std::string("..\\x"),
                                  std::string("pl\0te", 5)}) {
    EXPECT_FALSE(is_plain_name(name)) << text::repr(name);
  }
}

TEST(FsTest, OldStagingNamesStandForTheirTarget) {
  // The older mark is ".tmp" with a dot, and everything from it up to the last extension is
  // dropped: plate.tmp.1.2.exr stands for plate.exr. The ".tmp-" form is not taken here, and
  // notes.tmp has no extension after the mark.
  const struct {
    std::string name;
    std::optional<stdfs::path> target;
  } cases[] = {
      {"layer_1_001036.tmp.3f2a9c.png", stdfs::path("/shots/layer_1_001036.png")},
      {"frame_000001.tmp.png", stdfs::path("/shots/frame_000001.png")},
      {"plate.tmp.1.2.exr", stdfs::path("/shots/plate.exr")},
      {"plate.0001.tmp-3f2a9c1b.png", std::nullopt},
      {"notes.tmp", std::nullopt},
      {"plate.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(old_staged_target("/shots/" + c.name), c.target) << c.name;
}


TEST(FsTest, WriteViaStagingPublishesWhatTheWriterWrote) {
  TempDir dir;
  const auto target = dir.path() / "plate.0001.exr";
  put(target, "old");
  stdfs::path given;
  write_via_staging(target, [&](const stdfs::path& staging) {
    given = staging;
    // The staging file already exists, empty, when the writer is called.
    EXPECT_EQ(read_file(staging), "");
    put(staging, "pixels");
  });
  EXPECT_EQ(given.parent_path(), dir.path());
  EXPECT_EQ(given.extension(), ".exr");
  // Without a name of the writer's own, the staging name follows the rule that staged_target can
  // undo.
  EXPECT_EQ(staged_target(given), target);
  EXPECT_EQ(read_file(target), "pixels");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plate.0001.exr"});

  // A name of the writer's own, made afresh over what a killed writer left.
  const auto own = dir.path() / ".plate.0001.exr.part.exr";
  put(own, "left by a killed writer");
  write_via_staging(
      target,
      [&](const stdfs::path& staging) {
        EXPECT_EQ(staging, own);
        // The leftover is gone before the writer starts, so a writer that appends or looks at the
        // file does not meet old bytes.
        EXPECT_EQ(read_file(staging), "");
        put(staging, "newer");
      },
      own);
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plate.0001.exr"});
}

TEST(FsTest, WriteViaStagingThatFailsLeavesTheTargetAndNoStaging) {
  TempDir dir;
  const auto target = dir.path() / "noises.npy";
  put(target, "old");
  const std::string what = "Cannot write " + text::repr(target.string());
  // Three ways to fail: an exception after a partial write, a file left empty, and a staging file
  // that has vanished. The writer's own exception must come through with its message unchanged.
  const struct {
    std::string name;
    std::function<void(const stdfs::path&)> writer;
    std::string error;
  } cases[] = {
      {"throws",
       [](const stdfs::path& staging) {
         put(staging, "half a fi");
         throw ValueError("the codec gave up");
       },
       "the codec gave up"},
      {"writes nothing", [](const stdfs::path&) {}, what + ": nothing was written"},
      {"removes the file", [](const stdfs::path& staging) { stdfs::remove(staging); },
       what + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      write_via_staging(target, c.writer);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
    // Whatever the failure, the old content stays and the listing shows no staging file.
    EXPECT_EQ(read_file(target), "old") << c.name;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"noises.npy"}) << c.name;
  }
  // Types are checked apart from messages: an empty result is a RuntimeError, a missing folder a
  // FileNotFoundError.
  EXPECT_THROW(write_via_staging(target, [](const stdfs::path&) {}), RuntimeError);
  EXPECT_THROW(write_via_staging(dir.path() / "missing" / "n.npy", [](const stdfs::path&) {}), FileNotFoundError);
}

TEST(FsTest, RenameNoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  const auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a, "A");
  put(b, "B");
  // A taken target is an expected outcome, reported as false and not thrown, with both files left
  // alone.
  EXPECT_FALSE(rename_no_replace(a, b));
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
  EXPECT_TRUE(rename_no_replace(a, c));
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_EQ(read_file(c), "A");
  // `a` was renamed away just above, so this is the missing-source case, which does throw.
  EXPECT_THROW(rename_no_replace(a, dir.path() / "d"), FileNotFoundError);
}

TEST(FsTest, CopyFileKeepsModeAndModificationTime) {
  TempDir dir;
  const auto from = dir.path() / "from.exr", to = dir.path() / "to.exr";
  put(from, "pixels");
  // An older copy is in place, so content, mode and time all have to be replaced.
  put(to, "older copy");
  ASSERT_EQ(::chmod(from.c_str(), 0751), 0);
  // The first entry is the access time, the second the modification time. 1'600'000'000 s and
  // 123'456'789 ns make the 1'600'000'000'123'456'789 expected below, so a copy that keeps whole
  // seconds only would fail.
  const struct timespec times[2] = {{1'500'000'000, 5}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  // Qualified because argument-dependent lookup on the path arguments would also find the standard
  // library's copy_file.
  twk::fs::copy_file(from, to);
  EXPECT_EQ(read_file(to), "pixels");
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751U);
  EXPECT_EQ(mtime_ns(to), 1'600'000'000'123'456'789LL);
  EXPECT_EQ(mtime_ns(to), mtime_ns(from));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"from.exr", "to.exr"}));
}

TEST(FsTest, RemoveTreeRefusesALinkToAFolder) {
  TempDir dir;
  const auto target = dir.path() / "target", link = dir.path() / "link";
  stdfs::create_directory(target);
  put(target / "keep", "k");
  stdfs::create_directory_symlink(target, link);
  EXPECT_TRUE(twk::fs::is_symlink(link));
  EXPECT_FALSE(remove_tree(link));
  // With a trailing slash the system resolves the link to its folder, so this spelling needs a
  // refusal of its own to keep the folder's content.
  EXPECT_FALSE(remove_tree(link.string() + "/"));
  EXPECT_TRUE(twk::fs::is_symlink(link));
  EXPECT_EQ(read_file(target / "keep"), "k");
}

TEST(FsTest, RemoveTreeRemovesLinksInsideWithoutFollowing) {
  TempDir dir;
  const auto outside = dir.path() / "outside", tree = dir.path() / "tree";
  stdfs::create_directories(tree / "sub" / "deeper");
  stdfs::create_directory(outside);
  put(outside / "keep", "k");
  put(tree / "sub" / "deeper" / "file", "f");
  // One link to a folder deep in the tree and one to a file near its top; both must go while their
  // targets stay.
  stdfs::create_directory_symlink(outside, tree / "sub" / "to_outside");
  stdfs::create_symlink(outside / "keep", tree / "file_link");

  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "keep"), "k");
  EXPECT_TRUE(remove_tree(tree));  // already gone
  // A plain file is accepted as well. This has to come last, since it deletes the file that showed
  // the links were not followed.
  EXPECT_TRUE(remove_tree(outside / "keep"));
  EXPECT_FALSE(stdfs::exists(outside / "keep"));
}

TEST(FsTest, TempDirIsRemovedUnlessReleased) {
  stdfs::path removed, kept;
  {
    TempDir dir("twk-fs-test-");
    removed = dir.path();
    EXPECT_EQ(removed.filename().string().rfind("twk-fs-test-", 0), 0U);
    put(removed / "file", "x");
  }
  EXPECT_FALSE(stdfs::exists(removed));
  {
    TempDir dir("twk-fs-test-");
    // release() hands the folder to the caller, so the destructor at the end of this block leaves
    // it in place, and the test removes it itself.
    kept = dir.release();
  }
  EXPECT_TRUE(stdfs::is_directory(kept));
  remove_tree(kept);
}

TEST(FsTest, FileIdentityFollowsTheFile) {
  TempDir dir;
  const auto path = dir.path() / "f";
  // A missing file gives an empty optional from both functions, not an exception.
  EXPECT_EQ(file_identity(path), std::nullopt);
  EXPECT_EQ(mtime_ns(path), std::nullopt);
  write_atomic(path, "four");
  const auto first = file_identity(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 4U);
  EXPECT_EQ(first->mtime_ns, mtime_ns(path));
  stdfs::create_symlink(path, dir.path() / "link");
  // The identity is that of the file behind the link.
  EXPECT_EQ(file_identity(dir.path() / "link"), first);
  write_atomic(path, "four");  // a new file under the same name
  // Both versions hold four bytes, so size cannot tell them apart; the inode does, because the new
  // file was staged while the old one still existed.
  EXPECT_NE(file_identity(path)->inode, first->inode);
}

// "victim\0/../clip" is checked as a folder below the temporary folder and would
// reach the system as "victim": every helper refuses it and leaves victim alone.
TEST(FsTest, PathsHoldingANulByteAreRefusedAndNothingIsTouched) {
  TempDir dir;
  const stdfs::path victim = dir.path() / "victim";
  stdfs::create_directory(victim);
  put(victim / "keep", "k");
  // The one-character string is needed to carry the NUL, since a literal would end there. A system
  // call given c_str() would see only the part up to "victim".
  const stdfs::path nul = dir.path().string() + "/victim" + std::string(1, '\0') + "/../clip";
  const std::string shown = text::repr(nul.string());
  const stdfs::path other = dir.path() / "other";
  put(other, "o");
  struct Case {
    std::string call;
    std::function<void()> run;
    std::string text;
  };
  const std::string refused = ": embedded null byte";
  // Every call must name the path with its NUL made visible by repr. Calls taking two paths are
  // refused for a bad source as well as a bad target, and the message shows both.
  const std::vector<Case> cases = {
      {"read_file", [&] { read_file(nul); }, "Cannot read " + shown + refused},
      {"bounded read_file", [&] { read_file(nul, 10); }, "Cannot read " + shown + refused},
      {"write_atomic", [&] { write_atomic(nul, "x"); }, "Cannot write " + shown + refused},
      {"write_via_staging", [&] { write_via_staging(nul, [](const stdfs::path&) {}); },
       "Cannot write " + shown + refused},
      {"rename_no_replace from", [&] { rename_no_replace(nul, dir.path() / "moved"); },
       "Cannot rename " + shown + " to " + text::repr((dir.path() / "moved").string()) + refused},
      {"rename_no_replace to", [&] { rename_no_replace(other, nul); },
       "Cannot rename " + text::repr(other.string()) + " to " + shown + refused},
      {"copy_file", [&] { twk::fs::copy_file(other, nul); },
       "Cannot copy " + text::repr(other.string()) + " to " + shown + refused},
      {"remove_tree", [&] { remove_tree(nul); }, "Cannot remove " + shown + refused},
      {"is_symlink", [&] { twk::fs::is_symlink(nul); }, "Cannot inspect " + shown + refused},
      {"file_identity", [&] { file_identity(nul); }, "Cannot inspect " + shown + refused},
      {"TempDir", [&] { TempDir("twk-", nul); },
       "Cannot create a temporary folder in " + shown + refused},
      {"check_path", [&] { check_path(nul, "clip_root"); },
       "clip_root: embedded null byte in " + shown},
      {"to_path", [&] { to_path(nul.string(), "out_dir"); },
       "out_dir: embedded null byte in " + shown},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.call << " accepted the path";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.text) << c.call;
    }
  }
  // The exact listing also shows that no "moved" or "clip" entry appeared.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"other", "victim"}));
  EXPECT_EQ(read_file(victim / "keep"), "k");
  EXPECT_EQ(to_path("/clips/a b", "clip_root"), stdfs::path("/clips/a b"));
}

// A writer killed with SIGKILL in the middle of its loop never leaves a torn file.
TEST(FsTest, QuietKindTestsFollowLinksAndNeverThrow) {
  TempDir dir;
  const stdfs::path file = dir.path() / "plate.png";
  std::ofstream(file) << "x";
  stdfs::create_directory(dir.path() / "folder");
  stdfs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder_link");
  stdfs::create_symlink(file, dir.path() / "file_link");
  stdfs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // Links count as what they point to. A dangling link, a path running through a file and an empty
  // path are neither kind, and none of them may throw.
  const struct {
    stdfs::path path;
    bool dir, file;
  } cases[] = {
      {file, false, true},
      {dir.path() / "folder", true, false},
      {dir.path() / "folder_link", true, false},
      {dir.path() / "file_link", false, true},
      {dir.path() / "dangling", false, false},
      {dir.path() / "missing", false, false},
      {file / "below_a_file", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dir(c.path), c.dir) << c.path;
    EXPECT_EQ(is_file(c.path), c.file) << c.path;
  }
}

TEST(FsTest, RelativeBelowJudgesWholeParts) {
  // /clipper begins with the same characters as /clip but is a different part, so it is not below
  // it. The root itself gives an empty path, which differs from no result, and trailing slashes
  // change nothing.
  const struct {
    stdfs::path root, path;
    std::optional<stdfs::path> expected;
  } cases[] = {
      {"/clip", "/clip/alpha/Hard", stdfs::path("alpha/Hard")},
      {"/clip/", "/clip/alpha", stdfs::path("alpha")},
      {"/clip", "/clip/alpha/", stdfs::path("alpha")},
      {"/clip", "/clip", stdfs::path()},
      {"/clip", "/clip/", stdfs::path()},
      {"/clip", "/clipper/alpha", std::nullopt},
      {"/clip", "/other", std::nullopt},
      {"/clip/alpha", "/clip", std::nullopt},
      {"clip", "clip/alpha", stdfs::path("alpha")},
      {"/clip", "clip/alpha", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_below(c.root, c.path), c.expected) << c.root << " " << c.path;
  }
}

TEST(FsTest, WriteAllDeliversPastThePipeCapacityAndReportsErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 1 MiB is more than a pipe holds by default, so the write can finish only while someone drains
  // the other end.
  const std::string bytes(1 << 20, 'q');
  std::string received;
  // The reader has to be running before write_all starts, or the write would block for good once
  // the pipe is full.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_EQ(write_all(fds[1], bytes), 0);
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed first; joining
  // before that close would wait forever.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, bytes);
  // The descriptor is closed by now, and the error comes back as an errno value instead of an
  // exception.
  EXPECT_EQ(write_all(fds[1], "x"), EBADF);
}

TEST(FsTest, KilledWriterLeavesOldOrNewContentNeverAMix) {
  TempDir dir;
  const auto target = dir.path() / "data.bin";
  // 1'048'576 and 1'572'864 bytes: each letter has its own size, so a file with the right letter
  // but the wrong length is caught.
  const std::size_t size_a = 1 << 20, size_b = 3 << 19;
  // Whole means one letter throughout at that letter's size. An empty file maps to '?', which
  // matches neither.
  auto check = [&](const std::string& bytes) {
    const char c = bytes.empty() ? '?' : bytes[0];
    const bool whole = (c == 'A' && bytes.size() == size_a) || (c == 'B' && bytes.size() == size_b);
    return whole && bytes.find_first_not_of(c) == std::string::npos;
  };
  // Content is in place before the child starts, so the first read finds a whole file.
  write_atomic(target, std::string(size_a, 'A'));
  auto writer = process::spawn(
      {twk::test_support::built_program("twk_atomic_writer"), target.string(), std::to_string(size_a), std::to_string(size_b)});

  int changes = 0;
  char last = 'A';
  std::size_t torn_size = 0;
  // Bounds the loop, so a writer that makes no progress fails the count below instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (changes < 20 && std::chrono::steady_clock::now() < deadline) {
    const std::string bytes = read_file(target);
    if (!check(bytes)) {
      torn_size = bytes.size();
      break;
    }
    // Counts switches between the letters, not reads. bytes[0] exists because check has already
    // turned down an empty file.
    if (bytes[0] != last) ++changes;
    last = bytes[0];
  }
  EXPECT_EQ(writer.poll(), std::nullopt) << "the writer ended by itself";
  ::kill(writer.pid(), SIGKILL);
  // A child ended by a signal reports the negated signal number.
  EXPECT_EQ(writer.wait(), -SIGKILL);
  // Checked only after the kill, because a failed ASSERT leaves the test and the writer should be
  // gone by then.
  ASSERT_EQ(torn_size, 0U) << "torn content";
  EXPECT_GE(changes, 20);
  EXPECT_TRUE(check(read_file(target)));
  // The kill may land in the middle of a write, so a staging file data.tmp-*.bin may remain; any
  // other name is an error.
  for (const std::string& name : names_in(dir.path())) {
    const bool temp = name.rfind("data.tmp-", 0) == 0 && stdfs::path(name).extension() == ".bin";
    EXPECT_TRUE(name == "data.bin" || temp) << name;
  }
}

}  // namespace
}  // namespace twk::fs
