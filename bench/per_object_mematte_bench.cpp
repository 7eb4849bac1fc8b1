// The per-object MEMatte job's cost over the bare host: run_per_object_mematte
// over 4 layers x 250 frames of 1280x720, then, in the same benchmark run, the
// four run requests it sent handed straight to a matte_host through
// EngineLink. The layers' masks are read and planned ahead while the layer
// before is matted, so the ratio should stay near 1.

#include <benchmark/benchmark.h>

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
#include "tests/support/build_paths.hpp"

namespace {

using twk::Json;
namespace stdfs = std::filesystem;
namespace mj = twk::matte_jobs;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 250;
constexpr int LAYERS = 4;

// The real matting host behind the jobs.
struct BenchService : twk::bench::PipelinesHost {
  BenchService() : PipelinesHost({.matte_host = twk::test_support::built_program("matte_host")}) {}
};

// A clip of FRAMES plates with LAYERS discs, each layer's masks in its SAM folder.
struct Clip {
  Clip() {
    ::setenv("TARNWICK_LOGS_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    stdfs::create_directories(root / "frames");
    cv::Mat plate(720, 1280, CV_8UC3, cv::Scalar(30, 30, 30));
    for (int layer = 0; layer < LAYERS; ++layer) {
      cv::circle(plate, centre(layer), 120, cv::Scalar(220, 220, 220), cv::FILLED);
    }
    // One picture encoded per kind, the rest copies: the readers decode each anyway.
    const stdfs::path first_plate = root / "frames" / "plate_1001.png";
    cv::imwrite(first_plate.string(), plate);
    for (int i = 1; i < FRAMES; ++i) {
      stdfs::copy_file(first_plate, root / "frames" / fmt::format("plate_{}.png", 1001 + i));
    }
    for (int layer = 0; layer < LAYERS; ++layer) {
      const twk::seg_session::Layer& made = session.create_layer(fmt::format("Disc {}", layer + 1));
      const stdfs::path folder = twk::clip_layout::ClipLayout(root).sam_layer_dir(made.object_id);
      stdfs::create_directories(folder);
      cv::Mat mask = cv::Mat::zeros(720, 1280, CV_8UC1);
      cv::circle(mask, centre(layer), 120, cv::Scalar(255), cv::FILLED);
      const stdfs::path first = folder / twk::app::names::seq_name(folder, 1001, "png");
      cv::imwrite(first.string(), mask);
      for (int i = 1; i < FRAMES; ++i) {
        stdfs::copy_file(first, folder / twk::app::names::seq_name(folder, 1001 + i, "png"));
      }
    }
  }

  static cv::Point centre(int layer) { return {200 + 290 * layer, 360}; }

  mj::ClipEntry entry() const {
    mj::ClipEntry clip{.name = "bench", .root_path = root.string()};
    clip.input_asset = twk::clip_status::ClipAsset((root / "frames").string(), "sequence");
    clip.state = twk::clip_status::ClipStatus::MASKED;
    return clip;
  }

  twk::fs::TempDir dir{"twk-per-object-bench-"};
  stdfs::path root = dir.path() / "shot";
  twk::seg_session::SegSession session;
};

void BM_RunPerObjectMEMatteAgainstTheBareHost(benchmark::State& state) {
  static Clip clip;
  for (auto _ : state) {
    BenchService service;
    mj::MattingPipelinesMixin jobs(service);
    mj::ClipEntry entry = clip.entry();
    auto start = Clock::now();
    const long long layers = jobs.run_per_object_mematte(entry, clip.session, {.matte_mode = "regenerate"});
    const double job_sec = twk::clock::seconds_since(start);

    std::vector<Json> runs;
    Json load = {{"engine", "mematte"}};
    for (const auto& sent : service.matting.sent_requests()) {
      if (sent.command == "run") runs.push_back(sent.params);
      if (sent.command == "load") load = sent.params;
    }
    // Both sides start their host and load the engine inside the time.
    start = Clock::now();
    twk::engine_link::EngineLink link({.env = "matting",
                                       .python_exe = std::nullopt,
                                       .server_script = twk::test_support::built_program("matte_host"),
                                       .repo_root = clip.dir.path()});
    link.request("load", load);
    long long written = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Json request = runs[i];
      request["out_dir"] = (clip.dir.path() / fmt::format("link_out_{}", i)).string();
      written += link.request("run", request).value("frames_written", 0LL);
    }
    const double link_sec = twk::clock::seconds_since(start);
    link.close();

    state.counters["layers"] = static_cast<double>(layers);
    state.counters["job_fps"] = LAYERS * FRAMES / job_sec;
    state.counters["host_fps"] = static_cast<double>(written) / link_sec;
    state.counters["ratio"] = link_sec / job_sec;
  }
}
BENCHMARK(BM_RunPerObjectMEMatteAgainstTheBareHost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
