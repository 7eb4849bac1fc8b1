// The second pass's warped noise over 85 frames at 384x672 (the Pass 1 movie
// read and fitted, DIS flow between the frames at half size, the noise carried
// along it and saved) against OpenCV DIS flow alone over the same frame pairs
// at the same size, in one run; and a cache hit, which reads nothing.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "cli/void_host/void_server.hpp"
#include "core/fs.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace void_runtime = twk::models::void_runtime;
using twk::void_host::VoidServer;

constexpr int FRAMES = 85;
constexpr int HEIGHT = 384;
constexpr int WIDTH = 672;

// Members are destroyed in reverse order, so the host goes first, while the install and movie it
// was given still exist, and the temporary folder goes last.
struct Setup {
  twk::fs::TempDir dir{"twk-void-noise-bench-"};
  void_runtime::FixtureTree tree;
  void_runtime::SyntheticClip clip;
  stdfs::path movie;
  std::unique_ptr<VoidServer> host;
};

// Built on the first call and shared by the benchmarks after it: the initialiser of `ready` runs
// once per process, so the fixture, clip and host are made a single time, outside the timed loops.
Setup& setup() {
  static Setup held;
  static const bool ready = [] {
    Setup& s = held;
    ::setenv("TARNWICK_CACHE_DIR", (s.dir.path() / "cache").c_str(), 1);
    s.tree = void_runtime::write_fixture(s.dir.path() / "install");
    s.clip = void_runtime::synthetic_clip({.frames = FRAMES, .width = WIDTH, .height = HEIGHT});
    s.movie = s.dir.path() / "pass1.mp4";
    void_runtime::write_movie_file(s.movie, s.clip.plate);
    s.host = std::make_unique<VoidServer>(s.tree.void_root, s.tree.model_path, s.tree.pass1, s.tree.pass2,
                                          s.tree.raft_weights);
    // Asked for here so that bringing up the second pass is not counted in the first timed
    // iteration.
    s.host->_ensure_pipeline({{"pass", "pass2"}, {"gpu_memory_mode", "model_full_load"}});
    // Drops the messages the host would emit while it works.
    twk::void_host::emitter() = [](const twk::Json&) {};
    return true;
  }();
  (void)ready;
  return held;
}

void BM_GenerateWarpedNoise(benchmark::State& state) {
  Setup& s = setup();
  int run = 0;
  for (auto _ : state) {
    // A fresh folder for each iteration (noise0, noise1, noise2), so none finds the noise an
    // earlier one saved and turns into a cache hit.
    const stdfs::path out = s.dir.path() / ("noise" + std::to_string(run++));
    benchmark::DoNotOptimize(s.host->_generate_warped_noise(s.movie, out, "bench", FRAMES, HEIGHT, WIDTH));
  }
  // 85 frames give 84 pairs, so three iterations count 252 pairs, divided by the elapsed wall
  // time.
  state.counters["pairs_per_s"] =
      benchmark::Counter((FRAMES - 1) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DisFlowAlone(benchmark::State& state) {
  Setup& s = setup();
  // Grey conversion and halving to 336x192 happen before the loop, leaving only the flow itself to
  // be timed.
  std::vector<cv::Mat> greys;
  for (const cv::Mat& frame : s.clip.plate) {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, grey, {WIDTH / 2, HEIGHT / 2}, 0, 0, cv::INTER_LINEAR);
    greys.push_back(grey);
  }
  const cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  for (auto _ : state) {
    // Writing the bound as t + 1 < size also keeps an empty list from wrapping the unsigned count.
    for (std::size_t t = 0; t + 1 < greys.size(); ++t) dis->calc(greys[t], greys[t + 1], flow);
    benchmark::DoNotOptimize(flow.data);
  }
  state.counters["pairs_per_s"] =
      benchmark::Counter((FRAMES - 1) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CacheHit(benchmark::State& state) {
  Setup& s = setup();
  const stdfs::path out = s.dir.path() / "hit";
  // This untimed call fills the folder, so the timed calls with the same arguments find the noise
  // already there.
  s.host->_generate_warped_noise(s.movie, out, "bench", FRAMES, HEIGHT, WIDTH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.host->_generate_warped_noise(s.movie, out, "bench", FRAMES, HEIGHT, WIDTH));
  }
}

BENCHMARK(BM_GenerateWarpedNoise)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DisFlowAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
