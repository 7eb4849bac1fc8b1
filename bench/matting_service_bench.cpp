// The matting service's cost over the bare engine link: a run of 500 frames
// of 1280x720 through the test engine of matte_host, sent through
// MattingService::run and as the same request through EngineLink::request,
// each side on its own loaded host. The sides take turns over ROUNDS rounds
// (bench/interleaved.hpp); each figure is the median of its side's rounds and
// "samples" says how many. Every run must answer 500 frames written and one
// progress event a frame, or the benchmark reports the error.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/matting/matting_service.hpp"
#include "bench/interleaved.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/build_paths.hpp"

namespace {

using twk::Json;
namespace stdfs = std::filesystem;
constexpr int FRAMES = 500;
constexpr int ROUNDS = 5;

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

// A run's answer and progress as every run must give them.
void check_run(const std::string& side, const Json& answer, long long progress) {
  const Json* written = answer.is_object() ? twk::json::find(answer, "frames_written") : nullptr;
  if (written == nullptr || *written != FRAMES || progress != FRAMES) {
    throw std::runtime_error(side + " run: " + std::to_string(progress) + " progress event(s), answer " +
                             twk::json::dumps(answer));
  }
}

void BM_RunThroughServiceAndLink(benchmark::State& state) {
  static Plate plate;
  twk::app::matting_service::MattingService service({.matte_host = twk::test_support::built_program("matte_host")});
  service.load("fake_gradient");
  twk::engine_link::EngineLink link({.env = "matting",
                                     .python_exe = std::nullopt,
                                     .server_script = twk::test_support::built_program("matte_host"),
                                     .repo_root = plate.dir.path()});
  link.request("load", {{"engine", "fake_gradient"}});
  const twk::bench::Side through_service{
      "service",
      [&] {
        long long progress = 0;
        const Json answer = service.run(
            plate.request("service"), {.on_progress = [&](long long, long long, const std::string&) { ++progress; }});
        check_run("service", answer, progress);
      },
      FRAMES};
  const twk::bench::Side through_link{
      "link",
      [&] {
        long long progress = 0;
        const Json answer = link.request("run", plate.request("link"),
                                         {.on_progress = [&](long long, long long, const std::string&) { ++progress; }});
        check_run("link", answer, progress);
      },
      FRAMES};
  twk::bench::interleaved(state, ROUNDS, through_service, through_link);
  link.close();
}
BENCHMARK(BM_RunThroughServiceAndLink)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
