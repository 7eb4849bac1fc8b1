// The host child on the scripted engine host, whose scenario says what it
// writes and when it ends.

#include "app/engine_host/host_child.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/app_paths.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"

namespace twk::app::engine_host::host_child {
namespace {

// A failure's text is `expected`, then where the child's whole standard error
// lies when it wrote any: that file holds `line`.
void expect_failure(const std::string& text, const std::string& expected, const std::string& line) {
  // A failed reply is raised with the host's own text, or "<host> failed <command>", with no
  // standard error tail or log path added, so the whole text has to match.
  if (line.empty()) {
    EXPECT_EQ(text, expected);
    return;
  }
  const std::string opening = expected + " (log: ";
  // This has to hold before the path is cut out below: the lengths there are only right for a text
  // with both the opening and the closing bracket.
  ASSERT_TRUE(text.starts_with(opening) && text.ends_with(")")) << text;
  const std::filesystem::path log(text.substr(opening.size(), text.size() - opening.size() - 1));
  EXPECT_EQ(log.parent_path(), app_paths::logs_dir() / "backend");
  // HostChild names the log after the stem of the program it starts, not after the label it was
  // given; here the two agree.
  EXPECT_TRUE(log.filename().string().starts_with("fake_engine_host_")) << log;
  // The line can be looked for at once because drop_child joins the drain thread before the
  // failure's text is built.
  EXPECT_NE(fs::read_file(log, 1 << 20).find(line + "\n"), std::string::npos) << log;
}

class HostChildTest : public ::testing::Test {
 protected:
  // A host child on the scripted host playing `scenario`.
  std::unique_ptr<HostChild> host(const Json& scenario, OnReady on_ready = {}) {
    // Counting up first gives each host its own file, from scenario-1.json on. A restarted child
    // gets the same path again, so a later host must not overwrite it.
    const std::string path = (dir_.path() / ("scenario-" + std::to_string(++scenarios_) + ".json")).string();
    fs::write_atomic(path, json::dumps(scenario));
    return std::make_unique<HostChild>("fake_engine_host", program(), std::vector<std::string>{path},
                                       std::move(on_ready));
  }
  static std::string program() { return test_support::built_program("fake_engine_host"); }

  fs::TempDir dir_{"twk-host-child-"};
  int scenarios_ = 0;
};

// Runs each scripted ending through a HostChild of its own and compares the whole text raised,
// then asks the same HostChild for another command to show it still works.
TEST_F(HostChildTest, EveryFailureSaysWhatHappenedWithTheLastStandardErrorAndTheNextRequestRecovers) {
  const std::string named = "fake_engine_host (" + program() + ") ";
  struct Case {
    std::string what;
    Json scenario;
    std::string message;
    std::string logged;  // the standard error line its log file holds
  };
  const std::vector<Case> cases = {
      {"a host that ends before it is ready",
       {{"startup", {{{"stderr", "no weights here"}}, {{"exit", 3}}}}},
       named + "ended before it was ready: exited with status 3; stderr tail: no weights here", "no weights here"},
      {"a host that ends during a request",
       {{"commands", {{"work", {{{"stderr", "segmentation fault"}}, {{"exit", 4}}}}}}},
       named + "ended during work: exited with status 4; stderr tail: segmentation fault", "segmentation fault"},
      // Killed (by the kernel, say) after lines that read like success: the end says how it came.
      {"a host killed during a request",
       {{"commands", {{"work", {{{"stderr", "delivery: 300 frame(s)"}}, {{"signal", 9}}}}}}},
       named + "ended during work: killed by signal 9 (SIGKILL); stderr tail: delivery: 300 frame(s)",
       "delivery: 300 frame(s)"},
      {"a failed reply with a text",
       {{"commands", {{"work", {{{"reply", {{"success", false}, {"data", {{"error", "frame 9 is missing"}}}}}}}}}}},
       "frame 9 is missing", ""},
      {"a failed reply without one",
       {{"commands", {{"work", {{{"reply", {{"success", false}, {"data", Json::object()}}}}}}}}},
       "fake_engine_host failed work", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so its destructor has shut down or stopped the child before the
    // next case starts.
    const std::unique_ptr<HostChild> child = host(c.scenario);
    try {
      child->request("work", Json::object());
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      expect_failure(e.what(), c.message, c.logged);
    }
    // The startup script would end every fresh child as well, so there is no recovery to see.
    if (c.scenario.contains("startup")) continue;
    // After an exit or a signal this starts a fresh child, while after a failed reply the same
    // child answers. The command is not scripted, and its reply carries the parameters back.
    EXPECT_EQ(child->request("other", {{"n", 1}}).value("params", Json()), (Json{{"n", 1}}));
  }

  // A host that stopped reading its requests after its last reply.
  const std::unique_ptr<HostChild> deaf =
      host({{"commands", {{"last", {{{"stderr", "closing my input"}}, {{"close_stdin", true}}, {{"echo", true}}}}}}});
  // The input is closed before the reply goes out, so once this returns the next write is sure to
  // fail. The child itself still runs, so ready_child keeps it.
  deaf->request("last", Json::object());
  try {
    deaf->request("work", Json::object());
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    // No exit status appears here: a failed write drops the child and goes straight to failure(),
    // without the wait in ended().
    expect_failure(e.what(), named + "no longer reads its requests; stderr tail: closing my input",
                   "closing my input");
  }
  // The child was let go before the error was raised, so none is held although the HostChild still
  // lives.
  EXPECT_EQ(deaf->pid(), std::nullopt);
  EXPECT_EQ(proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S), "");
}

TEST_F(HostChildTest, ARequestHandsOnItsOwnEventsOnTheCallingThreadAndEachFreshChildIsPingedFirst) {
  // Declared before the child because the ready callback holds a reference to it.
  std::vector<Json> pings;
  const std::unique_ptr<HostChild> child = host(
      {{"commands",
        {{"work",
          {{{"raw", "not a protocol line"}},
           {{"emit", {{"type", "progress"}, {"current", 1}, {"total", 2}, {"message", "half"}}}},
           {{"emit", {{"type", "stage"}, {"id", "another"}, {"message", "not this request's"}}}},
           {{"emit", {{"type", "stage"}, {"message", "saving"}}}},
           {{"reply", {{"success", true}, {"data", {{"saved", 2}}}}}}}}}}},
      [&pings](const Json& data) { pings.push_back(data); });
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> said;
  const Json data = child->request("work", Json::object(), [&](const Json& event) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    said.push_back(event.value("type", "") + " " + event.value("message", ""));
  });
  EXPECT_EQ(data, (Json{{"saved", 2}}));
  // Of the five scripted steps two arrive here: the raw line parses to null and "another" is a
  // different request's id, so both are skipped, and the reply ends the loop as the return value.
  EXPECT_EQ(said, (std::vector<std::string>{"progress half", "stage saving"}));
  // The ping is sent from start() with no event callback, so it leaves no trace in the events
  // above.
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].value("command", ""), "ping");

  // A cancel after the reply: the next request goes to a fresh child, pinged again.
  const std::optional<pid_t> first = child->pid();
  ASSERT_TRUE(first);
  // With no request in flight nothing reads the end of the output; cancel only marks the child and
  // stops its tree, and ready_child replaces it at the next request.
  child->cancel();
  ASSERT_TRUE(test_support::eventually([&] { return test_support::child_ended(*first); }));
  child->request("other", Json::object());
  EXPECT_NE(child->pid(), first);
  // One ping for each child started: the first for "work", the second for the child that replaced
  // the cancelled one.
  EXPECT_EQ(pings.size(), 2u);
}

}  // namespace
}  // namespace twk::app::engine_host::host_child
