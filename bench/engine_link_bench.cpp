// The engine link's cost over a plain pipe: the round trip of small requests and
// the rate of a host's progress events, each against the same exchange with the
// scripted host read and written directly, without a link. Times and rates are
// wall-clock: the link does its work on more than the calling thread.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using twk::Json;
namespace engine_link = twk::engine_link;
namespace process = twk::process;

constexpr int ROUND_TRIPS = 10000;
constexpr int PROGRESS_EVENTS = 100000;

// A scenario folder for the benchmark's hosts, removed at the end.
struct Bench {
  Bench() {
    ::setenv("TARNWICK_LOGS_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const Json scenario = {
        {"commands",
         {{"stream",
           {{{"progress", {{"count", PROGRESS_EVENTS}}}}, {{"reply", {{"success", true}}}}}}}}};
    twk::fs::write_atomic(script(), twk::json::dumps(scenario));
  }
  std::filesystem::path script() const { return dir.path() / "bench.scenario"; }

  engine_link::EngineLinkConfig config() const {
    return {.env = "bench",
            .python_exe = std::filesystem::path(twk::test_support::built_program("fake_engine_host")),
            .server_script = script(),
            .repo_root = dir.path()};
  }

  // The host started and read directly, up to its ready line.
  process::Child spawn_raw() const {
    return process::spawn({twk::test_support::built_program("fake_engine_host"), script().string(), "--env", "bench"},
                          {.in = process::Stream::Pipe,
                           .out = process::Stream::Pipe,
                           .err = process::Stream::Null});
  }

  twk::fs::TempDir dir{"twk-link-bench-"};
};

Bench& bench() {
  static Bench instance;
  return instance;
}

std::string request_line(int n, const char* command) {
  return twk::json::dumps(Json{{"id", std::to_string(n)},
                               {"command", command},
                               {"params", Json::object()},
                               {"cpu", Json::object()}}) +
         "\n";
}

// Reads events until the response, parsing each line as the link does.
long long read_until_response(process::LineReader& reader) {
  long long events = 0;
  while (auto line = reader.read_line()) {
    const Json event = twk::json::parse(*line);
    ++events;
    if (event["type"] == "response") break;
  }
  return events;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  engine_link::EngineLink link(bench().config());
  link.request("ping");
  for (auto _ : state) benchmark::DoNotOptimize(link.request("ping"));
  state.SetItemsProcessed(state.iterations());
  link.close();
}
BENCHMARK(BM_LinkRoundTrip)->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PipeRoundTrip(benchmark::State& state) {
  process::Child child = bench().spawn_raw();
  process::LineReader reader(child.stdout_fd());
  reader.read_line();  // server_ready
  int n = 0;
  for (auto _ : state) {
    child.write_stdin(request_line(++n, "ping"));
    benchmark::DoNotOptimize(read_until_response(reader));
  }
  state.SetItemsProcessed(state.iterations());
  child.close_stdin();
  child.wait();
}
BENCHMARK(BM_PipeRoundTrip)->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LinkProgressEvents(benchmark::State& state) {
  engine_link::EngineLink link(bench().config());
  link.request("ping");
  long long events = 0;
  for (auto _ : state) {
    link.request("stream", nullptr,
                 {.on_progress = [&](long long, long long, const std::string&) { ++events; }});
  }
  state.SetItemsProcessed(events);
  link.close();
}
BENCHMARK(BM_LinkProgressEvents)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipeProgressEvents(benchmark::State& state) {
  process::Child child = bench().spawn_raw();
  process::LineReader reader(child.stdout_fd());
  reader.read_line();  // server_ready
  long long events = 0;
  int n = 0;
  for (auto _ : state) {
    child.write_stdin(request_line(++n, "stream"));
    events += read_until_response(reader) - 1;
  }
  state.SetItemsProcessed(events);
  child.close_stdin();
  child.wait();
}
BENCHMARK(BM_PipeProgressEvents)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
