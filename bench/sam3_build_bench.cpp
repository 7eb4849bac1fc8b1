// The segmentation host's fast shell build against the plain build of a
// ~270 MB stand-in checkpoint: wall time, and the peak resident memory of a
// child process that does nothing but the one build.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "cli/sam3_host/shell_build.hpp"
#include "core/fs.hpp"
#include "models/sam3/sam3.hpp"

namespace {

namespace sam3 = twk::models::sam3;

const std::string& checkpoint() {
  static twk::fs::TempDir dir("twk-sam3-bench-");
  static const std::string path = [] {
    const std::filesystem::path file = dir.path() / "sam3.1.safetensors";
    sam3::write_checkpoint(file, {.config = sam3::scale_config("bench"), .seed = 1});
    return file.string();
  }();
  return path;
}

// Runs `build` in a child; its peak resident memory in MiB.
double peak_mib_of(const std::function<void()>& build) {
  const pid_t child = ::fork();
  if (child == 0) {
    build();
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage = {};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const std::function<void()>& build) {
  checkpoint();
  double peak = 0;
  for (auto _ : state) peak = peak_mib_of(build);
  state.counters["peak_rss_mib"] = peak;
}

void BM_ShellBuild(benchmark::State& state) {
  run(state, [] { twk::sam3_host::build_image_model(*twk_sam3_package(), checkpoint()); });
}
BENCHMARK(BM_ShellBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainBuild(benchmark::State& state) {
  run(state, [] {
    twk_sam3_package()->build_sam3_image_model(
        {{"checkpoint_path", checkpoint()}, {"device", "cpu"}, {"load_from_HF", false}});
  });
}
BENCHMARK(BM_PlainBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
