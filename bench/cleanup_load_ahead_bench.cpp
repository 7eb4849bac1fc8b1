// What loading the engine ahead saves a clean-up run: a real void_host started
// and preloaded on the load-ahead thread while the job thread spends 2 s on
// stand-in plate encoding (PNG encodes of a 1280x720 frame), against, in the
// same benchmark run, the same preload and the same 2 s one after the other.
// Each iteration starts fresh children, so every preload pays the start and
// the pipeline load. Reports both wall times, the preload alone and the time
// saved.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/cleanup_wrapper.hpp"
#include "backend/inpaint_jobs/engine_ahead.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "models/void/fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace ij = twk::inpaint_jobs;
namespace void_runtime = twk::models::void_runtime;
namespace wrap = twk::app::cleanup_wrapper;
using Clock = std::chrono::steady_clock;

constexpr double ENCODE_S = 2.0;
constexpr const char* MODE = "model_full_load";
constexpr const char* SAMPLE = "384x672";

struct Setup {
  twk::fs::TempDir dir{"twk-cleanup-load-ahead-bench-"};
  void_runtime::FixtureTree tree;
  cv::Mat frame;
};

Setup& setup() {
  static Setup held;
  static const bool ready = [] {
    ::setenv("TARNWICK_CACHE_DIR", (held.dir.path() / "cache").c_str(), 1);
    // Pass checkpoints of a size whose load is worth overlapping.
    held.tree = void_runtime::write_fixture(held.dir.path() / "install", {.megabytes = 200});
    held.frame = cv::Mat(720, 1280, CV_8UC3);
    cv::randu(held.frame, 0, 255);
    return true;
  }();
  (void)ready;
  return held;
}

// A service holding one wrapper over a fresh void_host child.
class BenchService : public ij::VoidService {
 public:
  explicit BenchService(const Setup& s)
      : wrapper_(std::make_shared<wrap::VoidHostWrapper>(wrap::WrapperConfig{
            .void_host = twk::test_support::built_program("void_host"),
            .void_root = s.tree.void_root.string(),
            .model_path = s.tree.model_path.string(),
            .transformer_path = s.tree.pass1.string()})) {}
  void require_gpu(const std::string&) override {}
  std::mutex& _gpu_lock() override { return lock_; }
  std::shared_ptr<ij::VoidWrapper> _get_void_wrapper() override { return wrapper_; }
  std::shared_ptr<ij::VoidWrapper>& _void_wrapper() override { return wrapper_; }
  twk::app::model_registry::ActiveModel& _active_model() override { return active_; }

 private:
  std::mutex lock_;
  std::shared_ptr<ij::VoidWrapper> wrapper_;
  twk::app::model_registry::ActiveModel active_ = twk::app::model_registry::ActiveModel::NONE;
};

// The job thread's share: PNG encodes until ENCODE_S have passed.
void encode_plate(const cv::Mat& frame) {
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ENCODE_S));
  std::vector<uchar> bytes;
  while (Clock::now() < until) cv::imencode(".png", frame, bytes);
  benchmark::DoNotOptimize(bytes.data());
}

void BM_LoadAheadAgainstSequence(benchmark::State& state) {
  Setup& s = setup();
  double sequential = 0.0;
  double overlapped = 0.0;
  double preload = 0.0;
  for (auto _ : state) {
    {
      BenchService service(s);
      const Clock::time_point start = Clock::now();
      service._get_void_wrapper()->preload(MODE, SAMPLE);
      preload += twk::clock::seconds_since(start);
      encode_plate(s.frame);
      sequential += twk::clock::seconds_since(start);
    }
    {
      BenchService service(s);
      const Clock::time_point start = Clock::now();
      ij::detail::EngineAhead ahead(service, MODE, SAMPLE);
      encode_plate(s.frame);
      ahead.join();
      const double took = twk::clock::seconds_since(start);
      overlapped += took;
      state.SetIterationTime(took);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sequential_s"] = sequential / n;
  state.counters["overlapped_s"] = overlapped / n;
  state.counters["preload_s"] = preload / n;
  state.counters["saved_s"] = (sequential - overlapped) / n;
}
BENCHMARK(BM_LoadAheadAgainstSequence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
