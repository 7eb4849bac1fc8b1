// What the clean-up job costs around its engine: run_pipeline_job(VOID_CLEANUP)
// over a 100-frame 1280x720 project on the real void_host, against, in the same
// benchmark run, a bare predict of the same two input movies on the same host
// (the job's own plate and quad-mask movies, the same sample size, steps and
// delivery), the host loaded before either. Reports both wall times and the
// job's share beyond the pass.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "app/cleanup/cleanup_delivery.hpp"
#include "app/json_state.hpp"
#include "app/service/vorlane_service.hpp"
#include "cli/void_host/cleanup_fixture_test.hpp"
#include "core/clock.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace t = twk::inpaint_jobs::testing;
namespace app = twk::app;
using twk::Json;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 100;
constexpr const char* SAMPLE = "192x336";

void BM_CleanupJobAgainstBarePredict(benchmark::State& state) {
  twk::fs::TempDir dir{"twk-cleanup-run-bench-"};
  ::setenv("TARNWICK_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
  t::Project project = t::make_project(dir.path() / "shot010", {.frames = FRAMES});
  app::service::VorlaneService service({.matte_host = "", .void_config = t::void_config()});
  twk::job_router::JobParams params{
      .values = {{"layer_id", t::LAYER}, {"prompt", "an empty street"}, {"sample_size", SAMPLE},
                 {"num_inference_steps", 2}}};
  app::progress_context::ProgressContext ctx({.clip_name = "shot010"});
  // The host started and loaded before either is timed.
  service._get_void_wrapper()->preload("model_cpu_offload_and_qfloat8", SAMPLE);
  double job = 0.0;
  double pass = 0.0;
  long long version = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    twk::job_router::run_pipeline_job(service, {.job_type = app::job_queue::JobType::VOID_CLEANUP,
                                                .clip = project.clip,
                                                .session = &project.session,
                                                .params = params,
                                                .ctx = &ctx});
    const double took = twk::clock::seconds_since(start);
    job += took;
    state.SetIterationTime(took);

    const stdfs::path run = project.root / twk::clip_layout::cleanup_run_subdir("void", t::LAYER, ++version);
    const Json record = app::json_state::read(run / "params.json").value();
    const Json& used = record["params"];
    const Clock::time_point bare_start = Clock::now();
    service._get_void_wrapper()->predict({{"video_path", (run / "input" / "plate.mp4").string()},
                  {"mask_path", (run / "input" / "quadmask.mp4").string()},
                  {"prompt", "an empty street"},
                  {"output_dir", (dir.path() / "bare").string()},
                  {"sample_size", used["sample_size"]},
                  {"num_inference_steps", used["num_inference_steps"]},
                  {"temporal_window_size", used["temporal_window_size"]},
                  {"max_video_length", used["max_video_length"]},
                  {"fps", used["fps"]},
                  {"delivery",
                   {{"dir", (dir.path() / "bare" / "frames").string()},
                    {"stem", "bare"},
                    {"first", 1001},
                    {"count", FRAMES}}}},
                 {}, {});
    pass += twk::clock::seconds_since(bare_start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["job_s"] = job / n;
  state.counters["bare_predict_s"] = pass / n;
  state.counters["around_the_pass_s"] = (job - pass) / n;
}
BENCHMARK(BM_CleanupJobAgainstBarePredict)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
