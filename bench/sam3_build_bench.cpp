// The segmentation host's fast shell build against the plain build of a
// ~270 MB stand-in checkpoint. Each build runs in a fresh process of its own
// (this program started again with --build-child), which times the build and
// reports its own peak resident memory (VmHWM of /proc/self/status), so
// neither the parent's memory nor an earlier build's counts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/sam3_host/shell_build.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "models/sam3/sam3.hpp"

namespace {

namespace sam3 = twk::models::sam3;
namespace process = twk::process;

constexpr std::string_view CHILD_FLAG = "--build-child";

const std::string& checkpoint() {
  static twk::fs::TempDir dir("twk-sam3-bench-");
  static const std::string path = [] {
    const std::filesystem::path file = dir.path() / "sam3.1.safetensors";
    sam3::write_checkpoint(file, {.config = sam3::scale_config("bench"), .seed = 1});
    return file.string();
  }();
  return path;
}

// This process's peak resident memory in KiB, as the kernel counts it.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// In the child: one build of `kind` from `path`, then "<seconds> <VmHWM KiB>".
int run_child(std::string_view kind, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  if (kind == "shell") {
    twk::sam3_host::build_image_model(*twk_sam3_package(), path);
  } else {
    twk_sam3_package()->build_sam3_image_model(
        {{"checkpoint_path", path}, {"device", "cpu"}, {"load_from_HF", false}});
  }
  const double seconds = twk::clock::seconds_since(start);
  std::cout << seconds << " " << vm_hwm_kib() << std::endl;
  return 0;
}

struct ChildBuild {
  double seconds = 0;
  double peak_mib = 0;
};

ChildBuild build_in_child(const std::string& kind) {
  process::Child child = process::spawn({"/proc/self/exe", std::string(CHILD_FLAG), kind, checkpoint()},
                                        {.out = process::Stream::Pipe});
  process::LineReader out(child.stdout_fd());
  const std::optional<std::string> line = out.read_line();
  const int status = child.wait();
  ChildBuild result;
  long hwm_kib = -1;
  std::istringstream fields(line.value_or(""));
  if (status != 0 || !(fields >> result.seconds >> hwm_kib) || hwm_kib < 0) {
    throw std::runtime_error("the " + kind + " build child failed (status " + std::to_string(status) + ")");
  }
  result.peak_mib = static_cast<double>(hwm_kib) / 1024.0;
  return result;
}

void run(benchmark::State& state, const std::string& kind) {
  checkpoint();
  ChildBuild last;
  for (auto _ : state) {
    last = build_in_child(kind);
    state.SetIterationTime(last.seconds);
  }
  state.counters["peak_rss_mib"] = last.peak_mib;
}

void BM_ShellBuild(benchmark::State& state) { run(state, "shell"); }
BENCHMARK(BM_ShellBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_PlainBuild(benchmark::State& state) { run(state, "plain"); }
BENCHMARK(BM_PlainBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == CHILD_FLAG) return run_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
