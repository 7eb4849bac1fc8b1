// Sequence import throughput: 48 frames of 1920x1080 16-bit PNG recoded into
// the PNG8 master and JPEG proxy, on a pool of one thread per core and on one
// thread, in frames per second.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace {

namespace project = twk::project;
namespace stdfs = std::filesystem;

constexpr int FRAMES = 48;

// The plate, made once per run.
const stdfs::path& plate() {
  static twk::fs::TempDir dir("twk-import-bench-");
  static const stdfs::path folder = [] {
    const stdfs::path made = dir.path() / "plate";
    stdfs::create_directories(made);
    cv::Mat grain(1080, 1920, CV_16UC3);
    cv::setRNGSeed(3);
    cv::randu(grain, 0, 65535);
    for (int i = 0; i < FRAMES; ++i) {
      cv::Mat frame = grain.clone();
      frame.colRange(i * 9, i * 9 + 40).setTo(cv::Scalar(60000, 20000, 1000));
      cv::imwrite((made / fmt::format("plate.{}.png", 1001 + i)).string(), frame,
                  {cv::IMWRITE_PNG_COMPRESSION, 1});
    }
    return made;
  }();
  return folder;
}

void BM_SequenceImport(benchmark::State& state) {
  const stdfs::path& source = plate();
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    twk::fs::TempDir projects("twk-import-bench-projects-");
    state.ResumeTiming();
    project::create_project_from_sequence(source,
                                          {.dest_root = projects.path(), .workers = workers});
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.SetLabel(workers == 0 ? "pool, one thread per core" : "one thread");
}

}  // namespace

// items_per_second is frames per second.
BENCHMARK(BM_SequenceImport)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
