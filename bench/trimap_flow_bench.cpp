// The matting host's trimap_flow over its real pipes (a pool as wide as its
// DIS_FLOW lease) against a plain one-thread DIS loop over the same 200 pairs
// of full-HD pictures, in one run. Counters: each side's seconds, the ratio
// (plain over host) and the width the host's lease granted.

#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/trimap_mark_local_flow.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_process.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;
using Clock = std::chrono::steady_clock;

constexpr int PAIRS = 200;
constexpr int PICTURES = 8;

void BM_TrimapFlow(benchmark::State& state) {
  twk::fs::TempDir dir("twk-flow-bench-");
  cv::Mat noise(1080 + 64, 1920 + 64, CV_8UC1);
  cv::randu(noise, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  std::vector<std::string> pictures;
  for (int i = 0; i < PICTURES; ++i) {
    pictures.push_back((dir.path() / fmt::format("plate_{:06d}.png", i)).string());
    cv::imwrite(pictures.back(), noise(cv::Rect(32 - 2 * i, 32, 1920, 1080)));
  }
  Json jobs = Json::array();
  for (int i = 0; i < PAIRS; ++i) {
    Json job = Json::object();
    job["job"] = {{"from", pictures[i % PICTURES]}, {"to", pictures[(i + 1) % PICTURES]},
                  {"path", (dir.path() / fmt::format("host_{}.flo", i)).string()}};
    jobs.push_back(job);
  }
  for (auto _ : state) {
    twk::test_support::HostProcess host({twk::test_support::built_program("matte_host"), "--env", "matting"});
    host.next();  // server_ready
    auto start = Clock::now();
    host.send({{"id", "f"}, {"command", "trimap_flow"}, {"params", {{"jobs", jobs}, {"size", {1080, 1920}}}}});
    const Json answer = host.until_response(std::chrono::minutes(30)).back();
    const double host_s = twk::clock::seconds_since(start);

    start = Clock::now();
    for (int i = 0; i < PAIRS; ++i) {
      const cv::Mat flow = twk::app::trimap_mark_local_flow::pair_flow(
          pictures[i % PICTURES], pictures[(i + 1) % PICTURES], cv::Size(1920, 1080));
      twk::app::trimap_mark_local_flow::write_flo(dir.path() / fmt::format("plain_{}.flo", i), flow);
    }
    const double plain_s = twk::clock::seconds_since(start);
    state.counters["host_s"] = host_s;
    state.counters["plain_s"] = plain_s;
    state.counters["ratio"] = plain_s / host_s;
    state.counters["workers"] = answer["data"]["workers"].get<double>();
  }
}
BENCHMARK(BM_TrimapFlow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
