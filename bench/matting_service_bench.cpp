// The matting service's cost over the bare engine link: one run of 500 frames
// of 1280x720 through the test engine of matte_host, sent once through
// MattingService::run and once as the same request through EngineLink::request,
// in one benchmark run. Reports both wall times and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/matting/matting_service.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using twk::Json;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 500;

struct Plate {
  Plate() {
    ::setenv("TARNWICK_LOGS_DIR", (dir.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    stdfs::create_directories(frames);
    // One frame encoded, the rest copies: the host decodes each one anyway.
    const std::string first = (frames / "frame_001001.png").string();
    cv::imwrite(first, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(40, 90, 160)));
    names.push_back("frame_001001.png");
    for (int i = 1; i < FRAMES; ++i) {
      names.push_back(fmt::format("frame_{:06d}.png", 1001 + i));
      stdfs::copy_file(first, frames / names.back());
    }
  }

  Json request(const std::string& out) const {
    return {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", (dir.path() / out).string()}};
  }

  twk::fs::TempDir dir{"twk-matting-bench-"};
  stdfs::path frames = dir.path() / "plate";
  std::vector<std::string> names;
};

void BM_RunThroughServiceAndLink(benchmark::State& state) {
  static Plate plate;
  for (auto _ : state) {
    twk::app::matting_service::MattingService service({.matte_host = twk::test_support::built_program("matte_host")});
    service.load("fake_gradient");
    long long frames = 0;
    auto start = Clock::now();
    service.run(plate.request("service"),
                {.on_progress = [&](long long, long long, const std::string&) { ++frames; }});
    const double service_sec = twk::clock::seconds_since(start);

    twk::engine_link::EngineLink link({.env = "matting",
                                       .python_exe = std::nullopt,
                                       .server_script = twk::test_support::built_program("matte_host"),
                                       .repo_root = plate.dir.path()});
    link.request("load", {{"engine", "fake_gradient"}});
    start = Clock::now();
    link.request("run", plate.request("link"),
                 {.on_progress = [&](long long, long long, const std::string&) { ++frames; }});
    const double link_sec = twk::clock::seconds_since(start);
    link.close();

    state.counters["service_sec"] = service_sec;
    state.counters["link_sec"] = link_sec;
    state.counters["ratio"] = service_sec / link_sec;
    state.counters["frames"] = static_cast<double>(frames);
  }
}
BENCHMARK(BM_RunThroughServiceAndLink)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
