// What a repeated per-object Edge Light run costs: a "continue" run over 8
// layers x 1,000 frames whose markers all still match, against, in the same
// benchmark run, a plain listing of the same mask folders with a stat of every
// file. Reports both times and their ratio, and the host runs the repeated
// run sent (none: every layer is skipped from its marker and its masks' sizes
// and times alone, so no mask is decoded either).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "bench/pipelines_host.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using twk::Json;
namespace stdfs = std::filesystem;
namespace mj = twk::matte_jobs;
using Clock = std::chrono::steady_clock;

constexpr int LAYERS = 8;
constexpr int FRAMES = 1000;

// The scripted host: every run answers at once, writing nothing.
class BenchService : public twk::bench::PipelinesHost {
 public:
  explicit BenchService(const stdfs::path& scenario)
      : PipelinesHost({.matte_host = twk::test_support::built_program("fake_engine_host"),
                       .extra_env = {{"FAKE_HOST_SCENARIO", scenario.string()}}}) {}
  long long runs_sent() const {
    long long count = 0;
    for (const auto& sent : matting.sent_requests()) count += sent.command == "run";
    return count;
  }
};

struct Clip {
  Clip() {
    ::setenv("TARNWICK_LOGS_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const stdfs::path frames = root / "frames";
    stdfs::create_directories(frames);
    // One plate and one mask encoded, the rest links: only sizes and times are read.
    cv::Mat plate(1080, 1920, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::imwrite((frames / "plate_1001.png").string(), plate);
    cv::Mat mask = cv::Mat::zeros(1080, 1920, CV_8UC1);
    cv::circle(mask, {960, 540}, 300, cv::Scalar(255), cv::FILLED);
    const stdfs::path first_mask = dir.path() / "mask.png";
    cv::imwrite(first_mask.string(), mask);
    for (int i = 1; i < FRAMES; ++i) {
      stdfs::create_hard_link(frames / "plate_1001.png", frames / fmt::format("plate_{}.png", 1001 + i));
    }
    for (int layer = 0; layer < LAYERS; ++layer) {
      session.create_layer(fmt::format("Layer {}", layer + 1));
    }
    for (const twk::seg_session::Layer* layer : twk::seg_session::layers_on_plate(session)) {
      const stdfs::path folder =
          root / twk::clip_layout::sam_subdir() / twk::app::names::name("layer", layer->object_id);
      stdfs::create_directories(folder);
      mask_dirs.push_back(folder);
      for (int i = 0; i < FRAMES; ++i) {
        stdfs::create_hard_link(first_mask, folder / twk::app::names::seq_name(folder, 1001 + i, "png"));
      }
    }
    scenario = dir.path() / "scenario.json";
    twk::fs::write_atomic(scenario, twk::json::dumps({{"commands",
                                                     {{"run", {{{"reply", {{"success", true},
                                                                          {"data", {{"frames_written", 0}}}}}}}}}}}));
    // The markers of a finished run, written once.
    BenchService service(scenario);
    mj::MattingPipelinesMixin jobs(service);
    mj::ClipEntry clip = entry();
    jobs.run_per_object_edge_light(clip, session, {.matte_mode = "regenerate"});
  }

  mj::ClipEntry entry() const {
    mj::ClipEntry clip{.name = "bench", .root_path = root.string()};
    clip.input_asset = twk::clip_status::ClipAsset((root / "frames").string(), "sequence");
    clip.state = twk::clip_status::ClipStatus::MASKED;
    return clip;
  }

  twk::fs::TempDir dir{"twk-edge-light-jobs-bench-"};
  stdfs::path root = dir.path() / "shot";
  stdfs::path scenario;
  twk::seg_session::SegSession session;
  std::vector<stdfs::path> mask_dirs;
};

// The plain listing: every file of every mask folder, stat-ed.
long long list_and_stat(const std::vector<stdfs::path>& folders) {
  long long bytes = 0;
  for (const stdfs::path& folder : folders) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) bytes += st.st_size;
    }
  }
  return bytes;
}

void BM_RepeatedRunAgainstAListing(benchmark::State& state) {
  static Clip clip;
  for (auto _ : state) {
    BenchService service(clip.scenario);
    mj::MattingPipelinesMixin jobs(service);
    mj::ClipEntry entry = clip.entry();
    auto start = Clock::now();
    jobs.run_per_object_edge_light(entry, clip.session, {});
    const double job_sec = twk::clock::seconds_since(start);

    start = Clock::now();
    benchmark::DoNotOptimize(list_and_stat(clip.mask_dirs));
    const double list_sec = twk::clock::seconds_since(start);

    state.counters["job_ms"] = job_sec * 1000.0;
    state.counters["listing_ms"] = list_sec * 1000.0;
    state.counters["ratio"] = job_sec / list_sec;
    state.counters["host_runs"] = static_cast<double>(service.runs_sent());
  }
}
BENCHMARK(BM_RepeatedRunAgainstAListing)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
