#include "tests/support/host_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::test_support {
namespace {

using namespace std::chrono_literals;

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

TEST(Eventually, GivesUpAfterItsPatience) {
  int looks = 0;
  EXPECT_FALSE(eventually([&] { return ++looks < 0; }, 30ms));
  EXPECT_GT(looks, 1);
  EXPECT_TRUE(eventually([&] { return ++looks > 3; }));
}

}  // namespace
}  // namespace twk::test_support
