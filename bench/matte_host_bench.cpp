// The matting host's run path against the least a run must do: the test engine
// over full-HD frames through the real reader and publisher, beside a plain loop
// that only reads each frame and writes each alpha with OpenCV. And the host
// program answering one 2.7 MB request line of 200,000 keys over its pipes.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "cli/matte_host/engines/fake_gradient.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;

constexpr int FRAMES = 500;

struct Plate {
  Plate() {
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, 0, 255);
    for (int i = 0; i < FRAMES; ++i) {
      names.push_back(fmt::format("frame_{:06d}.png", 1001 + i));
      // Links keep the fixture small on disk; every read still decodes a file.
      if (i == 0) {
        cv::imwrite((dir.path() / names[0]).string(), frame);
      } else {
        stdfs::create_hard_link(dir.path() / names[0], dir.path() / names.back());
      }
    }
  }
  twk::fs::TempDir dir{"twk-matte-bench-"};
  std::vector<std::string> names;
};

Plate& plate() {
  static Plate shared;
  return shared;
}

void BM_HostRun(benchmark::State& state) {
  auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
  channel->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  twk::matte_host::MattingServer server("matting", channel);
  server.handle_load("load", {{"engine", "fake_gradient"}});
  twk::fs::TempDir out;
  for (auto _ : state) {
    server.handle_run("run", {{"frames", plate().names},
                              {"frames_dir", plate().dir.path().string()},
                              {"out_dir", (out.path() / "layer_1").string()}});
  }
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
  ::close(channel->fd);
}

void BM_PlainOpenCVLoop(benchmark::State& state) {
  twk::fs::TempDir out;
  for (auto _ : state) {
    for (int i = 0; i < FRAMES; ++i) {
      const cv::Mat frame = cv::imread((plate().dir.path() / plate().names[i]).string(),
                                       cv::IMREAD_UNCHANGED);
      const cv::Mat alpha = twk::matte_host::gradient_picture(frame.rows, frame.cols, i);
      cv::imwrite((out.path() / fmt::format("layer_1_{:06d}.png", 1001 + i)).string(), alpha);
    }
  }
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

// A request whose params hold 200,000 keys (2.7 MB on one line), sent to the
// running host, until its answer (a refusal: nothing is loaded) is back.
void BM_HostAnswersALineOfManyKeys(benchmark::State& state) {
  std::string line = R"({"id": "wide", "command": "memory_preflight", "params": {)";
  for (int i = 0; i < 200'000; ++i) line += fmt::format("{}\"k{:06d}\": 1", i ? ", " : "", i);
  line += "}}\n";
  twk::process::Child host = twk::process::spawn(
      {twk::test_support::built_program("matte_host"), "--env", "matting"},
      {.in = twk::process::Stream::Pipe, .out = twk::process::Stream::Pipe});
  twk::process::LineReader out(host.stdout_fd());
  out.read_line();  // server_ready
  auto answered = [&] {
    while (const std::optional<std::string> event = out.read_line()) {
      if (twk::json::parse(*event).value("type", "") == "response") return true;
    }
    return false;
  };
  for (auto _ : state) {
    if (!host.write_stdin(line) || !answered()) {
      state.SkipWithError("the host gave no answer");
      break;
    }
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  host.stop();
}

BENCHMARK(BM_HostRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainOpenCVLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HostAnswersALineOfManyKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
