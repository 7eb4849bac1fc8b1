// The first pass's classical default (run_inference: a flow-aligned temporal
// median, cv::inpaint where never seen) over 85 frames at 384x672 against
// cv::inpaint (Telea) of each frame alone with the same masks, in one run, on
// the synthetic clip: frames per second and the PSNR inside the square's path.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <memory>

#include "cli/void_host/void_server.hpp"
#include "core/fs.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/fixture.hpp"
#include "models/void/models.hpp"
#include "models/void/synthetic_clip.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace void_runtime = twk::models::void_runtime;
using twk::void_host::VoidServer;

constexpr int FRAMES = 85;

struct Setup {
  twk::fs::TempDir dir{"twk-void-first-pass-bench-"};
  void_runtime::FixtureTree tree;
  void_runtime::SyntheticClip clip;
  stdfs::path staged;
};

Setup& setup() {
  static Setup held;
  static const bool ready = [] {
    Setup& s = held;
    ::setenv("TARNWICK_CACHE_DIR", (s.dir.path() / "cache").c_str(), 1);
    s.tree = void_runtime::write_fixture(s.dir.path() / "install");
    s.clip = void_runtime::synthetic_clip({.frames = FRAMES, .width = 672, .height = 384});
    s.staged = s.dir.path() / "staged";
    stdfs::create_directories(s.staged / "clip");
    void_runtime::write_movie_file(s.staged / "clip" / "input_video.mp4", s.clip.plate);
    void_runtime::write_movie_file(s.staged / "clip" / "quadmask_0.mp4", s.clip.quad_masks);
    twk::fs::write_atomic(s.staged / "clip" / "prompt.json", R"({"bg": "an empty street"})");
    return true;
  }();
  (void)ready;
  return held;
}

void BM_RunInference(benchmark::State& state) {
  Setup& s = setup();
  VoidServer host(s.tree.void_root, s.tree.model_path, s.tree.pass1);
  host._ensure_pipeline({{"sample_size", "384x672"}, {"max_video_length", FRAMES}, {"temporal_window_size", 85}});
  twk::Json& config = *host._config;
  config["data"]["data_rootdir"] = s.staged.string();
  config["experiment"]["run_seqs"] = "clip";
  config["experiment"]["save_path"] = (s.dir.path() / "out").string();
  at::Tensor result;
  void_runtime::VideoWriters kept = void_runtime::utils_module();
  void_runtime::utils_module() = {[&result](const at::Tensor& videos, const std::string&, const twk::Json&) {
                                    result = videos;
                                  },
                                  nullptr};
  for (auto _ : state) {
    void_runtime::run_inference(config, *host._pipeline, *host._vae, *host._generator, "clip", {-1});
  }
  void_runtime::utils_module() = kept;
  std::vector<cv::Mat> cleaned;
  for (int t = 0; t < FRAMES; ++t) {
    const at::Tensor frame = result[0].select(1, t).permute({1, 2, 0}).mul(255).round().to(at::kByte).contiguous();
    cv::Mat rgb(384, 672, CV_8UC3, frame.data_ptr());
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cleaned.push_back(bgr);
  }
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["psnr_db"] = void_runtime::masked_psnr(cleaned, s.clip.background, s.clip.path);
}

void BM_InpaintEachFrameAlone(benchmark::State& state) {
  Setup& s = setup();
  std::vector<cv::Mat> removed;
  for (const cv::Mat& mask : s.clip.quad_masks) removed.push_back(void_runtime::removed_region(mask));
  std::vector<cv::Mat> cleaned(FRAMES);
  for (auto _ : state) {
    for (int t = 0; t < FRAMES; ++t) {
      cv::inpaint(s.clip.plate[static_cast<std::size_t>(t)], removed[static_cast<std::size_t>(t)],
                  cleaned[static_cast<std::size_t>(t)], 3.0, cv::INPAINT_TELEA);
    }
  }
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["psnr_db"] = void_runtime::masked_psnr(cleaned, s.clip.background, s.clip.path);
}

BENCHMARK(BM_RunInference)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_InpaintEachFrameAlone)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
