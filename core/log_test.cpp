/*
 * Checks the logging module from three sides: lines collected in memory by Capture, lines written
 * to standard error, and lines appended to a file. Loggers come from get() by name and share
 * process-wide sinks, so a change made through to_stderr in one test is still in force in the next
 * one. The standard error tests swap descriptor 2 for a file while a helper object lives, then
 * compare the file's whole text.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::log {
namespace {

using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

// The process id keeps test processes running side by side apart. Within one process the same stem
// gives the same path, so each use needs its own stem.
stdfs::path temp_path(const std::string& stem) {
  return stdfs::path(::testing::TempDir()) /
         ("twk-log-" + stem + "-" + std::to_string(::getpid()));
}

// A file that cannot be opened reads as an empty text, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points descriptor 2 at a file for the scope, so what the stderr sink writes
// can be read back.
class StderrToFile {
 public:
  // The flush comes before the switch, so that text still buffered goes to the old target and not
  // into the file.
  StderrToFile() : path_(temp_path("stderr")) {
    std::fflush(stderr);
    // The duplicate keeps the original target open, as dup2 closes what descriptor 2 referred to;
    // the destructor needs it to switch back.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes first, while descriptor 2 is still the file, so that late output does not spill onto
  // the restored standard error.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    stdfs::remove(path_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return slurp(path_);
  }

 private:
  stdfs::path path_;
  int saved_ = -1;
};

TEST(LogFormat, EachLevelPrintsTheApplicationsLevelName) {
  // Opened at trace because the default level, debug, would drop the first line, which is expected
  // back under the name DEBUG.
  Capture capture(spdlog::level::trace);
  auto logger = get("test.format");
  logger->trace("t {}", 0);
  logger->debug("d {}", 1);
  logger->info("i {}", 2);
  logger->warn("w {:.3f}", 0.5);
  logger->error("e {}", "x");
  logger->critical("c");
  EXPECT_THAT(capture.lines(),
              ElementsAre("DEBUG test.format: t 0", "DEBUG test.format: d 1",
                          "INFO test.format: i 2", "WARNING test.format: w 0.500",
                          "ERROR test.format: e x", "CRITICAL test.format: c"));
  EXPECT_THAT(capture.messages("DEBUG"), ElementsAre("t 0", "d 1"));
  EXPECT_THAT(capture.messages("WARNING"), ElementsAre("w 0.500"));
  EXPECT_TRUE(capture.contains("ERROR test.format: e"));
  EXPECT_FALSE(capture.contains("e y"));
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogGet, SameNameGivesTheSameLoggerFromAnyThread) {
  auto first = get("test.same");
  EXPECT_EQ(first->name(), "test.same");
  EXPECT_NE(first, get("test.other"));

  // Sized before the threads start, so no slot moves and each thread writes only its own element.
  std::vector<std::shared_ptr<Logger>> seen(8);
  {
    // The jthreads join at the end of this scope, so the slots are read only after they are all
    // filled.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = get("test.racing"); });
  }
  for (const auto& logger : seen) EXPECT_EQ(logger, seen.front());
  EXPECT_EQ(get("test.same"), first);
}

TEST(LogCapture, ReachesLoggersMadeBeforeItAndDetachesWhenGone) {
  auto logger = get("test.capture");
  Capture outer(spdlog::level::info);
  logger->debug("below the outer level");
  {
    Capture inner;
    logger->debug("inner only");
    logger->warn("both");
    EXPECT_THAT(inner.lines(),
                ElementsAre("DEBUG test.capture: inner only", "WARNING test.capture: both"));
  }
  logger->error("outer only");
  EXPECT_THAT(outer.lines(),
              ElementsAre("WARNING test.capture: both", "ERROR test.capture: outer only"));
}

// Every test that changes the stderr level puts back the default (warning).
TEST(LogStderr, ByDefaultOnlyWarningsAndAboveReachStandardError) {
  StderrToFile err;
  auto logger = get("test.stderr");
  logger->info("quiet");
  logger->warn("loud {}", 1);
  logger->error("louder");
  EXPECT_EQ(err.text(), "WARNING test.stderr: loud 1\nERROR test.stderr: louder\n");
}

TEST(LogStderr, LevelFiltersStandardErrorButNotACapture) {
  Capture capture;
  StderrToFile err;
  to_stderr(spdlog::level::info);
  auto logger = get("test.stderr");
  logger->debug("hidden");
  logger->info("shown");
  to_stderr(spdlog::level::warn);
  logger->info("hidden again");
  EXPECT_EQ(err.text(), "INFO test.stderr: shown\n");
  EXPECT_THAT(capture.messages("DEBUG"), ElementsAre("hidden"));
  EXPECT_THAT(capture.messages("INFO"), ElementsAre("shown", "hidden again"));
}

TEST(LogFile, AppendsTimestampedLines) {
  stdfs::path path = temp_path("file") / "sub" / "program.log";
  stdfs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so this line is on disk before
  // add_file opens the path; it must survive as the first line.
  std::ofstream(path) << "earlier run\n";

  add_file(path.string());
  get("test.file")->warn("disk {}% full", 93);
  get("test.file")->info("noted");

  std::istringstream text(slurp(path));
  std::string line;
  std::getline(text, line);
  EXPECT_EQ(line, "earlier run");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  std::getline(text, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(stamp + "WARNING test\\.file: disk 93% full")))
      << line;
  std::getline(text, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(stamp + "INFO test\\.file: noted"))) << line;
  stdfs::remove_all(path.parent_path().parent_path());
}

TEST(LogFile, UnopenablePathIsAnOSError) {
  // A regular file stands where a folder is needed, so the open fails whatever the user's
  // permissions are.
  stdfs::path blocker = temp_path("blocker");
  std::ofstream(blocker) << "a file, not a folder";
  EXPECT_THROW(add_file((blocker / "program.log").string()), OSError);
  stdfs::remove(blocker);
}

}  // namespace
}  // namespace twk::log
