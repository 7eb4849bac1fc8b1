// The first pass's classical default (run_inference: a flow-aligned temporal
// median, cv::inpaint where never seen) against cv::inpaint (Telea) of each
// frame alone, over 85 frames at 672x384 (the pipeline's sample size), in one
// run, on three clips with a known answer: the synthetic clip (a grey square
// crossing stripes) and the scene library's clean-up scenes, "walker_removed"
// (what the walker hides shows in other frames) and "standing_removed" (what
// the standing man hides never shows). Each clip is staged as a job stages it
// (input_video.mp4, quadmask_0.mp4), and cv::inpaint takes the frames and
// masks as run_inference reads them back from those movies.
// Counters: psnr_in_db, inside the removed region against the frame shot
// without the target; psnr_out_db, outside it against the input as shot (what
// the pass must leave alone; both methods carry the movie's compression
// there); flicker, the mean absolute change from one frame to the next over
// the pixels removed in either, beside truth_flicker, the truth's own there;
// and fps.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <map>
#include <string>
#include <vector>

#include "cli/void_host/void_server.hpp"
#include "core/fs.hpp"
#include "models/scene_library/presets.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/fixture.hpp"
#include "models/void/models.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/video_io.hpp"
#include "models/void/void_runtime.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace scenes = twk::models::scene_library;
namespace void_runtime = twk::models::void_runtime;
using twk::void_host::VoidServer;

constexpr int FRAMES = 85;
constexpr int WIDTH = 672;
constexpr int HEIGHT = 384;
const char* const SYNTHETIC = "synthetic_square";

// A clip as shot and staged, with what the methods are scored against.
struct Clip {
  std::vector<cv::Mat> input;    // the frames as shot
  std::vector<cv::Mat> truth;    // the frames shot without the target
  std::vector<cv::Mat> removed;  // the removed region of each quad mask as drawn
  std::vector<cv::Mat> kept;     // its complement
  std::vector<cv::Mat> either;   // frame t's and t+1's removed regions together
  double truth_flicker = 0;
  // The staged movies as run_inference reads them back.
  std::vector<cv::Mat> read_input;
  std::vector<cv::Mat> read_removed;
};

struct Setup {
  twk::fs::TempDir dir{"twk-void-first-pass-bench-"};
  void_runtime::FixtureTree tree;
  stdfs::path staged;
  std::map<std::string, Clip> clips;
};

Setup& setup() {
  static Setup held;
  static const bool ready = [] {
    ::setenv("TARNWICK_CACHE_DIR", (held.dir.path() / "cache").c_str(), 1);
    held.tree = void_runtime::write_fixture(held.dir.path() / "install");
    held.staged = held.dir.path() / "staged";
    return true;
  }();
  (void)ready;
  return held;
}

// The mean absolute change of each frame from the one before, over the pixels
// of `where[t]` for the step from t to t+1, per channel level.
double flicker_of(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& where) {
  double change = 0;
  double samples = 0;
  for (std::size_t t = 0; t + 1 < frames.size(); ++t) {
    cv::Mat difference;
    cv::absdiff(frames[t + 1], frames[t], difference);
    difference.setTo(0, where[t] == 0);
    const cv::Scalar sums = cv::sum(difference);
    change += sums[0] + sums[1] + sums[2];
    samples += 3.0 * cv::countNonZero(where[t]);
  }
  return samples == 0 ? 0.0 : change / samples;
}

// The clip's frames, truth and quad masks: the synthetic clip's own, or a
// library scene drawn once with its target's quad mask.
void draw(const std::string& name, std::vector<cv::Mat>& input, std::vector<cv::Mat>& truth,
          std::vector<cv::Mat>& quads) {
  if (name == SYNTHETIC) {
    void_runtime::SyntheticClip clip =
        void_runtime::synthetic_clip({.frames = FRAMES, .width = WIDTH, .height = HEIGHT});
    input = std::move(clip.plate);
    truth = std::move(clip.background);
    quads = std::move(clip.quad_masks);
    return;
  }
  const scenes::Scene scene(scenes::cleanup_scene(name, {{WIDTH, HEIGHT}, FRAMES, 1}));
  const auto target = static_cast<std::size_t>(scene.spec().target);
  for (int t = 0; t < FRAMES; ++t) {
    scenes::Frame frame = scene.frame(t);
    input.push_back(std::move(frame.image));
    truth.push_back(std::move(frame.background));
    quads.push_back(void_runtime::quad_mask_of(frame.alpha[target]));
  }
}

const Clip& clip(const std::string& name) {
  Setup& s = setup();
  const auto found = s.clips.find(name);
  if (found != s.clips.end()) return found->second;
  Clip clip;
  std::vector<cv::Mat> quads;
  draw(name, clip.input, clip.truth, quads);
  for (std::size_t t = 0; t < quads.size(); ++t) {
    clip.removed.push_back(void_runtime::removed_region(quads[t]));
    clip.kept.push_back(clip.removed.back() == 0);
    if (t > 0) clip.either.push_back(clip.removed[t - 1] | clip.removed[t]);
  }
  clip.truth_flicker = flicker_of(clip.truth, clip.either);
  const stdfs::path folder = s.staged / name;
  stdfs::create_directories(folder);
  void_runtime::write_movie_file(folder / "input_video.mp4", clip.input);
  void_runtime::write_movie_file(folder / "quadmask_0.mp4", quads);
  twk::fs::write_atomic(folder / "prompt.json", R"({"bg": "an empty street"})");
  clip.read_input = void_runtime::read_movie(folder / "input_video.mp4", FRAMES, {HEIGHT, WIDTH}, cv::INTER_AREA);
  for (const cv::Mat& quad :
       void_runtime::read_movie(folder / "quadmask_0.mp4", FRAMES, {HEIGHT, WIDTH}, cv::INTER_NEAREST)) {
    clip.read_removed.push_back(void_runtime::removed_region(quad));
  }
  return s.clips.emplace(name, std::move(clip)).first->second;
}

void report(benchmark::State& state, const Clip& clip, const std::vector<cv::Mat>& cleaned) {
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["psnr_in_db"] = void_runtime::masked_psnr(cleaned, clip.truth, clip.removed);
  state.counters["psnr_out_db"] = void_runtime::masked_psnr(cleaned, clip.input, clip.kept);
  state.counters["flicker"] = flicker_of(cleaned, clip.either);
  state.counters["truth_flicker"] = clip.truth_flicker;
}

void run_inference(benchmark::State& state, const std::string& name) {
  const Clip& held = clip(name);
  Setup& s = setup();
  VoidServer host(s.tree.void_root, s.tree.model_path, s.tree.pass1);
  host._ensure_pipeline({{"sample_size", std::to_string(HEIGHT) + "x" + std::to_string(WIDTH)},
                         {"max_video_length", FRAMES},
                         {"temporal_window_size", FRAMES}});
  twk::Json& config = *host._config;
  config["data"]["data_rootdir"] = s.staged.string();
  config["experiment"]["run_seqs"] = name;
  config["experiment"]["save_path"] = (s.dir.path() / "out" / name).string();
  at::Tensor result;
  void_runtime::VideoWriters kept = void_runtime::utils_module();
  void_runtime::utils_module() = {[&result](const at::Tensor& videos, const std::string&, const twk::Json&) {
                                    result = videos;
                                  },
                                  nullptr};
  for (auto _ : state) {
    void_runtime::run_inference(config, *host._pipeline, *host._vae, *host._generator, name, {-1});
  }
  void_runtime::utils_module() = kept;
  std::vector<cv::Mat> cleaned;
  for (int t = 0; t < FRAMES; ++t) cleaned.push_back(void_runtime::picture_of(result, t));
  report(state, held, cleaned);
}

void inpaint_each_frame(benchmark::State& state, const std::string& name) {
  const Clip& held = clip(name);
  std::vector<cv::Mat> cleaned(FRAMES);
  for (auto _ : state) {
    for (std::size_t t = 0; t < cleaned.size(); ++t) {
      cv::inpaint(held.read_input[t], held.read_removed[t], cleaned[t], 3.0, cv::INPAINT_TELEA);
    }
  }
  report(state, held, cleaned);
}

void register_all() {
  std::vector<std::string> names = {SYNTHETIC};
  for (const std::string& name : scenes::cleanup_scene_names()) names.push_back(name);
  for (const std::string& name : names) {
    benchmark::RegisterBenchmark(("first_pass/" + name + "/run_inference").c_str(), run_inference, name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("first_pass/" + name + "/inpaint_each_frame").c_str(), inpaint_each_frame, name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
