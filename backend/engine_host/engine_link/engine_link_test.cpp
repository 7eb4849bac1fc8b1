// The engine link against the scripted host, as a real child process over its
// real pipes. Thresholds are set short through the link's settings, so waits
// stay well under a second or two.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/acceleration_off.hpp"
#include "app/cpu_budget.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "app/errors.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::engine_link {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using test_support::eventually;

// Gives the text of the ServerError that the call throws. An exception of another type is not
// caught here and travels on to the caller, so a test that expects a ServerError cannot pass on
// the wrong kind of failure.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServerError& e) {
    return e.what();
  }
  // A fatal assertion cannot be used in a function that returns a value, so this records a plain
  // failure. The empty string then goes back to the caller's own comparison.
  ADD_FAILURE() << "no ServerError";
  return "";
}

// A folder of its own per test: scenario, record, logs and stop files; the
// link's environment points there.
class LinkTest : public ::testing::Test {
 protected:
  // These variables belong to the whole test process and are not restored afterwards. Each new
  // fixture sets them again, which is what undoes a test's own change to the poll interval. The
  // member temp_ already exists when this body runs, so dir() can be used.
  LinkTest() {
    ::setenv("TARNWICK_LOGS_DIR", (dir() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
    ::setenv(std::string(app::cpu_budget::CPU_THREADS_SETTING_ENV).c_str(), "3", 1);
    ::setenv(std::string(POLL_INTERVAL_ENV).c_str(), "0.1", 1);
  }

  const stdfs::path& dir() const { return temp_.path(); }
  // Links made within one test share this record. Starts and lines from an earlier block or loop
  // round therefore come first, and tests pick theirs by index or with back().
  stdfs::path record_path() const { return dir() / "record.jsonl"; }

  // Writes the scenario as "<stem>.scenario"; the stem names the label.
  stdfs::path scenario(const Json& content, const std::string& stem = "fake") {
    // The link takes its label from the file name without the last extension: "fake.scenario"
    // shows up as "fake[matting]", and "matte.host.scenario" keeps "matte.host". A second call
    // with the same stem replaces the earlier scenario.
    const stdfs::path path = dir() / (stem + ".scenario");
    fs::write_atomic(path, json::dumps(content));
    return path;
  }

  // The scripted host takes the place of the Python program and the scenario file that of its
  // script, so the host finds the scenario path as its first argument. The folder given as
  // repo_root becomes the host's working directory.
  EngineLinkConfig config(const stdfs::path& scenario_path) const {
    return {.env = "matting",
            .python_exe = stdfs::path(twk::test_support::built_program("fake_engine_host")),
            .server_script = scenario_path,
            .repo_root = dir(),
            .startup_timeout = 10.0,
            .extra_env = {{"FAKE_HOST_RECORD", record_path().string()}}};
  }

  std::unique_ptr<EngineLink> link(const Json& content) {
    return std::make_unique<EngineLink>(config(scenario(content)));
  }

  // The host's records of one kind, oldest first.
  std::vector<Json> records(const std::string& event) const {
    // The file is read afresh on each call, and a missing file gives an empty list. That lets
    // tests poll this while the host is still starting or writing.
    std::vector<Json> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      // Reading a line sets the end-of-file flag when no newline closed it. Parsing such a
      // half-written line would throw, so it is left for a later call.
      if (in.eof()) break;  // a line still being written
      Json entry = json::parse(line);
      if (entry["event"] == event) out.push_back(entry);
    }
    return out;
  }
  std::vector<std::string> received_lines() const {
    std::vector<std::string> out;
    for (const Json& entry : records("line")) out.push_back(entry["text"]);
    return out;
  }
  // The index counts host starts within the test, from zero. A start that has not been recorded
  // makes at() throw instead of giving a wrong process id.
  pid_t host_pid(std::size_t start) const {
    return records("start").at(start)["pid"].get<pid_t>();
  }

  std::vector<stdfs::path> log_files() const {
    std::vector<stdfs::path> out;
    // The folder is absent until the link has something to log, and iterating over a missing
    // folder would throw. The order of the entries is unspecified, so tests check that there is
    // one file before using the first.
    if (!stdfs::exists(dir() / "logs" / "backend")) return out;
    for (const auto& entry : stdfs::directory_iterator(dir() / "logs" / "backend")) {
      out.push_back(entry.path());
    }
    return out;
  }

 private:
  fs::TempDir temp_{"twk-link-"};
};

// The three times are what the cases vary. The GPU limits stay fixed: a load counts as idle
// against 5 percent, and three samples are asked for.
StallPolicy quick_policy(double silence, double gpu_idle_silence, double no_heartbeat) {
  return {.silence_sec = silence,
          .gpu_idle_silence_sec = gpu_idle_silence,
          .no_heartbeat_sec = no_heartbeat,
          .gpu_idle_pct = 5.0,
          .min_gpu_samples = 3};
}

// ---------------------------------------------------------------- construction

TEST_F(LinkTest, ConstructionStartsNothing) {
  // The scenario file named here does not exist. The constructor accepts that, because the path is
  // checked when a request needs the host.
  EngineLink l(config(dir() / "matte.server.scenario"));
  EXPECT_FALSE(l.has_live_child());
  EXPECT_EQ(l.env(), "matting");
  EXPECT_FALSE(stdfs::exists(dir() / "logs"));
  EXPECT_FALSE(stdfs::exists(record_path()));
  EXPECT_THROW(EngineLink({.env = "matting", .server_script = "host"}), TypeError);
}

// ---------------------------------------------------------------- the line protocol

TEST_F(LinkTest, RequestLineIsByteExact) {
  auto l = link(Json::object());
  Json params = Json::object();
  params["frame"] = 12;
  params["name"] = "Café \u00e9t\u00e9";
  // NaN has no literal in standard JSON. The link writes the bare word NaN, which Python's json
  // module can read.
  params["gain"] = std::nan("");
  params["ratio"] = 0.5;
  params["list"] = {1, true, nullptr};
  const Json data = l->request("load", params);
  EXPECT_EQ(data["command"], "load");
  l->request("ping");
  l->close();

  const std::vector<std::string> lines = received_lines();
  ASSERT_EQ(lines.size(), 3u);
  // Besides the spacing, this fixes the order of the members, keeps accented letters unescaped and
  // expects a fresh id of 12 hex digits. The thread count 3 comes from the variable set in the
  // fixture.
  const std::regex load(
      R"re(\{"id": "([0-9a-f]{12})", "command": "load", "params": \{"frame": 12, "name": "Café été", )re"
      R"re("gain": NaN, "ratio": 0\.5, "list": \[1, true, null\]\}, "cpu": \{"threads": 3\}\})re");
  std::smatch first;
  EXPECT_TRUE(std::regex_match(lines[0], first, load)) << lines[0];
  std::smatch second;
  ASSERT_TRUE(std::regex_match(
      lines[1], second,
      std::regex(R"re(\{"id": "([0-9a-f]{12})", "command": "ping", "params": \{\}, "cpu": \{"threads": 3\}\})re")))
      << lines[1];
  EXPECT_NE(first[1], second[1]);
  // The shutdown line differs from a request: its id is a fixed word and it carries no "cpu"
  // member.
  EXPECT_EQ(lines[2], R"({"id": "shutdown", "command": "shutdown", "params": {}})");
}

TEST_F(LinkTest, EventsReachTheCallbacksWithTheirDefaults) {
  // The steps mix well-formed events with ones the link must tolerate. Progress with a foreign or
  // null id must not reach the callback, and a failed response with a foreign id must not end the
  // request; the last step's reply does that.
  const Json scenario = {
      {"commands",
       {{"work",
         {{{"emit", {{"type", "progress"}, {"current", 3.7}}}},
          {{"emit", {{"type", "progress"}, {"current", "abc"}, {"total", {1, 2}}, {"message", "m"}}}},
          {{"emit", {{"type", "progress"}, {"id", "0123456789ab"}, {"current", 9}}}},
          {{"emit", {{"type", "progress"}, {"id", nullptr}, {"current", 8}}}},
          {{"emit", {{"type", "server_ready"}}}},
          {{"raw", "plain words"}},
          {{"raw", "[1, 2]"}},
          {{"raw", "   "}},
          {{"raw_hex", "7b2274797065223a20227374616765222c20226964223a2022244944222c20226d657373616765223a20224fff6b227d"}},
          {{"emit", {{"type", "stage"}}}},
          {{"emit", {{"type", "artifact"}, {"data", nullptr}}}},
          {{"emit", {{"type", "artifact"}, {"data", {{"frame", 4}}}}}},
          {{"emit", {{"type", "heartbeat"}, {"idle_sec", "abc"}, {"gpu_util_pct", nullptr}}}},
          {{"emit", {{"type", "response"}, {"id", "0123456789ab"}, {"success", false}}}},
          {{"emit", {{"type", "mystery"}}}},
          {{"reply", {{"success", true}}}}}}}}};
  auto l = link(scenario);
  // The callbacks run on the thread that called request(), so this list needs no lock.
  std::vector<std::string> seen;
  log::Capture capture;
  const Json data = l->request(
      "work", nullptr,
      {.on_progress = [&](long long c, long long t,
                          const std::string& m) { seen.push_back(fmt::format("progress {} {} '{}'", c, t, m)); },
       .on_stage = [&](const std::string& m) { seen.push_back("stage '" + m + "'"); },
       .on_artifact = [&](const Json& d) { seen.push_back("artifact " + json::dumps(d)); }});
  // The closing reply has no "data" member, and the caller gets an empty object for it.
  EXPECT_EQ(data, Json::object());
  // Bad numbers fall back instead of failing: 3.7 is cut to 3, "abc" becomes 0, and a missing or
  // non-numeric total becomes 1. A missing message becomes an empty string, and null artifact data
  // an empty object.
  EXPECT_THAT(seen, ElementsAre("progress 3 1 ''", "progress 0 1 'm'", "stage 'O\ufffdk'",
                                "stage ''", "artifact {}", "artifact {\"frame\": 4}"));
  EXPECT_TRUE(capture.contains("WARNING backend.engine_host.engine_link: fake[matting] non-JSON stdout: 'plain words'"));
  // The one warning is for the words that are not JSON. The blank line, the malformed heartbeat
  // and the unknown events must not add another.
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  EXPECT_TRUE(capture.contains("fake[matting] aux event: [1, 2]"));
  EXPECT_TRUE(capture.contains("fake[matting] aux event: {\"type\": \"mystery\""));
  // Progress with another request's id is kept out of the callback but still leaves a trace in the
  // log.
  EXPECT_TRUE(capture.contains("\"id\": \"0123456789ab\", \"current\": 9}"));
}

// Far more events than a pipe holds: the host must get them all out while the
// request's thread is still inside the first callback.
TEST_F(LinkTest, HostNeverWaitsForASlowCallback) {
  auto l = link({{"commands",
                  {{"burst", {{{"progress", {{"count", 5000}}}}, {{"note", "written"}}, {{"echo", true}}}}}}});
  long long seen = 0;
  bool written_during_first = false;
  l->request("burst", nullptr, {.on_progress = [&](long long, long long, const std::string&) {
               // The first callback blocks until the host has recorded its note, which it does
               // after writing all 5000 events. If the pipe were read between callbacks on this
               // same thread, the host would stick on a full pipe, the wait would run out and the
               // flag would stay false.
               if (seen++ == 0) written_during_first = eventually([&] { return !records("note").empty(); });
             }});
  EXPECT_TRUE(written_during_first);
  EXPECT_EQ(seen, 5000);
}

TEST_F(LinkTest, ResponsesEndTheRequest) {
  const auto reply = [](const Json& members) { return Json::array({{{"reply", members}}}); };
  const Json scenario = {
      {"commands",
       {{"no_success", reply({{"data", {{"x", 1}}}})},
        {"failed", reply({{"success", false}, {"data", {{"error", "run before load"}}}, {"error", "top"}})},
        {"top_level", reply({{"success", false}, {"data", nullptr}, {"error", "refused"}})},
        {"fallbacks", reply({{"success", true}, {"data", {{"a", 1}, {"trt_fallbacks", {"enc"}}}}})},
        {"plain", reply({{"success", true}, {"data", {{"b", 2}}}})}}}};
  auto l = link(scenario);
  // A reply without a "success" member counts as a failure. The error text is taken from inside
  // "data", so "run before load" wins over "top", and "refused", which stands outside a null
  // "data", gives "unknown error".
  EXPECT_EQ(message_of([&] { l->request("no_success"); }), "unknown error");
  EXPECT_EQ(message_of([&] { l->request("failed"); }), "run before load");
  EXPECT_EQ(message_of([&] { l->request("top_level"); }), "unknown error");
  // The link takes "trt_fallbacks" out of the data before the caller sees it and hands it to
  // acceleration_off. The next reply without that member resets the stored value to null.
  EXPECT_EQ(l->request("fallbacks"), (Json{{"a", 1}}));
  EXPECT_EQ(app::acceleration_off::last_received(), Json::array({"enc"}));
  EXPECT_EQ(l->request("plain"), (Json{{"b", 2}}));
  EXPECT_EQ(app::acceleration_off::last_received(), nullptr);
  // Failed responses leave the host for the next request.
  EXPECT_EQ(records("start").size(), 1u);
  l->close();
}

TEST_F(LinkTest, ChildGetsItsCommandLineAndEnvironment) {
  ::setenv("PYTHONPATH", "/somewhere", 1);
  ::setenv("PYTHONHOME", "/elsewhere", 1);
  EngineLinkConfig c = config(scenario(Json::object(), "matte.host"));
  // Extra settings win over the link's defaults, as PYTHONUTF8 and OMP_NUM_THREADS show. The stop
  // file and the thread setting are the exceptions: the link's own values replace the ones given
  // here, so 99 becomes 3.
  c.extra_env["PYTHONUTF8"] = "0";
  c.extra_env[std::string(app::engine_host::proc_handles::STOP_FILE_ENV)] = "/tmp/not-this-one";
  c.extra_env["OMP_NUM_THREADS"] = "7";
  c.extra_env[std::string(app::cpu_budget::CPU_THREADS_SETTING_ENV)] = "99";
  EngineLink l(c);
  const Json data = l.request("ping");
  EXPECT_EQ(data["cpu"], (Json{{"threads", 3}}));
  l.close();

  const Json start = records("start").at(0);
  EXPECT_EQ(start["argv"], Json::array({twk::test_support::built_program("fake_engine_host"), (dir() / "matte.host.scenario").string(),
                                        "--env", "matting"}));
  // The temporary folder may be reached through a symbolic link, while a process reports its
  // working directory resolved. Hence the canonical form on the expected side.
  EXPECT_EQ(stdfs::path(start["cwd"].get<std::string>()), stdfs::canonical(dir()));
  const Json& env = start["env"];
  EXPECT_FALSE(env.contains("PYTHONPATH"));
  EXPECT_FALSE(env.contains("PYTHONHOME"));
  EXPECT_EQ(env["PYTHONUTF8"], "0");
  EXPECT_EQ(env["OPENCV_IO_ENABLE_OPENEXR"], "1");
  EXPECT_EQ(env["OMP_NUM_THREADS"], "7");
  EXPECT_EQ(env["MKL_NUM_THREADS"], "3");
  EXPECT_EQ(env["OMP_WAIT_POLICY"], "PASSIVE");
  EXPECT_EQ(env["TARNWICK_CPU_THREADS"], "3");
  // The name is built from the script's stem and 12 hex digits, in a folder below the
  // XDG_RUNTIME_DIR set in the fixture.
  EXPECT_THAT(env["TARNWICK_STOP_FILE"].get<std::string>(),
              MatchesRegex((dir() / "tarnwick" / "stop").string() + "/matte\\.host-[0-9a-f]{12}\\.stop"));
}

TEST_F(LinkTest, StderrGoesToOneLogWithAHeaderPerChild) {
  const Json scenario = {
      {"commands",
       {{"talk",
         {{{"stderr", "first line\r"}}, {{"stderr", ""}}, {{"stderr_hex", "626164ff"}}, {{"echo", true}}}},
        {"die", {{{"stderr", "dying now"}}, {{"exit", 4}}}}}}};
  auto l = link(scenario);
  const pid_t first = l->request("talk")["pid"];
  const std::string death = message_of([&] { l->request("die"); });
  EXPECT_THAT(death, StartsWith("fake[matting] died mid-request (exit=4); stderr tail: "));
  EXPECT_THAT(death, HasSubstr("dying now"));
  EXPECT_FALSE(l->has_live_child());
  const pid_t second = l->request("talk")["pid"];
  EXPECT_NE(first, second);
  // Standard error is copied on its own thread: lines still on their way when
  // the link is closed are dropped.
  const auto copied = [&] {
    const auto logs = log_files();
    // Each "talk" writes this line once. Splitting on it gives three parts when it occurs twice,
    // so the copy has then caught up with the second child.
    return logs.size() == 1 && text::split(fs::read_file(logs[0]), "bad\ufffd").size() == 3;
  };
  EXPECT_TRUE(eventually(copied));
  l->close();

  const std::vector<stdfs::path> logs = log_files();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].filename().string(), MatchesRegex("fake_matting_[0-9]+\\.log"));
  EXPECT_THAT(death, HasSubstr("(log: " + logs[0].string() + ")"));
  const std::string header = "# fake\\[matting\\] stderr \u2014 proc started [0-9-]{10} [0-9:]{8}";
  const std::vector<std::string> lines = text::split(fs::read_file(logs[0]), "\n");
  // The eight parts are a header and three lines from the first child, a header and two lines from
  // the second, and the empty rest after the last newline. The trailing carriage return is gone,
  // and the empty line the host wrote has left no entry.
  ASSERT_EQ(lines.size(), 8u) << fs::read_file(logs[0]);
  EXPECT_THAT(lines[0], MatchesRegex(header));
  EXPECT_EQ(lines[1], "first line");
  EXPECT_EQ(lines[2], "bad\ufffd");
  EXPECT_EQ(lines[3], "dying now");
  EXPECT_THAT(lines[4], MatchesRegex(header));
  EXPECT_EQ(lines[5], "first line");
  EXPECT_EQ(lines[6], "bad\ufffd");
  EXPECT_EQ(lines[7], "");
}

TEST_F(LinkTest, StartupFailuresSayWhatHappened) {
  {
    auto l = link({{"startup", {{{"stderr", "no weights here"}}, {{"exit", 3}}}}});
    const std::string text = message_of([&] { l->request("ping"); });
    EXPECT_THAT(text, StartsWith("fake[matting] died during startup (exit=3); stderr tail: "));
    EXPECT_THAT(text, HasSubstr("no weights here"));
  }
  {
    // This host never reports ready and sleeps far beyond the 0.3 seconds allowed, so the startup
    // time-out has to end it.
    EngineLinkConfig c = config(scenario({{"ready", false}, {"startup", {{{"sleep", 30}}}}}, "silent"));
    c.startup_timeout = 0.3;
    EngineLink l(c);
    EXPECT_EQ(message_of([&] { l.request("ping"); }), "silent[matting] did not signal ready in 0.3s");
    EXPECT_FALSE(l.has_live_child());
    // Index 1 is this block's host, since the one that exited with 3 above was recorded as start
    // 0.
    EXPECT_TRUE(eventually([&] { return !process::is_running(host_pid(1)); }));
  }
  {
    EngineLinkConfig c = config(scenario(Json::object()));
    // A missing interpreter and, below, a missing script are each reported by path before a host
    // is started.
    c.python_exe = dir() / "no-python";
    EngineLink l(c);
    EXPECT_EQ(message_of([&] { l.request("ping"); }),
              "env python not found: " + (dir() / "no-python").string());
  }
  {
    EngineLink l(config(dir() / "gone.scenario"));
    EXPECT_EQ(message_of([&] { l.request("ping"); }),
              "server script not found: " + (dir() / "gone.scenario").string());
  }
}

TEST_F(LinkTest, EventsBeforeReadyAreDropped) {
  auto l = link({{"startup", {{{"emit", {{"type", "progress"}, {"current", 1}}}}}}});
  log::Capture capture;
  int calls = 0;
  // It is this request that starts the host, so its callback is already in place when the early
  // event arrives. The event must still be logged and not delivered.
  l->request("ping", nullptr, {.on_progress = [&](long long, long long, const std::string&) { ++calls; }});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.contains(
      R"(WARNING backend.engine_host.engine_link: fake[matting] pre-ready event: {"type": "progress", "current": 1})"));
  l->close();
}

// ---------------------------------------------------------------- ends of a request

TEST_F(LinkTest, TimeOutRecyclesTheWholeProcessTree) {
  auto l = link({{"commands",
                  {{"spawn", {{{"grandchild", true}}, {{"echo", true}}}}, {"hang", {{{"sleep", 60}}}}}}});
  const pid_t first = l->request("spawn")["pid"];
  const pid_t grandchild = records("grandchild").at(0)["pid"];
  EXPECT_EQ(message_of([&] { l->request("hang", nullptr, {.timeout = 1.0}); }),
            "fake[matting] timeout on 'hang' (1s without progress). Server was restarted; retry the job.");
  EXPECT_FALSE(l->has_live_child());
  // The grandchild was started by the host, not by the link, so ending the direct child alone
  // would leave it running.
  EXPECT_TRUE(eventually([&] { return !process::is_running(first) && !process::is_running(grandchild); }));
  const pid_t second = l->request("spawn")["pid"];
  EXPECT_NE(second, first);
  l->close();
}

TEST_F(LinkTest, HeartbeatsWithoutProgressStillTimeOut) {
  // Heartbeats come faster than the loop's longest wait.
  ::setenv(std::string(POLL_INTERVAL_ENV).c_str(), "1.0", 1);
  // With a heartbeat each 0.3 seconds, a wait of 1.0 second never runs out empty. A time-out
  // checked only after an empty wait would never fire, so it must be checked after events too.
  auto l = link({{"commands", {{"beat", {{{"heartbeats", {{"every", 0.3}, {"idle_sec", 0}}}}}}}}});
  auto pending = std::async(std::launch::async, [&] {
    return message_of([&] { l->request("beat", nullptr, {.timeout = 1.0}); });
  });
  // Were the time-out held off, the request would end as cancelled instead.
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) l->abort();
  EXPECT_EQ(pending.get(),
            "fake[matting] timeout on 'beat' (1s without progress). Server was restarted; retry the job.");
  l->close();
}

TEST_F(LinkTest, StallGuardEndsAStuckHost) {
  struct Case {
    const char* reason;
    Json steps;
    StallPolicy policy;
  };
  // Each case sets the limits of the other rules high enough that one rule can fire first. The
  // second case never sends a heartbeat and has a heartbeat limit of 0.4, below its silence limit
  // of 0.5, yet expects "no progress": the heartbeat rule applies only after a first heartbeat.
  const Case cases[] = {
      {"engine stopped responding",
       {{{"heartbeats", {{"every", 0.05}, {"count", 3}}}}, {{"sleep", 30}}},
       quick_policy(30, 30, 0.5)},
      {"no progress", {{{"sleep", 30}}}, quick_policy(0.5, 0.5, 0.4)},
      {"no progress, GPU idle",
       {{{"heartbeats", {{"every", 0.05}, {"idle_sec", 100}, {"gpu_util_pct", 1.0}}}}},
       quick_policy(30, 0.5, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EngineLinkConfig cfg = config(scenario({{"commands", {{"run", c.steps}}}}));
    cfg.stall_policy = c.policy;
    EngineLink l(cfg);
    log::Capture capture;
    // The request's own time-out of 30 seconds lies far beyond the limit of about 0.5 that each
    // case reaches, so the stall guard has to be what ends it.
    const std::string text = message_of([&] { l.request("run", nullptr, {.timeout = 30.0}); });
    EXPECT_THAT(text, MatchesRegex("\\[engine stalled\\] matting server stalled \\(" + std::string(c.reason) +
                                   " for [0-9]+s\\)\\. Server was restarted; retry the job\\."));
    EXPECT_THAT(text, StartsWith(std::string(app::STALL_MARKER)));
    EXPECT_TRUE(capture.contains("ERROR backend.engine_host.engine_link: matting stall detected req="));
    EXPECT_FALSE(l.has_live_child());
    const pid_t pid = records("start").back()["pid"];
    EXPECT_TRUE(eventually([&] { return !process::is_running(pid); }));
  }
}

TEST_F(LinkTest, AbortFromAnotherThreadEndsTheWaitingRequest) {
  const std::pair<const char*, const char*> cases[] = {{"", "cancelled"},
                                                       {"operator stopped the job", "operator stopped the job"}};
  for (const auto& [reason, expected] : cases) {
    SCOPED_TRACE(expected);
    auto l = link({{"commands", {{"hang", {{{"sleep", 60}}}}}}});
    l->request("ping");
    const pid_t pid = records("start").back()["pid"];
    // The record still holds lines from the earlier round, so the test waits for growth beyond
    // this count. The abort then meets a request the host has received, not one still to be sent.
    const std::size_t before = received_lines().size();
    auto pending = std::async(std::launch::async, [&] { return message_of([&] { l->request("hang"); }); });
    ASSERT_TRUE(eventually([&] { return received_lines().size() > before; }));
    l->abort(reason);
    EXPECT_EQ(pending.get(), expected);
    EXPECT_TRUE(eventually([&] { return !process::is_running(pid); }));
    // An abort is final for the link. Later requests are refused with the environment's name, not
    // with the reason given to abort().
    EXPECT_EQ(message_of([&] { l->request("ping"); }), "matting cancelled");
    EXPECT_FALSE(l->try_unload());
  }
}

// A host the link has ended is reaped at once, not left a zombie for as long as
// the link object lives.
TEST_F(LinkTest, EndedHostIsReapedWhileTheLinkLives) {
  const std::pair<const char*, std::function<void(EngineLink&)>> endings[] = {
      {"abort", [](EngineLink& l) { l.abort(); }},
      {"close", [](EngineLink& l) { l.close(); }},
      {"close of a host that ignores shutdown", [](EngineLink& l) { l.close(0.2); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    // The label also chooses the scenario: a name ending in "shutdown" gets the host that ignores
    // the command. Rewording a label can change what its case tests.
    auto l = link({{"shutdown", std::string(name).ends_with("shutdown") ? "ignore" : "exit"}});
    const pid_t pid = l->request("ping")["pid"];
    end(*l);
    // A zombie keeps its /proc entry until its parent waits for it. The check is made at once,
    // without polling, because the ending call must have reaped the host before it returns.
    EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(pid)));
  }
}

TEST_F(LinkTest, CallbackFailurePassesThroughAndRecycles) {
  auto l = link({{"commands", {{"work", {{{"progress", {{"count", 1}}}}, {{"echo", true}}}}}}});
  const pid_t first = l->request("ping")["pid"];
  log::Capture capture;
  // The callback's own exception type must come out of request(), not one wrapped in a
  // ServerError.
  EXPECT_THROW(l->request("work", nullptr,
                          {.on_progress = [](long long, long long, const std::string&) {
                            throw std::logic_error("stop here");
                          }}),
               std::logic_error);
  EXPECT_TRUE(capture.contains("fake[matting]: a callback raised during a request; ending the child"));
  EXPECT_TRUE(eventually([&] { return !process::is_running(first); }));
  EXPECT_NE(l->request("ping")["pid"], first);
  l->close();
}

TEST_F(LinkTest, WriteFailureNamesTheBrokenPipe) {
  auto l = link({{"commands", {{"deaf", {{{"close_stdin", true}}, {{"echo", true}}}}}}});
  // The host closes its standard input and still answers this command. The break therefore shows
  // at the next write, not while waiting for a reply.
  l->request("deaf");
  try {
    l->request("ping");
    ADD_FAILURE() << "no ServerError";
  } catch (const ServerError& e) {
    EXPECT_STREQ(e.what(), "fake[matting] pipe closed during write ([Errno 32] Broken pipe)");
    // The system error travels nested inside the ServerError. With nothing nested the call would
    // simply return, and this check would fail.
    EXPECT_THROW(std::rethrow_if_nested(e), OSError);
  }
  l->close(0.2);
  EXPECT_TRUE(eventually([&] { return !process::is_running(host_pid(0)); }));
}

// A start that fails after the ended child's leftovers were cleared must not leave
// that child looking alive, or every later request would write into a dead pipe.
TEST_F(LinkTest, FailedStartForgetsTheEndedChild) {
  EngineLinkConfig c = config(scenario({{"commands", {{"die", {{{"exit", 2}}}}}}}));
  // The host starts in this folder, so deleting it later makes the next start fail while the
  // program and the scenario are still there.
  c.repo_root = dir() / "work";
  stdfs::create_directory(c.repo_root);
  EngineLink l(c);
  // The host wrote nothing to standard error, so the message ends after the exit code, with no
  // tail and no log path.
  EXPECT_EQ(message_of([&] { l.request("die"); }), "fake[matting] died mid-request (exit=2)");
  stdfs::remove(c.repo_root);
  EXPECT_THROW(l.request("ping"), FileNotFoundError);
  EXPECT_FALSE(l.has_live_child());
  stdfs::create_directory(c.repo_root);
  // The same link object recovers once the folder is back, so a failed start is not final in the
  // way that close() or abort() is.
  EXPECT_EQ(l.request("ping")["command"], "ping");
  l.close();
}

// ---------------------------------------------------------------- close, unload, note

TEST_F(LinkTest, CloseShutsTheHostDown) {
  {
    EngineLinkConfig c = config(scenario(Json::object()));
    c.display_name = "Matting engine";
    EngineLink l(c);
    l.request("ping");
    l.close();
    EXPECT_EQ(received_lines().back(), R"({"id": "shutdown", "command": "shutdown", "params": {}})");
    EXPECT_TRUE(eventually([&] { return !process::is_running(host_pid(0)); }));
    l.close();
    // The display name replaces the environment's name in this message. The second close() above
    // must do no harm, and neither call here may start a new host.
    EXPECT_EQ(message_of([&] { l.request("ping"); }), "Matting engine cancelled");
    EXPECT_FALSE(l.try_unload());
    EXPECT_EQ(records("start").size(), 1u);
  }
  {
    auto l = link({{"shutdown", "ignore"}});
    l->request("ping");
    l->close(0.3);
    EXPECT_TRUE(eventually([&] { return !process::is_running(host_pid(1)); }));
  }
  {
    auto l = link(Json::object());
    l->close();
    // Closing a link that never had a host still ends it for good. The two starts counted below
    // belong to the blocks above.
    EXPECT_EQ(message_of([&] { l->request("ping"); }), "matting cancelled");
    EXPECT_EQ(records("start").size(), 2u);
    EXPECT_TRUE(log_files().empty());
  }
}

TEST_F(LinkTest, UnloadOnlyWhenIdle) {
  auto l = link({{"commands", {{"slow", {{{"sleep", 2.0}}, {{"echo", true}}}}}}});
  EXPECT_FALSE(l->try_unload());  // no host yet
  l->request("ping");
  auto pending = std::async(std::launch::async, [&] { return l->request("slow"); });
  // The two lines are the ping and the slow command. Waiting for the second makes sure the host is
  // busy before the unload is tried.
  ASSERT_TRUE(eventually([&] { return received_lines().size() == 2; }));
  EXPECT_TRUE(l->request_in_flight());
  EXPECT_FALSE(l->try_unload());
  EXPECT_EQ(pending.get()["command"], "slow");
  EXPECT_FALSE(l->request_in_flight());
  EXPECT_TRUE(l->try_unload());
  EXPECT_THAT(received_lines().back(), StartsWith(R"({"id": )"));
  EXPECT_THAT(received_lines().back(), HasSubstr(R"("command": "unload", "params": {})"));
  // The lines are ping, slow and unload, so the two refused attempts sent nothing to the host.
  EXPECT_EQ(received_lines().size(), 3u);
  l->close();
}

TEST_F(LinkTest, FirstRequestNoteLiesBesideTheStopFile) {
  auto l = link(Json::object());
  // The note's path is derived from the stop file of a running host, so before the first start
  // there is no place for it.
  EXPECT_EQ(l->leave_first_request({{"frames", 10}}), std::nullopt);
  l->request("ping");
  const std::string stop_file = records("start").at(0)["env"]["TARNWICK_STOP_FILE"];
  const std::optional<std::string> note = l->leave_first_request({{"clip", "Café"}, {"frames", 10}});
  ASSERT_TRUE(note);
  // Dropping five characters removes ".stop", so a name ending in "-<id>.stop" becomes
  // "-<id>.first_request.json".
  EXPECT_EQ(*note, stop_file.substr(0, stop_file.size() - 5) + ".first_request.json");
  EXPECT_EQ(fs::read_file(*note), R"({"clip": "Café", "frames": 10})");
  // A second note for the same host goes to the same path and replaces the first.
  EXPECT_EQ(l->leave_first_request({{"frames", 11}}), note);
  EXPECT_EQ(fs::read_file(*note), R"({"frames": 11})");
  l->close();
}

TEST_F(LinkTest, NativeHostIsStartedDirectly) {
  EngineLinkConfig c = config(twk::test_support::built_program("fake_engine_host"));
  c.python_exe = std::nullopt;
  // Without an interpreter there is no script argument to carry the scenario's path, so it is
  // passed through the environment. The "fail" reply below proves that the host read it.
  c.extra_env["FAKE_HOST_SCENARIO"] = scenario({{"commands", {{"fail", {{{"reply", {{"success", false}}}}}}}}}).string();
  EngineLink l(c);
  log::Capture capture;
  l.request("ping");
  EXPECT_TRUE(capture.contains(std::string("Spawning fake_engine_host[matting]: ") + twk::test_support::built_program("fake_engine_host") +
                               " --env matting"));
  EXPECT_EQ(message_of([&] { l.request("fail"); }), "unknown error");
  l.close();
  const Json start = records("start").at(0);
  EXPECT_EQ(start["argv"], Json::array({twk::test_support::built_program("fake_engine_host"), "--env", "matting"}));
  // For a host started directly, the label and the stop file take the program's own file name.
  EXPECT_THAT(start["env"]["TARNWICK_STOP_FILE"].get<std::string>(), HasSubstr("/fake_engine_host-"));
}

}  // namespace
}  // namespace twk::engine_link
