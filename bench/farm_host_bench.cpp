// The farm worker's inbox: how fast 4 workers drain 2,000 probe requests
// through the real program, against the floor of one rename per request, and
// what one claim costs while 1,000 or 10,000 requests are pending (every claim
// lists and dates the whole inbox to find the oldest). Then what the persistent
// worker is for: 10 small clean-up tasks through one session, whose void_host
// loads its pipeline once, against 10 sessions of one task each, in one run.
// Rates are from wall time: the work runs in the child programs.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/project/project.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "cli/farm_host/farm_host.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;

void write_text(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `count` probe requests that end at once, each with its own job folder.
void fill_inbox(const stdfs::path& inbox, const stdfs::path& jobs, int count) {
  stdfs::create_directories(inbox);
  for (int i = 0; i < count; ++i) {
    const std::string id = "job" + std::to_string(i);
    const stdfs::path dir = jobs / id;
    stdfs::create_directories(dir);
    const stdfs::path task = dir / "task.json";
    write_text(task, twk::json::dumps(Json{{"task_id", id}, {"task_type", "probe"},
                                            {"params", {{"seconds", 0}}}}));
    write_text(inbox / (id + ".json"),
               twk::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                     {"task_file", task.string()}}));
  }
}

constexpr int DRAIN_REQUESTS = 2000;

void BM_FarmHostDrain(benchmark::State& state) {
  for (auto _ : state) {
    twk::fs::TempDir root("farm-bench-");
    const stdfs::path inbox = root.path() / "inbox";
    const stdfs::path jobs = root.path() / "jobs";
    fill_inbox(inbox, jobs, DRAIN_REQUESTS);
    const auto start = std::chrono::steady_clock::now();
    twk::process::Child farm = twk::process::spawn(
        {twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "4", "--poll", "0.01"},
        {.in = twk::process::Stream::Null, .out = twk::process::Stream::Null,
         .err = twk::process::Stream::Null});
    // Requests are taken oldest first, so the last one listed finishes last or near it.
    for (int i = DRAIN_REQUESTS - 1; i >= 0; --i) {
      while (!stdfs::exists(jobs / ("job" + std::to_string(i)) / "server.done")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    state.SetIterationTime(twk::clock::seconds_since(start));
    farm.stop(std::chrono::milliseconds(100));
  }
  state.SetItemsProcessed(state.iterations() * DRAIN_REQUESTS);
}
BENCHMARK(BM_FarmHostDrain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: one rename per request, nothing listed, read or run.
void BM_PlainRenameLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    twk::fs::TempDir root("farm-bench-");
    const stdfs::path inbox = root.path() / "inbox";
    fill_inbox(inbox, root.path() / "jobs", DRAIN_REQUESTS);
    state.ResumeTiming();
    for (int i = 0; i < DRAIN_REQUESTS; ++i) {
      const stdfs::path request = inbox / ("job" + std::to_string(i) + ".json");
      twk::fs::rename_no_replace(request, stdfs::path(request) += ".claimed");
    }
  }
  state.SetItemsProcessed(state.iterations() * DRAIN_REQUESTS);
}
BENCHMARK(BM_PlainRenameLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One claim with `range(0)` requests pending; the claimed one is put back
// between claims, outside the timing.
void BM_ClaimNext(benchmark::State& state) {
  twk::fs::TempDir root("farm-bench-");
  const stdfs::path inbox = root.path() / "inbox";
  fill_inbox(inbox, root.path() / "jobs", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::optional<Json> claimed = twk::farm_host::detail::claim_next(inbox);
    state.PauseTiming();
    const std::string claim = claimed->at("_claimed_path").get<std::string>();
    stdfs::rename(claim, claim.substr(0, claim.size() - 8));
    twk::farm_host::detail::release_claim(claim);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimNext)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr int CLEANUP_TASKS = 10;
constexpr long long CLEANUP_LAYER = 3;

// A loadable VOID install, its worker configuration, and a project of 6 small
// plates (a clean-up needs at least 5) with a square moving over a textured plate and its masks for one layer.
struct CleanupFixture {
  CleanupFixture() {
    const stdfs::path install = root.path() / "void";
    const std::string tool = std::string(twk::test_support::built_program("void_fixture")) + " " + install.string() + " > /dev/null";
    if (std::system(tool.c_str()) != 0) throw std::runtime_error("void_fixture failed");
    write_text(config, twk::json::dumps(Json{{"void_host", twk::test_support::built_program("void_host")},
                                             {"void_root", (install / "void-root").string()},
                                             {"model_path", (install / "base").string()},
                                             {"transformer_path", (install / "void_pass1.safetensors").string()}}));
    stdfs::create_directories(project);
    twk::project::write_project_json(project, {{"version", 2}, {"display_name", "shot"}, {"clip", Json::object()}});
    const stdfs::path plate = project / twk::clip_layout::frames_subdir();
    const stdfs::path masks = twk::clip_layout::ClipLayout(project).sam_layer_dir(CLEANUP_LAYER);
    stdfs::create_directories(plate);
    stdfs::create_directories(masks);
    for (int i = 0; i < 6; ++i) {
      cv::Mat picture(48, 64, CV_8UC3);
      cv::randu(picture, cv::Scalar::all(40), cv::Scalar::all(120));
      const cv::Rect square(8 + 5 * i, 14, 16, 16);
      picture(square).setTo(cv::Scalar::all(240));
      cv::imwrite((plate / fmt::format("plate_{}.png", 1001 + i)).string(), picture);
      cv::Mat mask = cv::Mat::zeros(48, 64, CV_8UC1);
      mask(square).setTo(255);
      cv::imwrite((masks / twk::app::names::name("obj", CLEANUP_LAYER, {.frame = 1001 + i})).string(), mask);
    }
    twk::seg_session::SegSession doc;
    doc.layers.emplace_back(CLEANUP_LAYER, "Lamp post", "#ff8800");
    session = doc.to_dict();
  }

  // Task `id`'s folder and request, dropped into the inbox.
  void drop(const std::string& id) {
    const stdfs::path dir = jobs / id;
    stdfs::create_directories(dir);
    const stdfs::path task = dir / "task.json";
    write_text(task, twk::json::dumps(Json{{"task_id", id}, {"task_type", "pipeline"}, {"job_type", "VOID_CLEANUP"},
                                            {"project_dir", project.string()}, {"session", session},
                                            {"params", {{"layer_id", CLEANUP_LAYER}, {"prompt", "background"}}}}));
    stdfs::create_directories(inbox);
    write_text(inbox / ("." + id + ".part"), twk::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                                                    {"task_file", task.string()},
                                                                    {"config_file", config.string()}}));
    stdfs::rename(inbox / ("." + id + ".part"), inbox / (id + ".json"));
  }

  // One farm_host session over the tasks, dropped one after the other once the
  // one before is done; whether every one ended well.
  bool session_over(const std::vector<std::string>& ids) {
    twk::process::Child farm = twk::process::spawn(
        {twk::test_support::built_program("farm_host"), "--inbox", inbox.string(), "--gpus", "1", "--poll", "0.02", "--idle-timeout", "60"},
        {.in = twk::process::Stream::Null, .out = twk::process::Stream::Null, .err = twk::process::Stream::Null});
    bool well = true;
    for (const std::string& id : ids) {
      drop(id);
      const stdfs::path marker = jobs / id / "server.done";
      while (!stdfs::exists(marker) && !farm.poll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ifstream in(marker);
      std::string code;
      in >> code;
      well = well && code == "0";
    }
    write_text(inbox / ".stop", "");
    if (!farm.wait_for(std::chrono::seconds(30))) farm.stop(std::chrono::milliseconds(100));
    return well;
  }

  twk::fs::TempDir root{"farm-cleanup-bench-"};
  stdfs::path inbox = root.path() / "inbox";
  stdfs::path jobs = root.path() / "jobs";
  stdfs::path config = root.path() / "worker.json";
  stdfs::path project = root.path() / "shot";
  Json session;
};

// Both sides in one run, each on a fixture of its own, fixture-making outside
// the timing. The iteration's time is the one session's; the ten sessions'
// time and the ratio are counters. The work runs in farm_host and void_host,
// so every figure is wall time.
void BM_CleanupTasksOneSessionAgainstTen(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < CLEANUP_TASKS; ++i) ids.push_back("clean" + std::to_string(i));
    CleanupFixture one;
    auto start = std::chrono::steady_clock::now();
    bool well = one.session_over(ids);
    const double one_session_s = twk::clock::seconds_since(start);
    CleanupFixture each;
    start = std::chrono::steady_clock::now();
    for (const std::string& id : ids) well = each.session_over({id}) && well;
    const double ten_sessions_s = twk::clock::seconds_since(start);
    if (!well) state.SkipWithError("a clean-up task did not end well");
    state.SetIterationTime(one_session_s);
    state.counters["one_session_s"] = one_session_s;
    state.counters["ten_sessions_s"] = ten_sessions_s;
    state.counters["ratio"] = one_session_s / ten_sessions_s;
  }
  state.SetItemsProcessed(state.iterations() * CLEANUP_TASKS);
}
BENCHMARK(BM_CleanupTasksOneSessionAgainstTen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
