// Interactive requests through sam3_host over its protocol, requests per
// second, in one host with the bench-sized stand-in checkpoint: a plus pin
// moved about the same 1920x1080 plate, answered from the encoder-state cache,
// against the same requests after the cache is emptied (so every one encodes
// the plate and captures the head's features again).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace process = twk::process;
using twk::Json;

class Host {
 public:
  Host() {
    twk::models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors",
                                        {.config = twk::models::sam3::scale_config("bench"), .seed = 1});
    cv::Mat plate(1080, 1920, CV_8UC3, cv::Scalar(110, 120, 115));
    cv::circle(plate, {900, 520}, 160, {30, 30, 220}, -1);
    picture_ = (dir_.path() / "plate.png").string();
    cv::imwrite(picture_, plate);
    child_ = process::spawn({twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
                            {.in = process::Stream::Pipe, .out = process::Stream::Pipe, .err = process::Stream::Null});
    out_ = std::make_unique<process::LineReader>(child_.stdout_fd());
    out_->read_line();  // server_ready
    request("load_model", Json::object());
  }
  ~Host() {
    child_.close_stdin();
    child_.stop();
  }

  Json request(const std::string& command, const Json& params) {
    child_.write_stdin(twk::json::dumps(Json{{"id", command}, {"command", command}, {"params", params}}) + "\n");
    while (const std::optional<std::string> line = out_->read_line()) {
      Json event = twk::json::parse(*line);
      if (event["type"] == "response") return event;
    }
    throw std::runtime_error("sam3_host ended during " + command);
  }

  // One plus pin on the disc, moved a little each time; the encoder_hit reported.
  double pin(int step) {
    const Json reply = request("segment_frame_interactive",
                               {{"image_path", picture_},
                                {"output_path", (dir_.path() / "mask.png").string()},
                                {"points", {{880 + step % 40, 500 + step % 30}}},
                                {"point_labels", {1}}});
    return reply["data"]["timings_ms"]["encoder_hit"].get<double>();
  }

 private:
  twk::fs::TempDir dir_{"twk-sam3-interactive-bench-"};
  std::string picture_;
  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
};

Host& host() {
  static Host shared;
  return shared;
}

void BM_PinsMovedFromTheEncoderCache(benchmark::State& state) {
  Host& h = host();
  h.pin(0);
  int step = 0;
  double hits = 0;
  for (auto _ : state) hits += h.pin(++step);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.counters["hit_share"] = hits / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PinsMovedFromTheEncoderCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PinsMovedWithACacheMiss(benchmark::State& state) {
  Host& h = host();
  int step = 0;
  double hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    h.request("invalidate_cache", Json::object());
    state.ResumeTiming();
    hits += h.pin(++step);
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.counters["hit_share"] = hits / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PinsMovedWithACacheMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
