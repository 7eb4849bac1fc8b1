// The matting host's run path against the least a run must do: the test engine
// over full-HD frames through the real reader and publisher, beside a plain loop
// that only reads each frame and writes each alpha with OpenCV. The two take
// turns over ROUNDS rounds (bench/interleaved.hpp); each figure is the median
// of its side's rounds and "samples" says how many. Each round checks what it
// wrote: the host's answer says 500 frames and both sides' last alpha is the
// test engine's picture. And the host program answering one 2.7 MB request
// line of 200,000 keys over its pipes.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "bench/interleaved.hpp"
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
constexpr int ROUNDS = 5;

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

// The last frame's alpha in `folder` is the test engine's picture of it.
void check_last_alpha(const std::string& side, const stdfs::path& folder) {
  const cv::Mat alpha = cv::imread((folder / fmt::format("layer_1_{:06d}.png", 1000 + FRAMES)).string(),
                                   cv::IMREAD_UNCHANGED);
  const cv::Mat truth = twk::matte_host::gradient_picture(1080, 1920, FRAMES - 1);
  if (alpha.size() != truth.size() || alpha.type() != truth.type() || cv::norm(alpha, truth, cv::NORM_INF) != 0) {
    throw std::runtime_error(side + ": the last alpha is not the test engine's picture");
  }
}

// The host's run and the plain loop, in turns.
void BM_HostRunAgainstPlainOpenCVLoop(benchmark::State& state) {
  // The host's events go to a file this benchmark reads back: its last answer.
  twk::fs::TempDir out;
  const stdfs::path events = out.path() / "events.jsonl";
  auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
  channel->fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  twk::matte_host::MattingServer server("matting", channel);
  server.handle_load("load", {{"engine", "fake_gradient"}});
  const auto last_response = [&] {
    std::ifstream lines(events);
    Json last;
    for (std::string line; std::getline(lines, line);) {
      Json event = twk::json::parse(line);
      if (event.value("type", "") == "response") last = std::move(event);
    }
    return last;
  };
  const twk::bench::Side host{
      "host",
      [&] {
        const stdfs::path folder = out.path() / "host" / "layer_1";
        server.handle_run("run", {{"frames", plate().names},
                                  {"frames_dir", plate().dir.path().string()},
                                  {"out_dir", folder.string()}});
        const Json answer = last_response();
        if (answer["success"] != true || answer["data"]["frames_written"] != FRAMES) {
          throw std::runtime_error("host run: " + twk::json::dumps(answer));
        }
        check_last_alpha("host run", folder);
      },
      FRAMES};
  const twk::bench::Side plain{
      "plain",
      [&] {
        const stdfs::path folder = out.path() / "plain";
        stdfs::create_directories(folder);
        for (int i = 0; i < FRAMES; ++i) {
          const cv::Mat frame = cv::imread((plate().dir.path() / plate().names[i]).string(), cv::IMREAD_UNCHANGED);
          const cv::Mat alpha = twk::matte_host::gradient_picture(frame.rows, frame.cols, i);
          cv::imwrite((folder / fmt::format("layer_1_{:06d}.png", 1001 + i)).string(), alpha);
        }
        check_last_alpha("plain loop", folder);
      },
      FRAMES};
  twk::bench::interleaved(state, ROUNDS, host, plain);
  ::close(channel->fd);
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

BENCHMARK(BM_HostRunAgainstPlainOpenCVLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HostAnswersALineOfManyKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
