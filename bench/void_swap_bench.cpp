// A pass change of the inpainting host by transformer swap against the same
// change by full reload (TARNWICK_VOID_TRANSFORMER_SWAP=0), on a fixture
// install with ~256 MB pass checkpoints, in one run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "cli/void_host/void_server.hpp"
#include "core/fs.hpp"
#include "models/void/fixture.hpp"

namespace {

namespace void_runtime = twk::models::void_runtime;
using twk::void_host::VoidServer;

const void_runtime::FixtureTree& install() {
  static twk::fs::TempDir dir("twk-void-bench-");
  static const void_runtime::FixtureTree tree = [] {
    ::setenv("TARNWICK_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
    return void_runtime::write_fixture(dir.path() / "install", {.megabytes = 256});
  }();
  return tree;
}

void pass_change(benchmark::State& state, bool swap) {
  const void_runtime::FixtureTree& tree = install();
  ::setenv("TARNWICK_VOID_TRANSFORMER_SWAP", swap ? "1" : "0", 1);
  VoidServer host(tree.void_root, tree.model_path, tree.pass1, tree.pass2, tree.raft_weights);
  host._ensure_pipeline({{"pass", "pass1"}});
  bool second = true;
  for (auto _ : state) {
    host._ensure_pipeline({{"pass", second ? "pass2" : "pass1"}});
    second = !second;
  }
  host._unload();
  ::unsetenv("TARNWICK_VOID_TRANSFORMER_SWAP");
}

void BM_PassChangeBySwap(benchmark::State& state) { pass_change(state, true); }
void BM_PassChangeByReload(benchmark::State& state) { pass_change(state, false); }

BENCHMARK(BM_PassChangeBySwap)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_PassChangeByReload)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
