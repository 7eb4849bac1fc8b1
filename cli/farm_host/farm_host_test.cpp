// farm_host run as a real child over a real inbox folder: requests dropped the
// way the farm side drops them (written under a hidden name, then renamed in),
// answers read from the job folders, stage lines from its standard output.

#include <algorithm>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/farm/cli/farm_task.hpp"
#include "app/farm/distributed/common/task_schema.hpp"
#include "app/progress_context.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/project/project.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "cli/farm_host/farm_host.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using twk::Json;
using twk::test_support::eventually;
using twk::test_support::HostOptions;
using twk::test_support::HostProcess;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class FarmHost : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(inbox);
    stdfs::create_directories(jobs);
  }

  // A probe job's folder and task file; the request that names them.
  Json probe(const std::string& id, Json params = Json::object(), const std::string& folder = "") {
    const stdfs::path dir = jobs / (folder.empty() ? id : folder);
    stdfs::create_directories(dir);
    const stdfs::path task_file = dir / (id + ".task.json");
    write_text(task_file, twk::json::dumps(Json{{"task_id", id}, {"task_type", "probe"},
                                                 {"params", std::move(params)}}));
    return Json{{"job_id", id}, {"job_dir", dir.string()}, {"task_file", task_file.string()}};
  }

  // As the farm side drops a request: whole, under its pending name at once.
  void drop_text(const std::string& name, const std::string& text) {
    const stdfs::path part = inbox / ("." + name + ".part");
    write_text(part, text);
    stdfs::rename(part, inbox / name);
  }
  void drop(const std::string& id, const Json& request) { drop_text(id + ".json", twk::json::dumps(request)); }

  std::unique_ptr<HostProcess> start(std::vector<std::string> args, HostOptions options = {}) {
    args.insert(args.begin(), {twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--poll", "0.05"});
    return std::make_unique<HostProcess>(args, options);
  }

  // The exit status once the worker has ended by itself; -999 when it has not.
  static int exit_status(HostProcess& farm, std::chrono::milliseconds patience = 15s) {
    return farm.child().wait_for(patience).value_or(-999);
  }

  static std::vector<std::string> stage_lines(HostProcess& farm) {
    std::vector<std::string> lines;
    while (auto line = farm.read_line(2s)) lines.push_back(*line);
    return lines;
  }

  static int times_logged(const HostProcess& farm, const std::string& text) {
    const auto lines = farm.stderr_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  static bool logged(const HostProcess& farm, const std::string& text) { return times_logged(farm, text) > 0; }

  static std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> inbox_names() const { return names_in(inbox); }

  std::string done(const std::string& id) const { return read_text(jobs / id / "server.done"); }
  Json result(const std::string& id) const {
    return twk::json::parse(read_text(jobs / id / "task.result.json"));
  }

  twk::fs::TempDir root{"farm-host-test-"};
  stdfs::path inbox = root.path() / "inbox";
  stdfs::path jobs = root.path() / "jobs";
};

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST_F(FarmHost, FourWorkersRunTwoHundredRequestsEachOnceThenEndIdle) {
  for (int i = 0; i < 100; ++i) drop("early" + std::to_string(i), probe("early" + std::to_string(i)));
  auto farm = start({"--gpus", "4", "--idle-timeout", "2"});
  // Each worker names its own thread once it runs, so the names come in any order.
  const auto all_named = [&] {
    const std::set<std::string> names = thread_names(farm->child().pid());
    for (const char* name : {"gpu0", "gpu1", "gpu2", "gpu3"}) {
      if (names.count(name) != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_named)) << "the four gpu worker threads";
  for (int i = 0; i < 100; ++i) {
    drop("late" + std::to_string(i), probe("late" + std::to_string(i)));
    if (i % 10 == 0) std::this_thread::sleep_for(20ms);
  }

  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(stage_lines(*farm), (std::vector<std::string>{
                                    "STAGE: session started (idle timeout 2s, 4 gpu worker)",
                                    "STAGE: session idle 2s - exiting"}));
  for (const char* prefix : {"early", "late"}) {
    for (int i = 0; i < 100; ++i) {
      const std::string id = prefix + std::to_string(i);
      EXPECT_EQ(read_text(jobs / id / "runs.log"), id + "\n") << id;
      EXPECT_EQ(result(id)["success"], true) << id;
      EXPECT_EQ(done(id), "0") << id;
    }
  }
  EXPECT_TRUE(inbox_names().empty());
  const std::regex line_form(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO cli\.farm_host: farm_server up, watching .* - 4 GPU worker\(s\)$)");
  const auto lines = farm->stderr_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return std::regex_match(line, line_form); }));
}

TEST_F(FarmHost, ClaimsTheOldestFirstAndLeavesTheTwinOfAForeignClaimWaiting) {
  drop_text("b.json", twk::json::dumps(probe("b", {}, "shared")));
  drop_text("a.json", twk::json::dumps(probe("a", {}, "shared")));
  // b.json is the older one, whatever the names say.
  const auto now = stdfs::file_time_type::clock::now();
  stdfs::last_write_time(inbox / "b.json", now - 10s);
  stdfs::last_write_time(inbox / "a.json", now - 5s);
  auto farm = start({"--gpus", "1", "--idle-timeout", "30"});
  ASSERT_TRUE(eventually([&] { return read_text(jobs / "shared" / "runs.log") == "b\na\n"; }))
      << read_text(jobs / "shared" / "runs.log");

  // Another node's claim of the same name: the pending twin must stay pending.
  write_text(inbox / "c.json.claimed", "foreign");
  drop("c", probe("c"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_text(inbox / "c.json.claimed"), "foreign");
  EXPECT_TRUE(stdfs::exists(inbox / "c.json"));
  EXPECT_FALSE(stdfs::exists(jobs / "c" / "runs.log"));
  EXPECT_TRUE(logged(*farm, "processing job b on gpu=none"));
  // A twin that cannot be claimed is not pending: it says why once and keeps
  // no session alive.
  write_text(inbox / ".stop", "");
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(times_logged(*farm, "WARNING cli.farm_host: request " + (inbox / "c.json").string() +
                                    " waits: its claim " + (inbox / "c.json.claimed").string() + " is taken"),
            1);
  EXPECT_EQ(times_logged(*farm, (inbox / "c.json").string()), 1);
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"c.json", "c.json.claimed"}));
}

TEST_F(FarmHost, BadRequestsAreSetAsideAndTheirIdsStayFree) {
  drop_text("brace.json", "{");
  drop_text("cut.json", "{\"job_id\":\"r7\"");
  drop_text("bom.json", "\xEF\xBB\xBF" + twk::json::dumps(probe("bom")));
  drop_text("latin.json", "{\"job_id\": \"caf\xE9\"}");
  Json no_id = probe("anonymous");
  no_id.erase("job_id");
  drop_text("noid.json", twk::json::dumps(no_id));
  drop_text("UPPER.JSON", twk::json::dumps(probe("upper")));

  // Requests that parse but cannot be run. Those that name a job folder are
  // answered there as failed.
  const auto without = [&](const std::string& id, const std::string& key) {
    Json request = probe(id);
    request.erase(key);
    return twk::json::dumps(request);
  };
  const auto with = [&](const std::string& id, const std::string& key, const Json& value) {
    Json request = probe(id);
    request[key] = value;
    return twk::json::dumps(request);
  };
  struct Row {
    std::string id;
    std::string text;
    std::string reason;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"null", "null", "the request is a JSON null, not an object", false},
      {"array", "[1, 2]", "the request is a JSON array, not an object", false},
      {"number", "7", "the request is a JSON number, not an object", false},
      {"text", "\"job\"", "the request is a JSON string, not an object", false},
      {"nodir", without("nodir", "job_dir"), "KeyError: 'job_dir'", false},
      {"dirnum", with("dirnum", "job_dir", 5), "ValueError: job_dir must be a non-empty text, not int", false},
      {"dirempty", with("dirempty", "job_dir", ""), "ValueError: job_dir must be a non-empty text, not an empty text",
       false},
      {"notask", without("notask", "task_file"), "KeyError: 'task_file'", true},
      {"tasknum", with("tasknum", "task_file", true), "ValueError: task_file must be a non-empty text, not bool",
       true},
  };
  for (const Row& row : rows) drop_text(row.id + ".json", row.text);

  auto farm = start({"--idle-timeout", "1"});
  const stdfs::path failed = inbox / "failed";
  const auto all_set_aside = [&] {
    return std::all_of(rows.begin(), rows.end(),
                       [&](const Row& row) { return stdfs::exists(failed / (row.id + ".json")); });
  };
  EXPECT_TRUE(eventually(all_set_aside));
  // Sent again as requests that can run, under the same ids, they do.
  for (const Row& row : rows) drop(row.id, probe(row.id, {}, row.id + "-again"));
  EXPECT_EQ(exit_status(*farm), 0);

  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"failed"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const stdfs::path claim = inbox / (row.id + ".json.claimed");
    EXPECT_TRUE(logged(*farm, "ERROR cli.farm_host: request " + claim.string() + " set aside as " +
                                  (failed / (row.id + ".json")).string() + ": " + row.reason));
    EXPECT_EQ(times_logged(*farm, (inbox / (row.id + ".json")).string()), 1);
    EXPECT_EQ(read_text(failed / (row.id + ".json")), row.text);
    if (row.answered) {
      EXPECT_EQ(done(row.id), "1");
      EXPECT_EQ(result(row.id), (Json{{"task_id", row.id}, {"success", false}, {"error", row.reason}}));
      EXPECT_FALSE(stdfs::exists(jobs / row.id / "runs.log"));
    }
    EXPECT_EQ(read_text(jobs / (row.id + "-again") / "server.done"), "0");
  }
  EXPECT_EQ(names_in(failed).size(), rows.size() + 4);
  // Text that is no JSON document stays, set aside as it came.
  for (const std::string name : {"brace", "cut", "bom", "latin"}) {
    EXPECT_TRUE(logged(*farm, "ERROR cli.farm_host: request " + (inbox / name).string() + ".json.claimed set aside as " +
                                  (failed / (name + ".json")).string() + ": the request is no JSON document: "))
        << name;
    EXPECT_TRUE(stdfs::is_regular_file(failed / (name + ".json"))) << name;
  }
  EXPECT_EQ(read_text(failed / "cut.json"), "{\"job_id\":\"r7\"");
  EXPECT_FALSE(stdfs::exists(jobs / "bom" / "runs.log"));
  EXPECT_FALSE(logged(*farm, "process crashed"));
  EXPECT_EQ(done("anonymous"), "0");
  EXPECT_EQ(done("upper"), "0");
  EXPECT_TRUE(logged(*farm, "processing job None on gpu=none"));
}

// What an unlucky or hostile farm side may leave under a request's name, among
// valid requests: each valid one runs once, each bad entry is set aside with
// one log line, and none keeps the session from ending on its idle time-out
// or on its stop marker.
TEST_F(FarmHost, EntriesThatHoldNoRequestAreSetAsideAndTheSessionStillEnds) {
  struct Ending {
    std::string name;
    std::string idle_timeout;
    bool by_marker;
  };
  for (const Ending& ending : {Ending{"idle", "1", false}, Ending{"stop", "60", true}}) {
    SCOPED_TRACE(ending.name);
    stdfs::remove_all(inbox);
    stdfs::create_directories(inbox);
    ASSERT_EQ(::mkfifo((inbox / "fifo.json").c_str(), 0600), 0);
    stdfs::create_symlink(root.path() / "gone.json", inbox / "dangling.json");
    stdfs::create_symlink("/dev/zero", inbox / "zero.json");
    write_text(inbox / "huge.json", "");
    stdfs::resize_file(inbox / "huge.json", twk::farm_host::detail::REQUEST_LIMIT + 1);
    drop_text("reused.json", "null");
    std::vector<std::string> valid;
    for (int i = 0; i < 3; ++i) {
      valid.push_back(ending.name + "-valid" + std::to_string(i));
      drop(valid.back(), probe(valid.back()));
    }

    auto farm = start({"--idle-timeout", ending.idle_timeout});
    // Once the claimed null is set aside its id is free again.
    EXPECT_TRUE(eventually([&] { return stdfs::exists(inbox / "failed" / "reused.json"); }));
    valid.push_back(ending.name + "-reused");
    drop_text("reused.json", twk::json::dumps(probe(valid.back())));
    const bool worked = eventually([&] {
      return std::all_of(valid.begin(), valid.end(),
                         [&](const std::string& id) { return stdfs::exists(jobs / id / "server.done"); });
    });
    EXPECT_TRUE(worked);
    const auto last_done = std::chrono::steady_clock::now();
    if (ending.by_marker) write_text(inbox / ".stop", "");
    EXPECT_EQ(exit_status(*farm), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - last_done, ending.by_marker ? 1s : 2s);

    EXPECT_EQ(inbox_names(), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(names_in(inbox / "failed"),
              (std::vector<std::string>{"dangling.json", "fifo.json", "huge.json", "reused.json", "zero.json"}));
    for (const char* name : {"dangling.json", "fifo.json", "huge.json", "reused.json", "zero.json"}) {
      EXPECT_EQ(times_logged(*farm, (inbox / name).string()), 1) << name;
    }
    EXPECT_TRUE(logged(*farm, (inbox / "fifo.json").string() + ".claimed set aside as " +
                                  (inbox / "failed" / "fifo.json").string() + ": ValueError: Cannot read '" +
                                  (inbox / "fifo.json.claimed").string() + "': not a regular file"));
    EXPECT_TRUE(logged(*farm, (inbox / "huge.json").string() + ".claimed set aside as " +
                                  (inbox / "failed" / "huge.json").string() + ": ValueError: Cannot read '" +
                                  (inbox / "huge.json.claimed").string() + "': larger than 4194304 bytes"));
    for (const std::string& id : valid) {
      EXPECT_EQ(read_text(jobs / id / "runs.log"), id + "\n") << id;
      EXPECT_EQ(done(id), "0") << id;
    }
  }
}

// A task or worker configuration file that is no regular file, or larger than
// its limit, fails its job naming the file; the worker goes on.
TEST_F(FarmHost, ATaskOrConfigFileThatCannotBeReadWholeFailsItsJob) {
  const auto replace = [](const stdfs::path& file, const std::function<void(const stdfs::path&)>& make) {
    stdfs::remove(file);
    make(file);
    return file;
  };
  const auto fifo = [](const stdfs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
  const auto zero = [](const stdfs::path& file) { stdfs::create_symlink("/dev/zero", file); };
  const auto huge = [](const stdfs::path& file) {
    write_text(file, R"({"task_id": "x", "task_type": "probe"})");
    stdfs::resize_file(file, twk::app::distributed::common::task_schema::TASK_FILE_LIMIT + 1);
  };
  struct Row {
    std::string id;
    std::function<void(const stdfs::path&)> make;
    bool config;  // the configuration file is spoilt, not the task file
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {"task-pipe", fifo, false, "not a regular file"},
      {"task-zero", zero, false, "not a regular file"},
      {"task-huge", huge, false, "larger than 67108864 bytes"},
      {"config-pipe", fifo, true, "not a regular file"},
  };
  std::vector<stdfs::path> spoilt;
  for (const Row& row : rows) {
    Json request = probe(row.id);
    if (row.config) {
      request["config_file"] = (jobs / row.id / "worker.json").string();
      spoilt.push_back(replace(request["config_file"].get<std::string>(), row.make));
    } else {
      spoilt.push_back(replace(request["task_file"].get<std::string>(), row.make));
    }
    drop(row.id, request);
  }
  drop("after", probe("after"));
  auto farm = start({"--idle-timeout", "0.5"});
  EXPECT_EQ(exit_status(*farm), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(done(rows[i].id), "1");
    EXPECT_EQ(result(rows[i].id)["error"],
              "ValueError: Cannot read " + twk::text::repr(spoilt[i].string()) + ": " + rows[i].refusal);
  }
  EXPECT_EQ(done("after"), "0");
}

TEST_F(FarmHost, OrphansComeBackWithReclaimAndAStaleStopMarkerIsIgnored) {
  write_text(inbox / "lost.json.claimed", twk::json::dumps(probe("lost")));
  write_text(inbox / "twin.json.claimed", twk::json::dumps(probe("twin-orphan")));
  drop("twin", probe("twin"));
  write_text(inbox / ".stop", "");
  auto farm = start({"--reclaim-orphans", "--idle-timeout", "0.5"});
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(stage_lines(*farm).back(), "STAGE: session idle 0s - exiting");
  EXPECT_EQ(done("lost"), "0");
  EXPECT_EQ(done("twin"), "0");
  EXPECT_FALSE(stdfs::exists(jobs / "twin-orphan" / "runs.log"));
  EXPECT_TRUE(inbox_names().empty());
}

// With or without reclaim, what the dropped job's progress writer left beside
// its task file goes; the job's other files stay.
TEST_F(FarmHost, OrphansAreDeletedWithoutReclaim) {
  write_text(inbox / "lost.json.claimed", twk::json::dumps(probe("lost")));
  write_text(inbox / "notes.txt.claimed", "whatever precedes the suffix");
  write_text(jobs / "lost" / "task.progress.tmp-0badc0de.json", "{\"progress\"");
  write_text(jobs / "lost" / "notes.tmp-0badc0de.json", "the farm side's own");
  auto farm = start({"--idle-timeout", "0.3"});
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_FALSE(stdfs::exists(jobs / "lost" / "runs.log"));
  EXPECT_TRUE(inbox_names().empty());
  EXPECT_FALSE(stdfs::exists(jobs / "lost" / "task.progress.tmp-0badc0de.json"));
  EXPECT_TRUE(stdfs::exists(jobs / "lost" / "notes.tmp-0badc0de.json"));
  EXPECT_TRUE(logged(*farm, "removed " + (jobs / "lost" / "task.progress.tmp-0badc0de.json").string() +
                                " left by a dropped job"));
}

// A second session started on a busy inbox: the first one's claims are live,
// so neither its reclaim nor its deletion of orphans may touch them.
TEST_F(FarmHost, ASecondSessionLeavesTheLiveClaimsOfTheFirstAlone) {
  for (const bool reclaim : {true, false}) {
    const std::string prefix = reclaim ? "reclaim-" : "plain-";
    SCOPED_TRACE(prefix);
    const std::string slow = prefix + "slow";
    // Long enough to outlast the second worker's start on a loaded machine.
    drop(slow, probe(slow, {{"seconds", 10.0}}));
    stdfs::last_write_time(inbox / (slow + ".json"), stdfs::file_time_type::clock::now() - 10s);
    std::vector<std::string> ids = {slow};
    for (int i = 0; i < 16; ++i) {
      ids.push_back(prefix + std::to_string(i));
      drop(ids.back(), probe(ids.back(), {{"seconds", 0.2}}));
    }
    auto first = start({"--gpus", "2", "--idle-timeout", "1"});
    ASSERT_TRUE(eventually([&] { return stdfs::exists(jobs / slow / "runs.log"); }));
    std::vector<std::string> args = {"--gpus", "2", "--idle-timeout", "1"};
    if (reclaim) args.push_back("--reclaim-orphans");
    auto second = start(args);
    ASSERT_TRUE(eventually([&] { return logged(*second, "farm_server up"); }));
    EXPECT_TRUE(stdfs::exists(inbox / (slow + ".json.claimed")));
    EXPECT_EQ(exit_status(*first), 0);
    EXPECT_EQ(exit_status(*second), 0);
    for (const std::string& id : ids) {
      EXPECT_EQ(read_text(jobs / id / "runs.log"), id + "\n") << id;
      EXPECT_EQ(done(id), "0") << id;
    }
    EXPECT_TRUE(inbox_names().empty());
  }
}

// A worker killed mid-task leaves its claim, its owner's record and perhaps a
// staging copy of the progress file; the next session takes the claim up again
// and nothing of the killed run is left once the task has run.
TEST_F(FarmHost, AKilledRunsTaskRunsAgainAndLeavesNothingBehind) {
  drop("killed", probe("killed", {{"seconds", 30.0}}));
  auto killed = start({"--idle-timeout", "60"});
  // Killed once its run is on record: the log is made before its line is in it.
  const stdfs::path runs = jobs / "killed" / "runs.log";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(runs) && read_text(runs) == "killed\n"; }));
  ::kill(killed->child().pid(), SIGKILL);
  killed->child().wait();
  EXPECT_EQ(inbox_names().size(), 2u);  // the claim and its owner's record
  write_text(jobs / "killed" / "task.progress.tmp-0badc0de.json", R"({"current": 0, "tot)");
  probe("killed");  // the task again, quick this time

  auto rerun = start({"--reclaim-orphans", "--idle-timeout", "0.3"});
  EXPECT_EQ(exit_status(*rerun), 0);
  EXPECT_EQ(read_text(runs), "killed\nkilled\n");
  EXPECT_EQ(done("killed"), "0");
  EXPECT_EQ(names_in(jobs / "killed"), (std::vector<std::string>{"killed.task.json", "runs.log", "server.done",
                                                                 "task.progress.json", "task.result.json"}));
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(FarmHost, AStopMarkerEndsTheSessionOnceTheRunningWorkIsDone) {
  drop("one", probe("one", {{"seconds", 0.5}}));
  drop("two", probe("two", {{"seconds", 0.5}}));
  auto farm = start({"--idle-timeout", "30"});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(jobs / "one" / "runs.log"); }));
  write_text(inbox / ".stop", "");
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(stage_lines(*farm), (std::vector<std::string>{
                                    "STAGE: session started (idle timeout 30s, 1 gpu worker)",
                                    "STAGE: session stop requested - exiting"}));
  EXPECT_EQ(done("one"), "0");
  EXPECT_EQ(done("two"), "0");
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(FarmHost, ALongTaskKeepsTheSessionPastItsIdleTimeOut) {
  drop("long", probe("long", {{"seconds", 1.0}}));
  const auto started = std::chrono::steady_clock::now();
  auto farm = start({"--idle-timeout", "0.3"});
  EXPECT_EQ(exit_status(*farm), 0);
  // The finish counts as activity: the idle time starts again from it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1300ms);
  EXPECT_EQ(done("long"), "0");
}

TEST_F(FarmHost, TheRequestsConfigWinsOverTheWorkersAndABadOneIsACrash) {
  const stdfs::path worker_config = root.path() / "worker.json";
  write_text(worker_config, "{}");
  const stdfs::path broken = root.path() / "broken.json";
  write_text(broken, "not json");
  drop("plain", probe("plain"));
  Json own = probe("own");
  own["config_file"] = broken.string();
  drop("own", own);
  // A claim path that the request brings along is never what gets deleted.
  const stdfs::path victim = root.path() / "victim.txt";
  write_text(victim, "keep me");
  Json forged = probe("forged");
  forged["_claimed_path"] = victim.string();
  drop("forged", forged);

  auto farm = start({"--idle-timeout", "0.3", "--config", worker_config.string()});
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_TRUE(logged(*farm, "job plain: task loaded (type=probe id=plain, config=" +
                                worker_config.string() + ")"));
  EXPECT_EQ(done("plain"), "0");
  EXPECT_EQ(done("own"), "1");
  EXPECT_TRUE(read_text(jobs / "own" / "task.result.json")
                  .starts_with(R"({"task_id": "own", "success": false, "error": "ValueError: worker config ')"));
  EXPECT_EQ(done("forged"), "0");
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_TRUE(inbox_names().empty());
}

// Both workers wait inside their first claim long past the idle time-out; a
// request that comes meanwhile must be claimed and run before the session ends.
TEST_F(FarmHost, ASessionNeverEndsWhileAWorkerIsClaiming) {
  auto farm = start({"--gpus", "2", "--idle-timeout", "0.2"},
                    {.env = {{std::string(twk::farm_host::detail::CLAIM_DELAY_ENV), "1.5"}}});
  std::this_thread::sleep_for(600ms);
  drop("slow", probe("slow"));
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(done("slow"), "0");
  EXPECT_EQ(read_text(jobs / "slow" / "runs.log"), "slow\n");
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(FarmHost, DoneMarkersAndTheCrashResult) {
  drop("ok", probe("ok"));
  drop("stopped", probe("stopped", {{"outcome", "cancelled"}}));
  drop("failed", probe("failed", {{"outcome", "failure"}}));
  // A probe's wait ends once its cancel file is there, as a pipeline job does.
  drop("filed", probe("filed", {{"seconds", 30.0}}));
  write_text(jobs / "filed" / "task.cancel", "");
  drop("crash", probe("j\xC3\xB6" "b-\xC3\xBC", {{"outcome", "raise"}, {"error", "\xC3\x9C" "ber \xE2\x9C\x93 failed"}},
                      "crash"));
  drop("badtype", [&] {
    Json req = probe("badtype");
    write_text(req["task_file"].get<std::string>(), R"({"task_id": "badtype", "task_type": "nope"})");
    return req;
  }());
  // A result that cannot be written: a folder stands where the file would go.
  drop("blocked", probe("blocked"));
  stdfs::create_directories(jobs / "blocked" / "task.result.json");
  Json missing = probe("missing");
  stdfs::remove_all(jobs / "missing" / "missing.task.json");
  missing["job_dir"] = (jobs / "gone").string();
  drop("missing", missing);

  auto farm = start({"--idle-timeout", "0.5"});
  EXPECT_EQ(exit_status(*farm), 0);
  EXPECT_EQ(done("ok"), "0");
  const Json ok = result("ok");
  EXPECT_EQ(twk::json::dumps(ok.at("task_id")) + twk::json::dumps(ok.at("success")) +
                twk::json::dumps(ok.at("cancelled")) + twk::json::dumps(ok.at("error")),
            R"("ok"truefalsenull)");
  EXPECT_TRUE(ok.at("elapsed_sec").is_number());
  EXPECT_EQ(read_text(jobs / "ok" / "task.progress.json"),
            R"({"current": 1, "total": 1, "stage": "probe"})");
  EXPECT_EQ(done("stopped"), "2");
  EXPECT_EQ(result("stopped")["cancelled"], true);
  EXPECT_EQ(done("failed"), "1");
  EXPECT_EQ(result("failed")["success"], false);
  EXPECT_EQ(done("filed"), "2");
  EXPECT_EQ(result("filed")["cancelled"], true);
  EXPECT_EQ(result("filed")["error"], "probe task cancelled");
  EXPECT_TRUE(logged(*farm, (jobs / "filed" / "task.cancel").string() + " found: stopping the task"));
  EXPECT_EQ(done("crash"), "1");
  EXPECT_EQ(read_text(jobs / "crash" / "task.result.json"),
            R"({"task_id": "j\u00f6b-\u00fc", "success": false, "error": "RuntimeError: \u00dcber \u2713 failed"})");
  EXPECT_EQ(done("badtype"), "1");
  EXPECT_EQ(result("badtype")["error"], "unknown farm task type 'nope' (pipeline or probe)");
  EXPECT_TRUE(logged(*farm, "service cache torn down (gpu=none)"));
  EXPECT_EQ(done("blocked"), "1");
  EXPECT_TRUE(logged(*farm, "ERROR cli.farm_host: failed to write result " +
                                (jobs / "blocked" / "task.result.json").string()));
  EXPECT_FALSE(stdfs::exists(jobs / "gone"));
  EXPECT_TRUE(logged(*farm, "failed to write done marker " + (jobs / "gone" / "server.done").string()));
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(FarmHost, TheGpuCountComesFromNvidiaSmi) {
  const stdfs::path tools = root.path() / "tools";
  stdfs::create_directories(tools);
  const stdfs::path tool = tools / "nvidia-smi";
  struct Case {
    std::string script;  // none: no tool on the search path
    int count;
  };
  const std::vector<Case> cases = {
      {"printf 'GPU 0: A (UUID: x)\\nGPU 1: B (UUID: y)\\n'", 2},
      {"printf '  GPU 0: A\\n\\tGPU 1: B\\nGPU 2: C\\n  MIG 1g.5gb Device 0\\n'", 3},
      {"printf 'No devices were found\\n'; exit 6", 1},
      {"printf 'GPU 0: A\\nGPU 1: B\\n'; exit 9", 2},
      {"", 1},
  };
  const std::vector<std::string> gpus_settings = {"0", "-2"};
  for (const Case& c : cases) {
    stdfs::remove(tool);
    if (!c.script.empty()) {
      write_text(tool, "#!/bin/sh\n" + c.script + "\n");
      stdfs::permissions(tool, stdfs::perms::owner_all);
    }
    // Zero or a negative count both mean: ask the tool.
    for (const std::string& gpus : gpus_settings) {
      auto farm = start({"--gpus", gpus, "--idle-timeout", "0.1"}, {.env = {{"PATH", tools.string()}}});
      EXPECT_EQ(exit_status(*farm), 0) << c.script;
      EXPECT_TRUE(logged(*farm, " - " + std::to_string(c.count) + " GPU worker(s)")) << c.script;
      EXPECT_EQ(stage_lines(*farm).front(), "STAGE: session started (idle timeout 0s, " +
                                                std::to_string(c.count) + " gpu worker)");
    }
  }
}

TEST_F(FarmHost, AHangingNvidiaSmiIsKilledAndCountsOne) {
  const stdfs::path tools = root.path() / "tools";
  stdfs::create_directories(tools);
  write_text(tools / "nvidia-smi", "#!/bin/sh\nprintf 'GPU 0: A\\nGPU 1: B\\n'\nexec /bin/sleep 60\n");
  stdfs::permissions(tools / "nvidia-smi", stdfs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  auto farm = start({"--gpus", "0", "--idle-timeout", "0.1"}, {.env = {{"PATH", tools.string()}}});
  EXPECT_EQ(exit_status(*farm, 19s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(logged(*farm, " - 1 GPU worker(s)"));
}

// A stop signal while the cards are counted ends start-up at once, as it ends
// a session that serves, rather than after the tool's 15 s.
TEST_F(FarmHost, AStopSignalWhileTheCardsAreCountedEndsStartUp) {
  const stdfs::path tools = root.path() / "tools";
  stdfs::create_directories(tools);
  const stdfs::path asked = root.path() / "asked";
  write_text(tools / "nvidia-smi", "#!/bin/sh\n: > '" + asked.string() + "'\nexec /bin/sleep 60\n");
  stdfs::permissions(tools / "nvidia-smi", stdfs::perms::owner_all);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    stdfs::remove(asked);
    auto farm = start({"--gpus", "0", "--idle-timeout", "5"}, {.env = {{"PATH", tools.string()}}});
    ASSERT_TRUE(eventually([&] { return stdfs::exists(asked); }));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(farm->child().pid(), signal), 0);
    EXPECT_EQ(exit_status(*farm, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_TRUE(logged(*farm, std::string("SIG") + sigabbrev_np(signal) + ": the session ends"));
    EXPECT_FALSE(logged(*farm, "farm_server up"));
    EXPECT_EQ(stage_lines(*farm),
              std::vector<std::string>{std::string("STAGE: session stopped by SIG") + sigabbrev_np(signal) + " - exiting"});
  }
}

TEST_F(FarmHost, OneWorkerHasNoGpuIndexAndSeveralAreNumbered) {
  auto one = start({"--gpus", "1"});
  drop("solo", probe("solo"));
  ASSERT_TRUE(eventually([&] { return stdfs::exists(jobs / "solo" / "server.done"); }));
  EXPECT_TRUE(eventually([&] { return logged(*one, "processing job solo on gpu=none"); }));
  EXPECT_EQ(thread_names(one->child().pid()).count("gpu0"), 1u);
  // Without an idle time-out the session runs until it is stopped, stop marker or not.
  write_text(inbox / ".stop", "");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(one->child().poll().has_value());
  one->stop();
  EXPECT_TRUE(stage_lines(*one).empty());

  auto three = start({"--gpus", "3"});
  ASSERT_TRUE(eventually([&] { return thread_names(three->child().pid()).count("gpu2") == 1; }));
  EXPECT_TRUE(eventually([&] { return logged(*three, " - 3 GPU worker(s)"); }));
}

TEST_F(FarmHost, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--poll", "0"}, "--poll"},
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--poll", "-1"}, "--poll"},
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "two"}, "--gpus"},
      // Each worker is a thread with engines of its own: no machine runs more than 64.
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "100000"},
       "argument --gpus: must be a whole number of at most 64 (0 or less: one worker per GPU nvidia-smi lists), "
       "not '100000'"},
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "65"}, "not '65'"},
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "99999999999"},
       "not '99999999999'"},
      {{twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--frobnicate"}, "frobnicate"},
      {{twk::test_support::built_program("farm_host")}, "--inbox"},
  };
  for (const Case& c : cases) {
    HostProcess farm(c.args);
    EXPECT_EQ(exit_status(farm), 2) << c.error;
    farm.stop();
    const auto lines = farm.stderr_lines();
    ASSERT_EQ(lines.size(), 2u) << c.error;
    EXPECT_EQ(lines[0], "Usage: farm_host [OPTIONS]");
    EXPECT_TRUE(lines[1].starts_with("farm_host: error: ")) << lines[1];
    EXPECT_NE(lines[1].find(c.error), std::string::npos) << lines[1];
    EXPECT_FALSE(farm.read_line(1s).has_value());
  }
  HostProcess help({twk::test_support::built_program("farm_host"), "--help"});
  EXPECT_EQ(exit_status(help), 0);
  EXPECT_EQ(help.read_line(), "Tarnwick persistent pod job server");
}

// ---- Pipeline tasks: the job dispatch on the worker's pipeline service

// A project whose clip is `frames` 96x64 plates of a bright disc over a dark
// plate, with the disc's masks in `masks` (clip-relative; empty: none).
class FarmPipeline : public FarmHost {
 protected:
  static cv::Point centre(int i) { return {30 + 4 * i, 32}; }

  stdfs::path project(const std::string& name, int frames, const std::string& masks) {
    const stdfs::path dir = root.path() / "projects" / name;
    stdfs::create_directories(dir);
    twk::project::write_project_json(dir, {{"version", 2}, {"display_name", name}, {"clip", Json::object()}});
    const stdfs::path plate = dir / "source" / "plate_1" / "frames";
    const stdfs::path track = dir / masks;
    stdfs::create_directories(plate);
    if (!masks.empty()) stdfs::create_directories(track);
    for (int i = 0; i < frames; ++i) {
      cv::Mat picture(64, 96, CV_8UC3, cv::Scalar(20, 20, 20));
      cv::circle(picture, centre(i), 14, cv::Scalar(230, 230, 230), cv::FILLED);
      cv::imwrite((plate / fmt::format("plate_{}.png", 1001 + i)).string(), picture);
      if (masks.empty()) continue;
      cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
      cv::circle(mask, centre(i), 14, cv::Scalar(255), cv::FILLED);
      cv::imwrite((track / fmt::format("mask_{}.png", 1001 + i)).string(), mask);
    }
    return dir;
  }

  static Json one_layer_session() {
    twk::seg_session::SegSession session;
    session.layers.emplace_back(1, "disc", "#ff0000");
    return session.to_dict();
  }

  // A pipeline job's folder and task file (`change` edits the task document);
  // the request that names them.
  Json pipeline(const std::string& id, const std::string& job_type, const stdfs::path& project_dir,
                Json params = Json::object(), const std::function<void(Json&)>& change = {}) {
    const stdfs::path dir = jobs / id;
    stdfs::create_directories(dir);
    Json task = {{"task_id", id}, {"task_type", "pipeline"}, {"job_type", job_type},
                 {"project_dir", project_dir.string()}, {"session", nullptr}, {"params", std::move(params)}};
    if (change) change(task);
    const stdfs::path task_file = dir / "task.json";
    write_text(task_file, twk::json::dumps(task));
    return Json{{"job_id", id}, {"job_dir", dir.string()}, {"task_file", task_file.string()}};
  }

  // The hosts' temporary, run-time and log folders inside the test's own.
  HostOptions session_env() const {
    const stdfs::path tmp = root.path() / "tmp";
    stdfs::create_directories(tmp);
    return {.env = {{"TMPDIR", tmp.string()},
                    {"XDG_RUNTIME_DIR", root.path().string()},
                    {"TARNWICK_LOGS_DIR", (root.path() / "logs").string()}}};
  }

  std::unique_ptr<HostProcess> start_session() { return start({"--idle-timeout", "0.5"}, session_env()); }

  // Drops the request and waits for its done marker.
  std::string run(HostProcess& farm, const std::string& id, const Json& request) {
    drop(id, request);
    const bool ended = eventually([&] { return stdfs::exists(jobs / id / "server.done"); }, 60s);
    EXPECT_TRUE(ended) << id << ": " << twk::text::join(farm.stderr_lines(), "\n");
    return ended ? done(id) : "";
  }
};

TEST_F(FarmPipeline, EachWayAJobEndsHasItsResultAndDoneMarker) {
  // The whole-clip matte reads the flat masks, a retrack replaces a layer's.
  const stdfs::path discs = project("discs", 3, "alpha/Hard");
  const stdfs::path stopped_discs = project("stopped", 3, "alpha/Hard");
  const stdfs::path retrack = project("retrack", 2, "alpha/Hard/layer_1");
  // A master frame that is no PNG: tracking refuses the clip after its snapshot.
  write_text(retrack / "source" / "plate_1" / "frames" / "plate_1003.jpg", "not a png");
  const std::string earlier_mask = read_text(retrack / "alpha" / "Hard" / "layer_1" / "mask_1001.png");
  const auto with_session = [](Json& task) { task["session"] = one_layer_session(); };

  drop("well", pipeline("well", "MEMATTE_ALPHA", discs));
  drop("stop", pipeline("stop", "MEMATTE_ALPHA", stopped_discs));
  write_text(jobs / "stop" / "task.cancel", "");
  drop("refused", pipeline("refused", "EDGE_LIGHT_ALPHA", discs));
  drop("unrouted", pipeline("unrouted", "SAM3_KEYFRAME", discs));
  drop("overtaken", pipeline("overtaken", "MEMATTE_ALPHA", discs, {{"superseded", true}}, with_session));
  drop("rolled", pipeline("rolled", "SAM3_TRACK", retrack, {{"track_mode", "retrack"}}, with_session));
  drop("render", pipeline("render", "MEMATTE_ALPHA", discs, {}, [](Json& task) { task["task_type"] = "render"; }));

  auto farm = start_session();
  ASSERT_EQ(exit_status(*farm, 30s), 0);

  struct Row {
    std::string id;
    std::string done;
    bool success;
    bool cancelled;
    std::string error;  // the start of the result's error; empty: null
    bool superseded;
    bool rolled_back;
  };
  const std::vector<Row> rows = {
      {"well", "0", true, false, "", false, false},
      {"stop", "2", false, true, "Job cancelled for 'stopped'", false, false},
      {"refused", "1", false, false, "Edge Light runs per layer. This job carries no segmentation session", false, false},
      {"unrouted", "1", false, false, "NotImplementedError: run_pipeline_job: job_type 'sam3_keyframe' not yet wired",
       false, false},
      {"overtaken", "0", true, false, "", true, false},
      {"rolled", "1", false, false, "RuntimeError: Clip 'retrack' violates the model-frame contract", false, true},
      {"render", "1", false, false, "unknown farm task type 'render' (pipeline or probe)", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(done(row.id), row.done);
    const Json r = result(row.id);
    EXPECT_EQ(r["task_id"], row.id);
    EXPECT_EQ(r["success"], row.success);
    EXPECT_EQ(r["cancelled"], row.cancelled);
    if (row.error.empty()) {
      EXPECT_TRUE(r["error"].is_null()) << r["error"];
    } else {
      EXPECT_TRUE(r["error"].get<std::string>().starts_with(row.error)) << r["error"];
    }
    EXPECT_EQ(r["_edit_superseded"], row.superseded);
    EXPECT_EQ(r["_track_rolled_back"], row.rolled_back);
  }
  EXPECT_TRUE(inbox_names().empty());

  // The job that ended well matted every frame, and its progress says so.
  const stdfs::path alpha_dir = discs / twk::clip_layout::alpha_subdir("mematte");
  std::vector<stdfs::path> alphas;
  for (const auto& entry : stdfs::directory_iterator(alpha_dir)) {
    if (entry.path().extension() == ".png") alphas.push_back(entry.path());
  }
  std::sort(alphas.begin(), alphas.end());
  ASSERT_EQ(alphas.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const cv::Mat alpha = cv::imread(alphas[i].string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(alpha.empty()) << i;
    const double full = alpha.depth() == CV_16U ? 65535.0 : 255.0;
    cv::Mat inside = cv::Mat::zeros(alpha.size(), CV_8UC1);
    cv::circle(inside, centre(i), 8, cv::Scalar(255), cv::FILLED);
    EXPECT_GT(cv::mean(alpha, inside)[0] / full, 0.7) << i;
    EXPECT_LT(cv::mean(alpha(cv::Rect(0, 0, 8, 8)))[0] / full, 0.1) << i;
  }
  const Json progress = twk::json::parse(read_text(jobs / "well" / "task.progress.json"));
  EXPECT_EQ(progress["current"], 100);
  EXPECT_EQ(progress["total"], 100);
  // Tasks with a session hand back the worker's document; those without, none.
  EXPECT_EQ(result("overtaken")["session"]["layers"][0]["object_id"], 1);
  EXPECT_TRUE(result("overtaken")["track_runtime"].contains("resume_checkpoints"));
  EXPECT_TRUE(result("well")["session"].is_null());
  EXPECT_TRUE(result("well")["track_runtime"].is_null());
  // The rolled-back retrack left the earlier masks as they were.
  EXPECT_EQ(read_text(retrack / "alpha" / "Hard" / "layer_1" / "mask_1001.png"), earlier_mask);
}

// A white square that slides out past the right edge of a textured 192x128
// plate, 16 px a frame: wholly in view on frames 1001-1008, wholly out from 1011.
TEST_F(FarmPipeline, ATrackThatLosesItsObjectHandsBackTheLayersLostFrames) {
  constexpr int FRAMES = 16;
  const auto square = [](int i) { return cv::Rect(40 + 16 * i, 48, 32, 32); };
  const stdfs::path shot = project("leaving", FRAMES, "");
  cv::Mat texture(128, 192, CV_8UC3);
  cv::RNG(11).fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
  cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
  for (int i = 0; i < FRAMES; ++i) {
    cv::Mat picture = texture.clone();
    picture(square(i) & cv::Rect(0, 0, 192, 128)).setTo(cv::Scalar::all(255));
    cv::imwrite((shot / "source" / "plate_1" / "frames" / fmt::format("plate_{}.png", 1001 + i)).string(), picture);
  }
  const stdfs::path weights = root.path() / "sam3";
  stdfs::create_directories(weights);
  ASSERT_EQ(std::system((twk::test_support::built_program("sam3_make_checkpoint") + " " +
                         (weights / "sam3.1.safetensors").string() + " > /dev/null")
                            .c_str()),
            0);
  const stdfs::path config = root.path() / "worker.json";
  write_text(config, twk::json::dumps(Json{{"sam3_host", twk::test_support::built_program("sam3_host")},
                                           {"sam3_checkpoint_dir", weights.string()}}));

  twk::seg_session::SegSession session;
  const long long layer = session.create_layer("Square").object_id;
  const std::shared_ptr<twk::seg_session::Keyframe> key = session.get_or_create_keyframe_for_layer(layer, 0);
  key->prompt.points = {{(square(0).x + 16) / 192.0, (square(0).y + 16) / 128.0}};
  key->prompt.labels = {1};
  Json request = pipeline("track", "SAM3_TRACK", shot, Json::object(),
                          [&](Json& task) { task["session"] = session.to_dict(); });
  request["config_file"] = config.string();
  drop("track", request);
  auto farm = start_session();
  ASSERT_EQ(exit_status(*farm, 60s), 0);

  EXPECT_EQ(done("track"), "0");
  const Json r = result("track");
  EXPECT_EQ(r["success"], true) << r["error"];
  const Json& lost_frames = r["track_runtime"]["track_lost_frames"];
  ASSERT_EQ(lost_frames.size(), 1u) << r["track_runtime"];
  std::set<long long> lost;
  for (const Json& frame : lost_frames[std::to_string(layer)]) lost.insert(frame.get<long long>());
  // Lost two frames after it has left at the latest, never while wholly in view.
  for (long long f = 1013; f < 1001 + FRAMES; ++f) EXPECT_EQ(lost.count(f), 1u) << f;
  for (long long f = 1001; f <= 1008; ++f) EXPECT_EQ(lost.count(f), 0u) << f;
  // The layer has a mask on every frame it kept, and none where it was lost.
  const stdfs::path masks = twk::clip_layout::ClipLayout(shot).sam_layer_dir(layer);
  for (long long f = 1001; f < 1001 + FRAMES; ++f) {
    EXPECT_EQ(stdfs::exists(masks / twk::app::names::name("layer", layer, {.frame = f})), lost.count(f) == 0) << f;
  }
}

TEST_F(FarmPipeline, ATaskFileOrConfigurationThatDoesNotReadFailsNamingTheFileAndTheKey) {
  const stdfs::path discs = project("discs", 1, "");
  struct Row {
    std::string id;
    std::function<void(Json&)> task;  // edits the task document
    std::string config;               // the request's configuration file's text; empty: none
    std::string key;                  // what the error names besides the file
  };
  const std::vector<Row> rows = {
      {"no-type", [](Json& t) { t.erase("job_type"); }, "", "needs a text \"job_type\""},
      {"bad-type", [](Json& t) { t["job_type"] = "MEMATTE"; }, "", "\"job_type\" 'MEMATTE' names no job type"},
      {"value-type", [](Json& t) { t["job_type"] = "mematte_alpha"; }, "", "\"job_type\" 'mematte_alpha'"},
      {"no-project", [](Json& t) { t.erase("project_dir"); }, "", "needs a text \"project_dir\""},
      {"params", [](Json& t) { t["params"] = Json::array(); }, "", "\"params\" must be an object"},
      {"session-file", [](Json& t) { t["session"] = "gone.json"; }, "", "\"session\" file '"},
      {"session-old", [](Json& t) { t["session"] = {{"version", 3}}; }, "",
       "\"session\" is no session document: ValueError: Session format v3"},
      {"session-kind", [](Json& t) { t["session"] = 7; }, "", "\"session\" must be a session document"},
      {"config-value", {}, R"({"void_host": 5})", "\"void_host\" must be a path text"},
      {"config-key", {}, R"({"sam3_hots": "/x"})", "unknown key \"sam3_hots\""},
      {"config-kind", {}, "[1]", "must hold a JSON object"},
  };
  for (const Row& row : rows) {
    Json request = pipeline(row.id, "MEMATTE_ALPHA", discs, {}, row.task);
    if (!row.config.empty()) {
      const stdfs::path config = jobs / row.id / "worker.json";
      write_text(config, row.config);
      request["config_file"] = config.string();
    }
    drop(row.id, request);
  }
  auto farm = start_session();
  ASSERT_EQ(exit_status(*farm), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(done(row.id), "1");
    const Json r = result(row.id);
    EXPECT_EQ(r["success"], false);
    const std::string error = r["error"].get<std::string>();
    const stdfs::path file = jobs / row.id / (row.config.empty() ? "task.json" : "worker.json");
    EXPECT_TRUE(error.starts_with("ValueError: ")) << error;
    EXPECT_NE(error.find("'" + file.string() + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(row.key), std::string::npos) << error;
  }
  EXPECT_TRUE(inbox_names().empty());
}

// ---- Stop signals: SIGTERM and SIGINT end a session as its stop marker does,
// but at once, the running job cancelled

// The processes of group `pgid` still running (zombies left out): a host and
// whatever it started.
std::vector<pid_t> running_in_group(pid_t pgid) {
  std::vector<pid_t> running;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    char state = 0;
    long long parent = 0;
    long long group = 0;
    fields >> state >> parent >> group;
    if (group == pgid && state != 'Z' && state != 'X') running.push_back(std::stoi(name));
  }
  return running;
}

class FarmStop : public FarmPipeline {
 protected:
  // matte_host behind a script that records its process id (it leads its own
  // process group) and a copy of every request it reads, and says when it reads
  // the shutdown (`drop_shutdown`: then swallowed, so the host stays on). While
  // `hold` is there its answers stop at its first progress line, and `held`
  // says so: a job is mid-run for as long as the test likes.
  stdfs::path matte_host(bool drop_shutdown = false) {
    const stdfs::path program = root.path() / "matte_host";
    write_text(program, fmt::format(R"(#!/bin/bash
echo $$ >> '{pids}'
exec '{host}' "$@" < <(
  while IFS= read -r line; do
    printf '%s\n' "$line" >> '{requests}'
    if [[ $line == *'"command": "shutdown"'* ]]; then
      : > '{shutdown}'
      {drop}
    fi
    printf '%s\n' "$line"
  done) > >(
  held=0
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $held == 0 && $line == *'"type": "progress"'* && -e '{hold}' ]]; then
      held=1
      : > '{held}'
      sleep 600
    fi
  done)
)",
                                    fmt::arg("pids", pids.string()),
                                    fmt::arg("host", twk::test_support::built_program("matte_host")),
                                    fmt::arg("requests", requests.string()), fmt::arg("shutdown", shutdown.string()),
                                    fmt::arg("drop", drop_shutdown ? "continue" : ":"), fmt::arg("hold", hold.string()),
                                    fmt::arg("held", held.string())));
    stdfs::permissions(program, stdfs::perms::owner_all);
    const stdfs::path config = root.path() / "worker.json";
    write_text(config, twk::json::dumps(Json{{"matte_host", program.string()}}));
    return config;
  }

  // A matte job over a new project of three discs, with the worker configuration.
  Json matte(const std::string& id, const stdfs::path& config) {
    Json request = pipeline(id, "MEMATTE_ALPHA", project(id, 3, "alpha/Hard"));
    request["config_file"] = config.string();
    return request;
  }

  std::vector<pid_t> host_pids() const {
    std::vector<pid_t> found;
    std::istringstream lines(read_text(pids));
    for (pid_t pid = 0; lines >> pid;) found.push_back(pid);
    return found;
  }

  // Whether every host the session started has ended with all it started.
  bool hosts_gone() const {
    const std::vector<pid_t> started = host_pids();
    return !started.empty() && std::all_of(started.begin(), started.end(),
                                           [](pid_t pid) { return running_in_group(pid).empty(); });
  }

  std::string last_request() const {
    const std::string text = read_text(requests);
    return text.substr(text.rfind('\n', text.size() - 2) + 1);
  }

  stdfs::path pids = root.path() / "matte_host.pids";
  stdfs::path requests = root.path() / "matte_host.requests";
  stdfs::path shutdown = root.path() / "matte_host.shutdown";
  stdfs::path hold = root.path() / "matte_host.hold";
  stdfs::path held = root.path() / "matte_host.held";
};

// Mid-job, with or without an idle time-out: the job is answered as cancelled,
// its claim and owner's record go, a request still pending stays for the next
// session, no host is left running and the worker ends with 0. The job in hand
// is a probe after a matte job (its host alive in the worker's cache, so it
// must hear its shutdown) or a matte job held mid-run (stopped with its host).
TEST_F(FarmStop, AStopSignalCancelsTheJobInHandShutsTheHostsDownAndEndsWithZero) {
  struct Row {
    int signal;
    bool supervised;
    bool matte_in_hand;
  };
  const std::vector<Row> rows = {
      {SIGTERM, true, false},
      {SIGINT, false, false},
      {SIGTERM, false, true},
      {SIGINT, true, true},
  };
  for (const Row& row : rows) {
    const std::string name = sigabbrev_np(row.signal);
    SCOPED_TRACE(name + (row.supervised ? " supervised" : " unsupervised") + (row.matte_in_hand ? " matte" : " probe"));
    for (const stdfs::path& folder : {inbox, jobs, root.path() / "projects"}) {
      stdfs::remove_all(folder);
      stdfs::create_directories(folder);
    }
    for (const stdfs::path& file : {pids, requests, shutdown, hold, held}) stdfs::remove(file);
    const stdfs::path config = matte_host();
    auto farm = row.supervised ? start({"--idle-timeout", "60"}, session_env()) : start({}, session_env());
    ASSERT_EQ(run(*farm, "warm", matte("warm", config)), "0") << read_text(jobs / "warm" / "task.result.json");

    if (row.matte_in_hand) {
      write_text(hold, "");
      drop("in-hand", matte("in-hand", config));
      ASSERT_TRUE(eventually([&] { return stdfs::exists(held); }, 30s)) << twk::text::join(farm->stderr_lines(), "\n");
    } else {
      drop("in-hand", probe("in-hand", {{"seconds", 60.0}}));
      ASSERT_TRUE(eventually([&] { return stdfs::exists(jobs / "in-hand" / "runs.log"); }));
    }
    drop("pending", probe("pending"));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(farm->child().pid(), row.signal), 0);

    EXPECT_EQ(exit_status(*farm), 0) << twk::text::join(farm->stderr_lines(), "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    ASSERT_EQ(done("in-hand"), "2");
    const Json r = result("in-hand");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["cancelled"], true);
    // The job's claim and its owner's record went; the pending request stays.
    EXPECT_EQ(inbox_names(), (std::vector<std::string>{"pending.json"}));
    EXPECT_FALSE(stdfs::exists(jobs / "pending" / "runs.log"));
    EXPECT_TRUE(logged(*farm, "SIG" + name + ": the session ends, its running tasks cancelled"));
    std::vector<std::string> stages = stage_lines(*farm);
    if (row.supervised) {
      EXPECT_EQ(stages, (std::vector<std::string>{"STAGE: session started (idle timeout 60s, 1 gpu worker)",
                                                  "STAGE: session stopped by SIG" + name + " - exiting"}));
    } else {
      EXPECT_TRUE(stages.empty()) << twk::text::join(stages, "\n");
    }
    // A host kept from the matte job heard its shutdown; one stopped with its
    // job went with everything it started.
    if (!row.matte_in_hand) {
      EXPECT_NE(last_request().find(R"("command": "shutdown")"), std::string::npos) << last_request();
    }
    EXPECT_EQ(host_pids().size(), 1u);
    EXPECT_TRUE(eventually([&] { return hosts_gone(); }, 5s));
  }
}

// A second signal while the session is still shutting its hosts down (one that
// never ends by itself, so the worker would give it 5 s) ends the worker at
// once, by that signal. The host ends as its parent goes.
TEST_F(FarmStop, ASecondSignalEndsTheWorkerAtOnce) {
  struct Row {
    int first;
    int second;
  };
  for (const Row& row : {Row{SIGTERM, SIGTERM}, Row{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::string(sigabbrev_np(row.first)) + " then " + sigabbrev_np(row.second));
    for (const stdfs::path& folder : {inbox, jobs, root.path() / "projects"}) {
      stdfs::remove_all(folder);
      stdfs::create_directories(folder);
    }
    for (const stdfs::path& file : {pids, requests, shutdown}) stdfs::remove(file);
    const stdfs::path config = matte_host(/*drop_shutdown=*/true);
    auto farm = start({"--idle-timeout", "60"}, session_env());
    ASSERT_EQ(run(*farm, "warm", matte("warm", config)), "0") << read_text(jobs / "warm" / "task.result.json");
    drop("in-hand", probe("in-hand", {{"seconds", 60.0}}));
    ASSERT_TRUE(eventually([&] { return stdfs::exists(jobs / "in-hand" / "runs.log"); }));

    ASSERT_EQ(::kill(farm->child().pid(), row.first), 0);
    ASSERT_TRUE(eventually([&] { return stdfs::exists(shutdown); }, 10s)) << twk::text::join(farm->stderr_lines(), "\n");
    EXPECT_FALSE(farm->child().poll().has_value());
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(farm->child().pid(), row.second), 0);
    EXPECT_EQ(exit_status(*farm, 2s), -row.second);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    // The first signal had answered the job in hand before the hosts' turn.
    EXPECT_EQ(done("in-hand"), "2");
    EXPECT_TRUE(inbox_names().empty());
    EXPECT_TRUE(eventually([&] { return hosts_gone(); }, 10s));
  }
}

// ---- Clean-up tasks: VOID_CLEANUP through the worker on a loadable VOID install

class FarmCleanup : public FarmPipeline {
 protected:
  static constexpr long long LAYER = 3;

  void SetUp() override {
    FarmPipeline::SetUp();
    ASSERT_EQ(std::system((std::string(twk::test_support::built_program("void_fixture")) + " " + install.string() + " > /dev/null").c_str()), 0);
  }

  // A project of `frames` 64x48 plates, a bright square moving over a
  // textured plate, the square's masks for layer LAYER in its tracked folder.
  stdfs::path cleanup_project(const std::string& name, int frames = 6) {
    const stdfs::path dir = project(name, frames, "");
    const stdfs::path plate = dir / twk::clip_layout::frames_subdir();
    const stdfs::path masks = twk::clip_layout::ClipLayout(dir).sam_layer_dir(LAYER);
    stdfs::create_directories(masks);
    for (int i = 0; i < frames; ++i) {
      cv::Mat picture(48, 64, CV_8UC3);
      cv::randu(picture, cv::Scalar::all(40), cv::Scalar::all(120));
      const cv::Rect square(8 + 5 * i, 14, 16, 16);
      picture(square).setTo(cv::Scalar(240, 240, 240));
      cv::imwrite((plate / fmt::format("plate_{}.png", 1001 + i)).string(), picture);
      cv::Mat mask = cv::Mat::zeros(48, 64, CV_8UC1);
      mask(square).setTo(255);
      cv::imwrite((masks / twk::app::names::name("obj", LAYER, {.frame = 1001 + i})).string(), mask);
    }
    return dir;
  }

  static Json cleanup_session() {
    twk::seg_session::SegSession session;
    session.layers.emplace_back(LAYER, "Lamp post", "#ff8800");
    return session.to_dict();
  }

  // A worker configuration over the install; `program` stands for void_host.
  stdfs::path config(const std::string& name, const std::string& transformer, const std::string& program = twk::test_support::built_program("void_host")) {
    const stdfs::path file = root.path() / name;
    write_text(file, twk::json::dumps(Json{{"void_host", program},
                                           {"void_root", (install / "void-root").string()},
                                           {"model_path", (install / "base").string()},
                                           {"transformer_path", transformer}}));
    return file;
  }

  Json cleanup(const std::string& id, const stdfs::path& project_dir, const stdfs::path& config_file) {
    Json request = pipeline(id, "VOID_CLEANUP", project_dir, {{"layer_id", LAYER}, {"prompt", "background"}},
                            [](Json& task) { task["session"] = cleanup_session(); });
    request["config_file"] = config_file.string();
    return request;
  }

  stdfs::path install = root.path() / "void";
};

TEST_F(FarmCleanup, ARunLandsInItsVersionAndAFailedOneLeavesNoFolderButKeepsItsNumber) {
  const stdfs::path shot = cleanup_project("shot010");
  const stdfs::path good = config("good.json", (install / "void_pass1.safetensors").string());
  const stdfs::path broken_weights = root.path() / "broken.safetensors";
  write_text(broken_weights, "these are no weights");
  const stdfs::path broken = config("broken.json", broken_weights.string());
  const auto run_dir = [&](long long version) {
    return shot / twk::clip_layout::cleanup_run_subdir("void", LAYER, version);
  };
  auto farm = start({"--idle-timeout", "60"}, session_env());

  EXPECT_EQ(run(*farm, "first", cleanup("first", shot, good)), "0");
  EXPECT_EQ(result("first")["success"], true) << result("first")["error"];
  EXPECT_TRUE(stdfs::exists(run_dir(1) / "params.json"));
  // The claim goes just after the done marker is written.
  EXPECT_TRUE(eventually([&] { return inbox_names().empty(); }));

  EXPECT_EQ(run(*farm, "broken", cleanup("broken", shot, broken)), "1");
  const Json failed = result("broken");
  EXPECT_EQ(failed["success"], false);
  EXPECT_NE(failed["error"].get<std::string>().find(broken_weights.string()), std::string::npos) << failed["error"];
  EXPECT_FALSE(stdfs::exists(run_dir(2)));
  EXPECT_EQ(read_text(shot / twk::clip_layout::cleanup_subdir("void") / twk::app::names::name("layer", LAYER) / ".runs_seen"),
            "2");

  EXPECT_EQ(run(*farm, "third", cleanup("third", shot, good)), "0");
  EXPECT_TRUE(stdfs::exists(run_dir(3) / "params.json"));
  write_text(inbox / ".stop", "");
  EXPECT_EQ(exit_status(*farm), 0);
}

TEST_F(FarmCleanup, TwoTasksOfOneSessionShareOneEngine) {
  // void_host behind a script that records its process id and its diagnostics.
  const stdfs::path seen = root.path() / "void_host.seen";
  const stdfs::path program = root.path() / "void_host";
  write_text(program, fmt::format("#!/bin/sh\necho \"pid $$\" >> '{}'\nexec '{}' \"$@\" 2>> '{}'\n", seen.string(),
                                  twk::test_support::built_program("void_host"), seen.string()));
  stdfs::permissions(program, stdfs::perms::owner_all);
  const stdfs::path good = config("good.json", (install / "void_pass1.safetensors").string(), program.string());
  const stdfs::path shot = cleanup_project("shot010");
  auto farm = start({"--idle-timeout", "60"}, session_env());
  EXPECT_EQ(run(*farm, "one", cleanup("one", shot, good)), "0");
  EXPECT_EQ(run(*farm, "two", cleanup("two", shot, good)), "0");
  write_text(inbox / ".stop", "");
  EXPECT_EQ(exit_status(*farm), 0);

  const auto count = [&](const std::string& text) {
    std::istringstream lines(read_text(seen));
    int found = 0;
    for (std::string line; std::getline(lines, line);) found += line.find(text) != std::string::npos;
    return found;
  };
  EXPECT_EQ(count("pid "), 1) << read_text(seen);
  EXPECT_EQ(count("Loading VOID pipeline..."), 1) << read_text(seen);
  EXPECT_TRUE(stdfs::exists(shot / twk::clip_layout::cleanup_run_subdir("void", LAYER, 2) / "params.json"));
}

// The session's end reaches its hosts as their shutdown request: they are not
// left to notice that their parent has gone.
TEST_F(FarmCleanup, AnEndingSessionShutsItsEnginesDown) {
  // Each host behind a script that keeps a copy of the requests it reads.
  const auto recorded = [&](const std::string& name, const std::string& host) {
    const stdfs::path program = root.path() / name;
    write_text(program, fmt::format("#!/bin/bash\nexec '{}' \"$@\" < <(exec tee -a '{}.requests')\n", host,
                                    program.string()));
    stdfs::permissions(program, stdfs::perms::owner_all);
    return program;
  };
  const stdfs::path void_host = recorded("void_host", twk::test_support::built_program("void_host"));
  const stdfs::path matte_host = recorded("matte_host", twk::test_support::built_program("matte_host"));
  const stdfs::path worker = config("worker.json", (install / "void_pass1.safetensors").string(), void_host.string());
  Json settings = twk::json::parse(read_text(worker));
  settings["matte_host"] = matte_host.string();
  write_text(worker, twk::json::dumps(settings));
  auto farm = start({"--idle-timeout", "60"}, session_env());
  EXPECT_EQ(run(*farm, "clean", cleanup("clean", cleanup_project("shot010"), worker)), "0");
  Json matte = pipeline("matte", "MEMATTE_ALPHA", project("discs", 2, "alpha/Hard"));
  matte["config_file"] = worker.string();
  EXPECT_EQ(run(*farm, "matte", matte), "0");
  write_text(inbox / ".stop", "");
  EXPECT_EQ(exit_status(*farm), 0);
  for (const stdfs::path& host : {void_host, matte_host}) {
    const std::string requests = read_text(host.string() + ".requests");
    const std::string last = requests.substr(requests.rfind('\n', requests.size() - 2) + 1);
    EXPECT_NE(last.find(R"("command": "shutdown")"), std::string::npos) << host << ": " << last;
  }
  EXPECT_TRUE(logged(*farm, "service cache torn down (gpu=none)"));
}

using twk::farm_host::detail::SessionState;

TEST(SessionStateRecord, CountsBusyWorkersAndTheTimeSinceWorkWasTakenOrFinished) {
  double now = 100.0;
  SessionState state([&] { return now; });
  EXPECT_EQ(state.snapshot(), std::make_pair(0, 0.0));
  now = 103.0;
  EXPECT_EQ(state.snapshot(), std::make_pair(0, 3.0));
  // A fruitless claim is no activity.
  state.enter_claim();
  EXPECT_EQ(state.snapshot().first, 1);
  state.leave_claim();
  now = 104.0;
  EXPECT_EQ(state.snapshot(), std::make_pair(0, 4.0));
  // Taking work restarts the idle time; the worker stays busy until done.
  state.enter_claim();
  state.mark_claimed();
  EXPECT_EQ(state.snapshot(), std::make_pair(1, 0.0));
  now = 110.0;
  state.mark_done();
  EXPECT_EQ(state.snapshot(), std::make_pair(0, 0.0));
  // Never below zero; finishing still counts as activity.
  now = 112.0;
  state.leave_claim();
  state.mark_done();
  EXPECT_EQ(state.snapshot(), std::make_pair(0, 0.0));
  EXPECT_FALSE(state.draining.load());
}

TEST(RequestNames, JsonInAnyCaseAndNeverHidden) {
  EXPECT_TRUE(twk::farm_host::detail::is_request_name("a.json"));
  EXPECT_TRUE(twk::farm_host::detail::is_request_name("A.Json"));
  EXPECT_FALSE(twk::farm_host::detail::is_request_name(".x.json"));
  EXPECT_FALSE(twk::farm_host::detail::is_request_name("a.json.claimed"));
  EXPECT_FALSE(twk::farm_host::detail::is_request_name(".stop"));
  EXPECT_FALSE(twk::farm_host::detail::is_request_name("json"));
}

// The progress file's line through a job's conversation with its context, as
// the matting job and the track hold it: each status shown when it comes, each
// later frame as that frame.
TEST(FarmTaskProgress, AStatusIsShownWhenItComesAndEachLaterFrameAsThatFrame) {
  namespace pc = twk::app::progress_context;
  const twk::fs::TempDir dir("twk-farm-progress-");
  twk::app::cli::farm_task::FileProgressReporter reporter(dir.path() / "task.json");
  pc::ProgressContext ctx;
  const auto line = [&] {
    const Json progress = twk::json::parse(read_text(dir.path() / "task.progress.json"));
    return std::make_pair(progress["current"].get<long long>(), progress["stage"].get<std::string>());
  };
  using Line = std::pair<long long, std::string>;
  const twk::app::cli::farm_task::detail::ProgressBinding binding(ctx, reporter, "MEMATTE_ALPHA");
  EXPECT_EQ(line(), Line(0, "MEMATTE_ALPHA"));

  pc::Bar& matte = ctx.bar(100, 4);
  matte.section(100);
  ctx.status("MEMatte at work");
  ctx.status("Adaptive trimap - frame_001001.png: Fixed fallback: adaptive trimap off");
  EXPECT_EQ(line(), Line(0, "Adaptive trimap - frame_001001.png: Fixed fallback: adaptive trimap off"));
  matte.set_in_section_fraction(1, 2, 0, 10, 0);  // the masks' analysis counts no frame
  EXPECT_EQ(line(), Line(5, "Adaptive trimap - frame_001001.png: Fixed fallback: adaptive trimap off"));
  matte.set_in_section(25, 1);
  EXPECT_EQ(line(), Line(25, "frame 1/4"));
  matte.set_in_section(50, 2);
  EXPECT_EQ(line(), Line(50, "frame 2/4"));
  ctx.status("Adaptive trimap - frame_001003.png: Adaptive band");
  matte.set_in_section(75, 3);
  EXPECT_EQ(line(), Line(75, "frame 3/4"));
  matte.set_in_section(100, 4);
  ctx.status("Saving the result...");
  matte.finish_section(4);  // the same frame: the status stays
  EXPECT_EQ(line(), Line(100, "Saving the result..."));

  // A track of two layers: each layer's frames counted from its start.
  pc::Bar& track = ctx.bar(2, 3);
  ctx.status("Tracking layer 'A 1'");
  track.section(1);
  EXPECT_EQ(line(), Line(0, "Tracking layer 'A 1'"));
  track.set_in_section(1.0 / 3, 1);
  EXPECT_EQ(line(), Line(16, "frame 1/3"));
  track.set_in_section(1, 3);
  track.finish_section();
  ctx.status("Tracking layer 'B 2'");
  track.section(1);
  EXPECT_EQ(line(), Line(50, "Tracking layer 'B 2'"));
  track.set_in_section(1.0 / 3, 1);
  EXPECT_EQ(line(), Line(66, "frame 1/3"));
}

}  // namespace
