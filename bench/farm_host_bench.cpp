// The farm worker's inbox: how fast 4 workers drain 2,000 probe requests
// through the real program, against the floor of one rename per request, and
// what one claim costs while 1,000 or 10,000 requests are pending (every claim
// lists and dates the whole inbox to find the oldest).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "cli/farm_host/farm_host.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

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
        {FARM_HOST, "--inbox", inbox.string(), "--gpus", "4", "--poll", "0.01"},
        {.in = twk::process::Stream::Null, .out = twk::process::Stream::Null,
         .err = twk::process::Stream::Null});
    // Requests are taken oldest first, so the last one listed finishes last or near it.
    for (int i = DRAIN_REQUESTS - 1; i >= 0; --i) {
      while (!stdfs::exists(jobs / ("job" + std::to_string(i)) / "server.done")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
BENCHMARK(BM_PlainRenameLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimNext)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
