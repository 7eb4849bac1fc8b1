// The first pass's classical default (run_inference: a flow-aligned temporal
// median with the grain of the plate, a textured fill held from frame to
// frame where no frame shows the background) and the second pass's
// (Pipeline's call: the region repaired from what the other frames show),
// each against cv::inpaint (Telea) of each frame alone, over 85 frames at
// 672x384 (the pipeline's sample size), in one run, on three clips with a
// known answer: the synthetic clip (a grey square crossing stripes) and the
// scene library's clean-up scenes, "walker_removed" (what the walker hides
// shows in other frames) and "standing_removed" (what the standing man hides
// never shows). Each clip is staged as a job stages it (input_video.mp4,
// quadmask_0.mp4, lossless H.264 RGB); the first pass and its cv::inpaint take the frames and
// masks as run_inference reads them back from those movies, each decoding
// them inside its timing (the cv::inpaint side's decode alone is its
// decode_ms counter), the second pass
// and its cv::inpaint the first pass's frames and the masks grown by the
// configuration's dilate_width, as the host gives them, every pixel outside
// the grown region and a feather of 4 px kept from the first pass, as the
// host keeps it.
// Counters: psnr_in_db, inside the removed region as drawn against the frame
// shot without the target; psnr_out_db, outside it against the input as shot
// (what the passes must leave alone: inf when they do); flicker, the mean absolute change from one frame to
// the next over the pixels removed in either, beside truth_flicker, the
// truth's own there; far_share, the share of the removed pixels whose
// background some frame shows that lie more than 30 levels (colour distance)
// off the truth; ghost_share, the share of the target's own pixels where no
// frame shows the background that lie within 10 levels of the target (0
// when the target has no such pixel); grain, the standard deviation of the
// high frequencies of what the removed pixels whose background some frame
// shows add to the truth drawn without the sensor's noise, beside
// truth_grain, the truth's own there (0 when no such pixel); psnr_seen_db,
// where some frame shows the background, psnr_never_db, where none does,
// beside never_inpaint_db, cv::inpaint of each frame's there; psnr_target_db,
// on the target's own pixels (the synthetic square's path); and fps.
// The passes refuse (an error in place of the row) an answer below the
// floor their tests hold: on the synthetic square's path 30 dB for the
// first pass and 25 dB for the second; on the library scenes the first
// pass's 35 dB where some frame shows the background and no worse than
// cv::inpaint where none does.
// first_pass/walker_removed/threads runs the first pass at one thread and at
// every core the process may use (at least 4) in the same run: fps_1,
// fps_n, speed_up and the load average it saw.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/floors.hpp"
#include "bench/load.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/threads.hpp"
#include "models/scene_library/presets.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/fixture.hpp"
#include "models/void/models.hpp"
#include "models/void/second_pass.hpp"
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
// The pixels round the second pass's region that it may change, as the host keeps them.
constexpr int FEATHER_PX = 4;
const char* const SYNTHETIC = "synthetic_square";

// A clip as shot and staged, with what the methods are scored against.
struct Clip {
  std::vector<cv::Mat> input;    // the frames as shot
  std::vector<cv::Mat> truth;    // the frames shot without the target
  std::vector<cv::Mat> clean;    // the same without the sensor's noise
  std::vector<cv::Mat> removed;  // the removed region of each quad mask as drawn
  std::vector<cv::Mat> kept;     // its complement
  std::vector<cv::Mat> either;   // frame t's and t+1's removed regions together
  std::vector<cv::Mat> seen;     // the removed pixels whose background some frame shows
  std::vector<cv::Mat> hidden;   // the target's own pixels where none does
  std::vector<cv::Mat> target;   // the target's own pixels
  std::vector<cv::Mat> never;    // the removed pixels whose background no frame shows
  double never_inpaint_db = 0;   // cv::inpaint of each frame, where no frame shows the background
  double truth_flicker = 0;
  double truth_grain = 0;
  // The first pass's result, and the second pass's masks and regions.
  at::Tensor first_pass;
  at::Tensor pass2_masks;
  std::vector<cv::Mat> pass2_removed;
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

// The clip's frames, truth, quad masks and the target's own pixels: the
// synthetic clip's own, or a library scene drawn once with its target's.
void draw(const std::string& name, Clip& clip, std::vector<cv::Mat>& quads, std::vector<cv::Mat>& target) {
  if (name == SYNTHETIC) {
    void_runtime::SyntheticClip synthetic =
        void_runtime::synthetic_clip({.frames = FRAMES, .width = WIDTH, .height = HEIGHT});
    clip.input = std::move(synthetic.plate);
    clip.truth = std::move(synthetic.background);
    clip.clean = clip.truth;
    quads = std::move(synthetic.quad_masks);
    target = std::move(synthetic.path);
    return;
  }
  const scenes::Scene scene(scenes::cleanup_scene(name, {{WIDTH, HEIGHT}, FRAMES, 1}));
  scenes::Spec noiseless = scene.spec();
  noiseless.noise = 0;
  const scenes::Scene clean(noiseless);
  const auto index = static_cast<std::size_t>(scene.spec().target);
  for (int t = 0; t < FRAMES; ++t) {
    scenes::Frame frame = scene.frame(t);
    clip.input.push_back(std::move(frame.image));
    clip.truth.push_back(std::move(frame.background));
    clip.clean.push_back(clean.frame(t).background);
    quads.push_back(void_runtime::quad_mask_of(frame.alpha[index]));
    target.push_back(frame.visible[index]);
  }
}

// The host loaded for the first pass, aimed at the staged clip.
VoidServer& host() {
  Setup& s = setup();
  static VoidServer held(s.tree.void_root, s.tree.model_path, s.tree.pass1);
  static const bool ready = [] {
    held._ensure_pipeline({{"sample_size", std::to_string(HEIGHT) + "x" + std::to_string(WIDTH)},
                           {"max_video_length", FRAMES},
                           {"temporal_window_size", FRAMES}});
    (*held._config)["data"]["data_rootdir"] = setup().staged.string();
    return true;
  }();
  (void)ready;
  return held;
}

// Keeps what the runtime writes, in memory: each write is a video of its
// own, held as it is.
class Collected : public void_runtime::VideoStream {
 public:
  explicit Collected(std::vector<at::Tensor>& parts) : parts_(parts) {}
  void write(const at::Tensor& videos) override { parts_.push_back(videos); }
  void close() override {}

 private:
  std::vector<at::Tensor>& parts_;
};

// The first pass's result as the runtime wrote it, a video a write.
std::vector<at::Tensor> first_pass_parts(const std::string& name) {
  VoidServer& h = host();
  twk::Json& config = *h._config;
  config["experiment"]["run_seqs"] = name;
  config["experiment"]["save_path"] = (setup().dir.path() / "out" / name).string();
  std::vector<at::Tensor> parts;
  void_runtime::VideoWriters kept = void_runtime::utils_module();
  void_runtime::utils_module() = {nullptr, nullptr, [&parts](const std::string&, const twk::Json&) {
                                    return std::make_unique<Collected>(parts);
                                  },
                                  nullptr};
  void_runtime::run_inference(config, *h._pipeline, *h._vae, *h._generator, name, {-1});
  void_runtime::utils_module() = kept;
  return parts;
}

at::Tensor first_pass_of(const std::string& name) { return at::cat(first_pass_parts(name), 2); }

bool any_pixel(const std::vector<cv::Mat>& masks) {
  return std::any_of(masks.begin(), masks.end(), [](const cv::Mat& mask) { return cv::countNonZero(mask) > 0; });
}

// cv::inpaint (Telea) of each frame alone.
std::vector<cv::Mat> inpainted(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& removed) {
  std::vector<cv::Mat> cleaned(frames.size());
  for (std::size_t t = 0; t < cleaned.size(); ++t) {
    cv::inpaint(frames[t], removed[t], cleaned[t], 3.0, cv::INPAINT_TELEA);
  }
  return cleaned;
}

Clip& clip(const std::string& name) {
  Setup& s = setup();
  const auto found = s.clips.find(name);
  if (found != s.clips.end()) return found->second;
  Clip clip;
  std::vector<cv::Mat> quads, target;
  draw(name, clip, quads, target);
  // The camera stands still: a pixel removed in every frame is never seen.
  cv::Mat never = void_runtime::removed_region(quads.front());
  for (const cv::Mat& quad : quads) never &= void_runtime::removed_region(quad);
  for (std::size_t t = 0; t < quads.size(); ++t) {
    clip.removed.push_back(void_runtime::removed_region(quads[t]));
    clip.kept.push_back(clip.removed.back() == 0);
    clip.seen.push_back(clip.removed.back() & ~never);
    clip.hidden.push_back(target[t] & never);
    clip.never.push_back(clip.removed.back() & never);
    if (t > 0) clip.either.push_back(clip.removed[t - 1] | clip.removed[t]);
  }
  clip.truth_flicker = void_runtime::flicker(clip.truth, clip.either);
  if (any_pixel(clip.seen)) clip.truth_grain = void_runtime::grain(clip.truth, clip.clean, clip.seen);
  clip.target = std::move(target);
  const stdfs::path folder = s.staged / name;
  stdfs::create_directories(folder);
  void_runtime::write_lossless_movie(folder / "input_video.mp4", clip.input);
  void_runtime::write_lossless_movie(folder / "quadmask_0.mp4", quads);
  twk::fs::write_atomic(folder / "prompt.json", R"({"bg": "an empty street"})");
  if (any_pixel(clip.never)) {
    clip.never_inpaint_db = void_runtime::masked_psnr(inpainted(clip.input, clip.removed), clip.truth, clip.never);
  }
  return s.clips.emplace(name, std::move(clip)).first->second;
}

// The staged movies of a clip as run_inference reads them back: the frames
// and each quad mask's removed region.
std::pair<std::vector<cv::Mat>, std::vector<cv::Mat>> read_staged(const std::string& name) {
  const stdfs::path folder = setup().staged / name;
  std::vector<cv::Mat> frames =
      void_runtime::read_movie(folder / "input_video.mp4", FRAMES, {HEIGHT, WIDTH}, cv::INTER_AREA);
  std::vector<cv::Mat> removed;
  for (const cv::Mat& quad :
       void_runtime::read_movie(folder / "quadmask_0.mp4", FRAMES, {HEIGHT, WIDTH}, cv::INTER_NEAREST)) {
    removed.push_back(void_runtime::removed_region(quad));
  }
  return {std::move(frames), std::move(removed)};
}

// The first pass's result and the second pass's masks, made once.
Clip& with_first_pass(const std::string& name) {
  Clip& held = clip(name);
  if (held.first_pass.defined()) return held;
  held.first_pass = first_pass_of(name);
  const twk::Json& data = (*host()._config)["data"];
  held.pass2_masks = std::get<1>(void_runtime::get_video_mask_input(
      name, {.sample_size = {HEIGHT, WIDTH},
             .max_video_length = FRAMES,
             .temporal_window_size = FRAMES,
             .data_rootdir = setup().staged.string(),
             .dilate_width = data.at("dilate_width").get<std::int64_t>()}));
  for (int t = 0; t < FRAMES; ++t) {
    held.pass2_removed.push_back(void_runtime::removed_region(void_runtime::picture_of(held.pass2_masks, t)));
  }
  return held;
}

void report(benchmark::State& state, const Clip& clip, const std::vector<cv::Mat>& cleaned) {
  state.counters["fps"] = benchmark::Counter(FRAMES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["psnr_in_db"] = void_runtime::masked_psnr(cleaned, clip.truth, clip.removed);
  state.counters["psnr_out_db"] = void_runtime::masked_psnr(cleaned, clip.input, clip.kept);
  state.counters["flicker"] = void_runtime::flicker(cleaned, clip.either);
  state.counters["truth_flicker"] = clip.truth_flicker;
  state.counters["grain"] = any_pixel(clip.seen) ? void_runtime::grain(cleaned, clip.clean, clip.seen) : 0.0;
  state.counters["truth_grain"] = clip.truth_grain;
  state.counters["far_share"] = void_runtime::share_apart(cleaned, clip.truth, clip.seen, 30);
  state.counters["ghost_share"] =
      any_pixel(clip.hidden) ? 1.0 - void_runtime::share_apart(cleaned, clip.input, clip.hidden, 10) : 0.0;
  state.counters["psnr_target_db"] = void_runtime::masked_psnr(cleaned, clip.truth, clip.target);
  if (any_pixel(clip.seen)) state.counters["psnr_seen_db"] = void_runtime::masked_psnr(cleaned, clip.truth, clip.seen);
  if (any_pixel(clip.never)) {
    state.counters["psnr_never_db"] = void_runtime::masked_psnr(cleaned, clip.truth, clip.never);
    state.counters["never_inpaint_db"] = clip.never_inpaint_db;
  }
}

// The floors a pass's tests hold (see the top of this file): on the
// synthetic square's path, and on the library scenes when `on_scenes`.
void refuse_below_floors(benchmark::State& state, const std::string& name, double least_on_target, bool on_scenes) {
  if (name == SYNTHETIC) {
    twk::bench::refuse_below(state, "psnr_target_db", state.counters["psnr_target_db"], least_on_target);
    return;
  }
  if (!on_scenes) return;
  if (state.counters.contains("psnr_seen_db")) {
    twk::bench::refuse_below(state, "psnr_seen_db", state.counters["psnr_seen_db"], 35.0);
  }
  if (state.counters.contains("psnr_never_db")) {
    twk::bench::refuse_below(state, "psnr_never_db", state.counters["psnr_never_db"],
                             state.counters["never_inpaint_db"]);
  }
}

std::vector<cv::Mat> pictures_of(const at::Tensor& videos) {
  std::vector<cv::Mat> pictures;
  for (int t = 0; t < FRAMES; ++t) pictures.push_back(void_runtime::picture_of(videos, t));
  return pictures;
}

void run_inference(benchmark::State& state, const std::string& name) {
  const Clip& held = clip(name);
  std::vector<at::Tensor> parts;
  for (auto _ : state) parts = first_pass_parts(name);
  report(state, held, pictures_of(at::cat(parts, 2)));
  refuse_below_floors(state, name, 30.0, true);
}

void inpaint_each_frame(benchmark::State& state, const std::string& name) {
  const Clip& held = clip(name);
  std::vector<cv::Mat> cleaned(FRAMES);
  double decode_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto [frames, removed] = read_staged(name);
    decode_s += twk::clock::seconds_since(start);
    cleaned = inpainted(frames, removed);
  }
  report(state, held, cleaned);
  state.counters["decode_ms"] = 1000.0 * decode_s / static_cast<double>(state.iterations());
}

// The second pass's frames with every pixel outside its grown region and
// the feather the first pass's.
std::vector<cv::Mat> kept_outside(const std::vector<cv::Mat>& refined, const Clip& clip) {
  const std::vector<cv::Mat> first = pictures_of(clip.first_pass);
  const cv::Mat grow = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * FEATHER_PX + 1, 2 * FEATHER_PX + 1});
  std::vector<cv::Mat> out;
  for (std::size_t t = 0; t < refined.size(); ++t) {
    cv::Mat changeable;
    cv::dilate(clip.pass2_removed[t], changeable, grow);
    cv::Mat frame = refined[t].clone();
    first[t].copyTo(frame, changeable == 0);
    out.push_back(frame);
  }
  return out;
}

void second_pass(benchmark::State& state, const std::string& name) {
  const Clip& held = with_first_pass(name);
  const twk::Json& video_model = (*host()._config)["video_model"];
  void_runtime::Pipeline pipeline;
  void_runtime::PipelineCall call{.num_frames = FRAMES,
                                  .height = HEIGHT,
                                  .width = WIDTH,
                                  .num_inference_steps = video_model.at("num_inference_steps").get<std::int64_t>(),
                                  .strength = video_model.at("denoise_strength").get<double>()};
  call.video = held.first_pass;
  call.mask_video = held.pass2_masks;
  call.latents = at::randn({1, (FRAMES - 1) / 4 + 1, 16, HEIGHT / 8, WIDTH / 8});
  at::Tensor result;
  for (auto _ : state) result = pipeline("an empty street", call).videos;
  report(state, held, kept_outside(pictures_of(result), held));
  refuse_below_floors(state, name, 25.0, false);
}

void second_pass_inpaint_each_frame(benchmark::State& state, const std::string& name) {
  const Clip& held = with_first_pass(name);
  const std::vector<cv::Mat> first = pictures_of(held.first_pass);
  std::vector<cv::Mat> cleaned(FRAMES);
  for (auto _ : state) cleaned = inpainted(first, held.pass2_removed);
  report(state, held, kept_outside(cleaned, held));
}

// The first pass at one thread and at every core the process may use (at
// least 4), alternately, in one run: fps_1, fps_n, speed_up (the one's time
// over the other's) and the load the machine had.
void first_pass_threads(benchmark::State& state, const std::string& name) {
  clip(name);
  const int cores = std::max(4, static_cast<int>(twk::threads::usable_cpus()));
  double one = 0, many = 0;
  double load = 0;
  for (auto _ : state) {
    load = std::max(load, twk::bench::load_average());
    for (const int threads : {1, cores}) {
      cv::setNumThreads(threads);
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(first_pass_parts(name));
      (threads == 1 ? one : many) += twk::clock::seconds_since(start);
    }
  }
  cv::setNumThreads(-1);
  const double runs = static_cast<double>(state.iterations());
  state.counters["threads"] = cores;
  state.counters["fps_1"] = FRAMES * runs / one;
  state.counters["fps_n"] = FRAMES * runs / many;
  state.counters["speed_up"] = one / many;
  state.counters["load"] = load;
}

void register_all() {
  std::vector<std::string> names = {SYNTHETIC};
  for (const std::string& name : scenes::cleanup_scene_names()) names.push_back(name);
  using Method = void (*)(benchmark::State&, const std::string&);
  struct Pass {
    std::string label;
    std::string engine;
    Method run;
    Method inpaint;
  };
  const std::vector<Pass> passes = {{"first_pass", "run_inference", run_inference, inpaint_each_frame},
                                    {"second_pass", "pipeline", second_pass, second_pass_inpaint_each_frame}};
  for (const Pass& pass : passes) {
    for (const std::string& name : names) {
      for (const auto& [method, run] : {std::pair(pass.engine, pass.run), std::pair(std::string("inpaint_each_frame"),
                                                                                     pass.inpaint)}) {
        benchmark::RegisterBenchmark((pass.label + "/" + name + "/" + method).c_str(), run, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::RegisterBenchmark("first_pass/walker_removed/threads", first_pass_threads, std::string("walker_removed"))
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
