#include "tests/support/host_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::test_support {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The scripted host answers "hold" with a line of standard error, heartbeats
// and a late response, and ignores shutdown, so only a stop ends it.
TEST(HostProcess, TalksToARealChildAndStopsOneThatWillNotEnd) {
  fs::TempDir dir;
  const std::string scenario = (dir.path() / "scenario.json").string();
  fs::write_atomic(scenario, json::dumps({{"shutdown", "ignore"},
                                          {"commands",
                                           {{"hold",
                                             {{{"stderr", "held"}},
                                              {{"heartbeats", {{"every", 0.05}, {"count", 2}}}},
                                              {{"reply", {{"success", true}}}}}}}}}));
  HostProcess host({built_program("fake_engine_host"), scenario, "--env", "test"});
  EXPECT_EQ(host.next(), Json({{"type", "server_ready"}}));
  EXPECT_EQ(host.read_line(50ms), std::nullopt);  // silence ends at the deadline

  host.send({{"id", "h"}, {"command", "hold"}});
  const std::vector<Json> events = host.until_response();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "response");
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = host.stderr_lines();
    return std::find(lines.begin(), lines.end(), "held") != lines.end();
  }));

  host.send({{"id", "s"}, {"command", "shutdown"}});
  EXPECT_EQ(host.read_line(100ms), std::nullopt);
  EXPECT_NE(host.stop(100ms), 0);
  EXPECT_FALSE(process::is_running(host.child().pid()));
  EXPECT_FALSE(host.send_line("after the end"));
}

// A host writes its cache, logs and temporary files into folders of its own,
// never where the test's own environment (the user's) names them, unless the
// test says where.
TEST(HostProcess, GivesEachChildItsOwnCacheLogAndTemporaryFolders) {
  fs::TempDir dir;
  const stdfs::path user = dir.path() / "user";
  const std::map<std::string, std::string> before = process::current_environment();
  ::setenv("TARNWICK_CACHE_DIR", (user / "cache").c_str(), 1);
  ::setenv("TARNWICK_LOGS_DIR", (user / "logs").c_str(), 1);
  const std::vector<std::string> names = {"TARNWICK_CACHE_DIR", "TARNWICK_LOGS_DIR", "TMPDIR"};
  // The folders a host was started with, looked at while it runs.
  const auto folders_of = [&](const std::string& tag, const std::map<std::string, std::string>& given) {
    const stdfs::path record = dir.path() / (tag + ".jsonl");
    HostOptions options{.env = given};
    options.env["FAKE_HOST_RECORD"] = record.string();
    HostProcess host({built_program("fake_engine_host"), "--env", tag}, options);
    EXPECT_EQ(host.next(), Json({{"type", "server_ready"}}));
    const Json env = json::parse(fs::read_file(record).substr(0, fs::read_file(record).find('\n')))["env"];
    std::vector<std::string> folders;
    for (const std::string& name : names) folders.push_back(env.value(name, ""));
    EXPECT_TRUE(stdfs::is_directory(folders[2])) << folders[2];
    return folders;
  };
  const std::vector<std::string> one = folders_of("one", {});
  const std::vector<std::string> two = folders_of("two", {{"TARNWICK_LOGS_DIR", (dir.path() / "logs").string()}});
  for (const char* name : {"TARNWICK_CACHE_DIR", "TARNWICK_LOGS_DIR"}) {
    const auto was = before.find(name);
    was == before.end() ? ::unsetenv(name) : ::setenv(name, was->second.c_str(), 1);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(one[i].empty()) << names[i];
    EXPECT_FALSE(one[i].starts_with(user.string())) << names[i];
    EXPECT_NE(one[i], two[i]) << names[i];
    EXPECT_NE(one[i], process::current_environment()[names[i]]) << names[i];
  }
  EXPECT_EQ(two[1], (dir.path() / "logs").string()) << "the test's own setting wins";
  EXPECT_FALSE(stdfs::exists(user));
  EXPECT_FALSE(stdfs::exists(stdfs::path(one[2]).parent_path())) << "removed with the host";
}

// Run as ctest runs it, with none of the application's folders named: the
// test main points them into the build, so hosts a test starts through the
// libraries (not the harness) write nothing into the user's folders.
TEST(TestMain, PointsTheApplicationsFoldersIntoTheBuild) {
  const stdfs::path home = build_dir() / "test_home" / "test_support_test";
  for (const char* name : {"TARNWICK_CACHE_DIR", "TARNWICK_LOGS_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(stdfs::path(value).parent_path(), home) << name;
    EXPECT_TRUE(stdfs::is_directory(value)) << name;
  }
}

// Whatever folders the caller's environment names (a machine whose TMPDIR is
// set), a test program keeps to the build's: the check above, run by such a
// caller, passes, and the caller's folder stays empty.
TEST(TestMain, KeepsToTheBuildsFoldersWhateverTheCallersEnvironmentNames) {
  fs::TempDir callers("twk-callers-");
  HostProcess program({built_program("test_support_test"), "--gtest_filter=TestMain.PointsTheApplicationsFoldersIntoTheBuild"},
                      {.env = {{"TMPDIR", callers.path().string()},
                               {"TARNWICK_CACHE_DIR", (callers.path() / "cache").string()},
                               {"TARNWICK_LOGS_DIR", (callers.path() / "logs").string()}}});
  EXPECT_EQ(program.child().wait_for(60s), 0) << text::join(program.stderr_lines(), "\n");
  program.stop();
  EXPECT_TRUE(stdfs::is_empty(callers.path()));
}

TEST(Eventually, GivesUpAfterItsPatience) {
  int looks = 0;
  EXPECT_FALSE(eventually([&] { return ++looks < 0; }, 30ms));
  EXPECT_GT(looks, 1);
  EXPECT_TRUE(eventually([&] { return ++looks > 3; }));
}

}  // namespace
}  // namespace twk::test_support
