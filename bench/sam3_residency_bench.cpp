// Giving the card back and taking it again in sam3_host, over its protocol,
// with a ~270 MB stand-in checkpoint on the simulated card: "offload" then
// "load_model" (the weights go to host memory and come back) against "unload"
// then "load_model" (the model is built again), in one host. Each cycle also
// counts the bytes the park copied back from the card, which the RAM
// originals keep at the buffers alone after the first park.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace process = twk::process;
using twk::Json;

constexpr std::string_view PARK_LINE = "[sam3_cli] SAM3 park: ";

class Host {
 public:
  Host() {
    twk::models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors",
                                        {.config = twk::models::sam3::scale_config("bench"), .seed = 1});
    child_ = process::spawn({twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
                            {.in = process::Stream::Pipe, .out = process::Stream::Pipe, .err = process::Stream::Pipe});
    out_ = std::make_unique<process::LineReader>(child_.stdout_fd());
    errors_ = std::jthread([this] {
      process::LineReader err(child_.stderr_fd());
      while (const std::optional<std::string> line = err.read_line()) {
        if (!line->starts_with(PARK_LINE)) continue;
        std::lock_guard lock(mutex_);
        park_bytes_ = std::stoll(line->substr(PARK_LINE.size()));
      }
    });
    out_->read_line();  // server_ready
    request("load_model");
  }
  ~Host() {
    child_.close_stdin();
    child_.stop();
  }

  // The response to `command`, progress left out.
  Json request(const std::string& command) {
    child_.write_stdin(twk::json::dumps(Json{{"id", command}, {"command", command}}) + "\n");
    while (const std::optional<std::string> line = out_->read_line()) {
      Json event = twk::json::parse(*line);
      if (event["type"] == "response") return event;
    }
    throw std::runtime_error("sam3_host ended during " + command);
  }

  // The bytes the latest park copied from the card, once its line has come.
  std::int64_t park_bytes() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (park_bytes_ >= 0) return std::exchange(park_bytes_, -1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  twk::fs::TempDir dir_{"twk-sam3-residency-bench-"};
  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
  std::mutex mutex_;
  std::int64_t park_bytes_ = -1;
  std::jthread errors_;
};

Host& host() {
  static Host running;
  return running;
}

void BM_OffloadThenLoad(benchmark::State& state) {
  Host& h = host();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (h.request("offload")["data"]["parked"] != true) state.SkipWithError("nothing parked");
    bytes = h.park_bytes();
    h.request("load_model");
  }
  state.counters["card_to_host_bytes_per_cycle"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OffloadThenLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UnloadThenLoad(benchmark::State& state) {
  Host& h = host();
  for (auto _ : state) {
    h.request("unload");
    h.request("load_model");
  }
  state.counters["card_to_host_bytes_per_cycle"] = 0;  // an unload drops the weights, copying nothing back
}
BENCHMARK(BM_UnloadThenLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
