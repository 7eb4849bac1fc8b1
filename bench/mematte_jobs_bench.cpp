// The whole-clip MEMatte job's cost over the bare host: run_mematte over 200
// frames of 1280x720 with a mask sequence, then, in the same benchmark run, the
// very request it sent handed straight to a matte_host through EngineLink.
// Reports the frames per second of both and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

constexpr int FRAMES = 200;

// The real matting host behind the jobs.
struct BenchService : twk::bench::PipelinesHost {
  BenchService() : PipelinesHost({.matte_host = twk::test_support::built_program("matte_host")}) {}
};

struct Clip {
  Clip() {
    ::setenv("TARNWICK_LOGS_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    stdfs::create_directories(root / "frames");
    stdfs::create_directories(root / "masks");
    // One frame and one mask encoded, the rest copies: the host decodes each anyway.
    cv::Mat plate(720, 1280, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::circle(plate, {640, 360}, 200, cv::Scalar(220, 220, 220), cv::FILLED);
    cv::Mat mask = cv::Mat::zeros(720, 1280, CV_8UC1);
    cv::circle(mask, {640, 360}, 200, cv::Scalar(255), cv::FILLED);
    const stdfs::path first_plate = root / "frames" / "plate_1001.png";
    const stdfs::path first_mask = root / "masks" / "mask_1001.png";
    cv::imwrite(first_plate.string(), plate);
    cv::imwrite(first_mask.string(), mask);
    for (int i = 1; i < FRAMES; ++i) {
      stdfs::copy_file(first_plate, root / "frames" / fmt::format("plate_{}.png", 1001 + i));
      stdfs::copy_file(first_mask, root / "masks" / fmt::format("mask_{}.png", 1001 + i));
    }
  }

  mj::ClipEntry entry() const {
    mj::ClipEntry clip{.name = "bench", .root_path = root.string()};
    clip.input_asset = twk::clip_status::ClipAsset((root / "frames").string(), "sequence");
    clip.mask_asset = twk::clip_status::ClipAsset((root / "masks").string(), "sequence");
    clip.state = twk::clip_status::ClipStatus::MASKED;
    return clip;
  }

  twk::fs::TempDir dir{"twk-mematte-jobs-bench-"};
  stdfs::path root = dir.path() / "shot";
};

void BM_RunMEMatteAgainstTheBareHost(benchmark::State& state) {
  static Clip clip;
  for (auto _ : state) {
    BenchService service;
    mj::MattingPipelinesMixin jobs(service);
    mj::ClipEntry entry = clip.entry();
    auto start = Clock::now();
    jobs.run_mematte(entry, {.matte_mode = "regenerate"});
    const double job_sec = twk::clock::seconds_since(start);

    Json request;
    for (const auto& sent : service.matting.sent_requests()) {
      if (sent.command == "run") request = sent.params;
    }
    request["out_dir"] = (clip.dir.path() / "link_out").string();
    Json load = {{"engine", "mematte"}};
    for (const auto& sent : service.matting.sent_requests()) {
      if (sent.command == "load") load = sent.params;
    }
    // Both sides start their host and load the engine inside the time.
    start = Clock::now();
    twk::engine_link::EngineLink link({.env = "matting",
                                       .python_exe = std::nullopt,
                                       .server_script = twk::test_support::built_program("matte_host"),
                                       .repo_root = clip.dir.path()});
    link.request("load", load);
    const Json answer = link.request("run", request);
    const double link_sec = twk::clock::seconds_since(start);
    link.close();

    state.counters["job_fps"] = FRAMES / job_sec;
    state.counters["host_fps"] = FRAMES / link_sec;
    state.counters["ratio"] = link_sec / job_sec;
    state.counters["frames"] = static_cast<double>(answer.value("frames_written", 0LL));
  }
}
BENCHMARK(BM_RunMEMatteAgainstTheBareHost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
