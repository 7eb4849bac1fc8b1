/*
 * Checks how run numbers follow from the version folders and the marker file, and how a claim
 * records them. next_cleanup_run only looks, while claim_cleanup_run also makes the layer folder
 * and writes the marker, so the table test calls them in that order and then reads the marker
 * back. Tests of failed recording look at the log, because such a claim still returns a number and
 * only warns. The last two tests start the clip_layout_claimer program, one to claim without
 * root's rights and one to claim from several processes at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::clip_layout {
namespace {

class CleanupRuns : public ::testing::Test {
 protected:
  // Lies three levels below the temporary folder and is not made up front, so a test can begin
  // with the layer folder missing.
  stdfs::path layer() const { return dir_.path() / "cleanup/Cleanup/layer_1"; }

  // Version folders (and plain files, named with a leading "file:") and a marker.
  void lay_out(std::initializer_list<std::string_view> entries,
               std::optional<std::string> marker = std::nullopt) const {
    stdfs::create_directories(layer());
    for (std::string_view entry : entries) {
      if (entry.starts_with("file:")) {
        // Cuts off the five characters of the prefix: "file:v009" makes a plain file named v009.
        fs::write_atomic(layer() / entry.substr(5), "");
      } else {
        stdfs::create_directory(layer() / entry);
      }
    }
    // Without a marker argument nothing is written, whereas an empty string writes an empty
    // marker; the two are separate cases.
    if (marker) fs::write_atomic(layer() / CLEANUP_RUNS_SEEN, *marker);
  }

  std::string marker() const { return fs::read_file(layer() / CLEANUP_RUNS_SEEN); }

  fs::TempDir dir_;
};

TEST_F(CleanupRuns, MissingLayerFolder) {
  EXPECT_EQ(next_cleanup_run(layer()), 1);
  // Asking for the next number must not create anything on disk.
  EXPECT_FALSE(stdfs::exists(layer()));

  EXPECT_EQ(claim_cleanup_run(layer()), 1);
  EXPECT_EQ(marker(), "1");
  // The claim makes the layer folder but leaves the version folder to its caller.
  EXPECT_FALSE(stdfs::exists(layer() / "v001"));
  // Without a folder made for it, the number is still taken.
  EXPECT_EQ(claim_cleanup_run(layer()), 2);
  EXPECT_EQ(marker(), "2");
}

TEST_F(CleanupRuns, NextVersionFromFoldersAndMarker) {
  struct Case {
    const char* name;
    std::vector<std::string_view> entries;
    std::optional<std::string> marker;
    long long next;
  };
  // The higher of the two sources counts, plus one: folders up to 5 give 6, marker 7 over folders
  // up to 3 gives 8, and folder 9 over marker 4 gives 10. A marker that is empty, malformed or
  // negative counts as 0, so v002 alone decides and gives 3.
  const Case cases[] = {
      {"gaps are not filled", {"v001", "v002", "v005"}, std::nullopt, 6},
      {"marker above the folders", {"v001", "v002", "v003"}, "7", 8},
      {"folders above the marker", {"v001", "v009"}, "4", 10},
      {"marker with blanks and a newline", {}, " 12\n", 13},
      {"empty marker", {"v002"}, "", 3},
      {"malformed marker", {"v002"}, "abc", 3},
      {"negative marker", {"v002"}, "-3", 3},
      {"marker that is not UTF-8", {"v002"}, "\xff\xfe", 3},
      {"a file is not a version", {"v001", "file:v009"}, std::nullopt, 2},
      {"other names are not versions", {"v1", "v0004", "V006", "v007_old", "preview"}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The claim of the case before has left a marker, which would raise the numbers of this one.
    stdfs::remove_all(layer());
    stdfs::create_directories(layer());
    for (std::string_view entry : c.entries) lay_out({entry});
    if (c.marker) lay_out({}, c.marker);
    EXPECT_EQ(next_cleanup_run(layer()), c.next);
    EXPECT_EQ(claim_cleanup_run(layer()), c.next);
    EXPECT_EQ(marker(), std::to_string(c.next));
  }
}

TEST_F(CleanupRuns, LinkToAFolderCountsAsAVersion) {
  lay_out({"v001"});
  stdfs::create_directory(dir_.path() / "elsewhere");
  // The link's own name gives the number 4; the name of the folder it points to plays no part.
  stdfs::create_directory_symlink(dir_.path() / "elsewhere", layer() / "v004");
  EXPECT_EQ(next_cleanup_run(layer()), 5);
  EXPECT_EQ(detail::cleanup_run_versions(layer()).size(), 2u);
}

TEST_F(CleanupRuns, DeletedRunsAreNeverHandedOutAgain) {
  for (long long want = 1; want <= 4; ++want) {
    const long long got = claim_cleanup_run(layer());
    EXPECT_EQ(got, want);
    stdfs::create_directory(layer() / ("v00" + std::to_string(got)));
  }
  // With these two gone the folders alone would give 3 again. The marker still says 4, so the next
  // number is 5.
  stdfs::remove(layer() / "v003");
  stdfs::remove(layer() / "v004");
  EXPECT_EQ(claim_cleanup_run(layer()), 5);
}

TEST_F(CleanupRuns, FolderThatCannotBeMadeWarnsAndStillGivesTheVersion) {
  // A plain file at the first level of the layer path makes creating the folders below it fail.
  fs::write_atomic(dir_.path() / "cleanup", "a file where the folder should be");
  log::Capture capture;
  EXPECT_EQ(claim_cleanup_run(layer()), 1);
  const auto warnings = capture.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "could not record the cleanup version high-water mark in " +
                             layer().string() + ": Cannot make folder '" + layer().string() +
                             "': Not a directory");
}

// Anyone may leave anything where the marker lies: a named pipe would hold the
// reader and a device would never end. Such a marker counts as unreadable, is
// named in a warning and is never replaced.
TEST_F(CleanupRuns, MarkerOfAnotherKindOrTooLargeIsLeftAsItIs) {
  const struct {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  } cases[] = {
      {"named pipe", [](const stdfs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }},
      {"link to a device", [](const stdfs::path& m) { stdfs::create_symlink("/dev/zero", m); }},
      {"file past the limit", [](const stdfs::path& m) {
         fs::write_atomic(m, "9");
         // The file grows to one byte past the limit, so its size rules it out although it begins
         // with a valid number.
         stdfs::resize_file(m, detail::RUNS_SEEN_LIMIT + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(layer());
    lay_out({"v002"});
    const stdfs::path m = layer() / CLEANUP_RUNS_SEEN;
    c.make(m);
    // Taken from the entry itself and not from a link's target, so a link replaced by a regular
    // file would show.
    const auto kind = stdfs::symlink_status(m).type();
    log::Capture capture;
    EXPECT_EQ(detail::cleanup_runs_seen(layer()), 0);
    EXPECT_EQ(claim_cleanup_run(layer()), 3);
    EXPECT_EQ(stdfs::symlink_status(m).type(), kind);
    for (const std::string& warning : capture.messages("WARNING")) {
      EXPECT_NE(warning.find(m.string()), std::string::npos) << warning;
    }
    // One warning comes from the direct read above, one from the read inside the claim, and one
    // from the claim for the marker it does not write.
    EXPECT_EQ(capture.messages("WARNING").size(), 3u);
  }
}

// Read-only storage: root writes anyway, so as root the claim runs as nobody.
TEST_F(CleanupRuns, ReadOnlyFolderWarnsAndLeavesTheMarker) {
  lay_out({"v001"}, "3");
  // The claimer running as another user must be able to pass through the temporary folder to reach
  // the layer folder.
  stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                      stdfs::perms::group_exec | stdfs::perms::others_read |
                                      stdfs::perms::others_exec);
  const stdfs::perms read_only = stdfs::perms::owner_read | stdfs::perms::owner_exec |
                                 stdfs::perms::group_read | stdfs::perms::group_exec |
                                 stdfs::perms::others_read | stdfs::perms::others_exec;
  // Write access is taken away only now, because laying out v001 and the marker needed it.
  for (const stdfs::path& p : {dir_.path() / "cleanup", dir_.path() / "cleanup/Cleanup", layer()}) {
    stdfs::permissions(p, read_only);
  }
  process::Child child = process::spawn({twk::test_support::built_program("clip_layout_claimer"), layer().string(), "1", "--as-nobody"},
                                        {.out = process::Stream::Pipe, .err = process::Stream::Pipe});
  process::LineReader out(child.stdout_fd());
  process::LineReader err(child.stderr_fd());
  const auto version = out.read_line();
  std::string errors;
  while (auto line = err.read_line()) errors += *line + "\n";
  EXPECT_EQ(child.wait(), 0) << errors;
  stdfs::permissions(layer(), stdfs::perms::owner_all, stdfs::perm_options::add);

  // Marker 3 is above v001, so the claim gives 4; the marker keeps its 3 because the claim could
  // not write there.
  EXPECT_EQ(version, "4");
  EXPECT_NE(errors.find("WARNING backend.clip_layout: could not record the cleanup version "
                        "high-water mark in " + layer().string() + ": "),
            std::string::npos)
      << errors;
  EXPECT_EQ(marker(), "3");
}

// Eight threads here and two other processes claim in one layer folder at once;
// every number must be handed out exactly once.
TEST_F(CleanupRuns, ConcurrentClaimsNeverShareANumber) {
  constexpr int threads = 8;
  constexpr int per_claimer = 25;
  // The claimers check their folder as they start, which may be before any
  // claim here has made it.
  stdfs::create_directories(layer());
  std::vector<process::Child> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(process::spawn(
        {twk::test_support::built_program("clip_layout_claimer"), layer().string(), std::to_string(per_claimer), "--wait"},
        {.in = process::Stream::Pipe, .out = process::Stream::Pipe}));
  }
  std::mutex mutex;
  std::vector<long long> numbers;
  // Counts one more than the workers: this thread arrives last, after telling the children to go,
  // so no worker claims before then.
  std::latch start(threads + 1);
  {
    // Leaving this block joins the workers, so the code after it can use the list without the
    // mutex.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        for (int n = 0; n < per_claimer; ++n) {
          const long long version = claim_cleanup_run(layer());
          // Guards only the list. Taken before the claim, it would make the threads claim one at a
          // time and hide a clash between them.
          std::lock_guard lock(mutex);
          numbers.push_back(version);
        }
      });
    }
    for (process::Child& child : children) child.write_stdin("go\n");
    start.arrive_and_wait();
  }
  for (process::Child& child : children) {
    // Reads to the end of the output before waiting, so a child cannot hang on a full pipe.
    process::LineReader reader(child.stdout_fd());
    while (auto line = reader.read_line()) numbers.push_back(std::stoll(*line));
    EXPECT_EQ(child.wait(), 0);
  }

  const long long total = (threads + 2) * per_claimer;
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(total));
  // Ten claimers with 25 claims each must give exactly 1 to 250 once sorted; a number handed out
  // twice or left out breaks the match at its position.
  for (long long i = 0; i < total; ++i) ASSERT_EQ(numbers[i], i + 1) << "at position " << i;
  // Each claim writes its number while it holds the lock, so the last one to write leaves the
  // highest.
  EXPECT_EQ(marker(), std::to_string(total));
}

}  // namespace
}  // namespace twk::clip_layout
