// The MEMatte engine's run of 4 frames at 320x240 and at full HD through the
// host's real reader and publisher, for each classical variant, against OpenCV called directly on
// the same frames and default trimaps: its information-flow matting on the
// band's box, and a guided filter of the hard mask guided by the 8-bit frame
// (the engine's radius and regulariser) kept to the band. One benchmark a scene, so a change that helps one
// and hurts another shows in one run: the drawn scene (hair finer than a pixel
// and soft leaves over textured colours) and the scene library's three
// photographed matting scenes, each moving 2 px a frame. The engine gets the
// truth cut at one half as its mask. The end-to-end run reads PNG frames and
// masks and writes 16-bit PNG alpha, which OpenCV's calls do not; so the
// engine's own solve is timed too, on the same work as OpenCV's calls: the
// frames in memory and their trimaps made before the clock. Counters: frames
// per second of each (`guided_fps`, `infoflow_fps` for the engine's variants
// through the host, `solve_guided_fps`, `solve_infoflow_fps` for their solve
// alone, `direct_..._fps` for OpenCV's calls), each one's SAD to the true alpha
// over the hard mask's own (`..._ratio`; below 1 the matte beats the mask), and
// `solve_infoflow_time_ratio`, the infoflow solve's time over the direct
// infoFlow call's (below 1 the engine is faster). A guided ratio past the
// bound its test holds at that size ends the benchmark as an error.
// BM_MEMatteThreads/<scene> runs the guided variant at full HD at one thread
// and at every core the process may use (at least 4), alternately in one run,
// its solve alone and through the host (the host given that many threads as
// its CPU budget, as its launcher would) on a shot of 12 frames, and checks
// that the host's alphas at both are the same to the byte: solve_fps_1, solve_fps_n,
// solve_speed_up, host_fps_1, host_fps_n, host_speed_up, threads and the load
// the machine had.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/alphamat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "app/cpu_budget.hpp"
#include "app/image/frame_io.hpp"
#include "bench/floors.hpp"
#include "bench/load.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/threads.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"
#include "models/band_matte/band_matte.hpp"
#include "models/mematte/processor.hpp"
#include "models/mematte/registry.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;
using Clock = std::chrono::steady_clock;

namespace scene = twk::models::scene_library;

constexpr int FRAMES = 4;
// The thread rows run a longer shot, so the reading ahead and the writing
// behind a frame's solve show as they do on a real shot, not only its ends.
constexpr int THREAD_FRAMES = 12;
constexpr double STEP_PX = 2.0;
const cv::Size SMALL{320, 240};
const cv::Size FULL_HD{1920, 1080};
const std::string DRAWN = "drawn";

// A frame as the host reads it and the alpha it is scored against.
struct Still {
  cv::Mat image;
  cv::Mat mask;
  cv::Mat truth;
};

std::vector<Still> drawn_frames(cv::Size size, int frames) {
  std::vector<Still> out;
  for (int i = 0; i < frames; ++i) {
    scene::DrawnScene s = scene::drawn_scene(size, STEP_PX * i);
    out.push_back({s.image, s.mask, s.truth});
  }
  return out;
}

std::vector<Still> library_frames(const std::string& name, cv::Size size, int frames) {
  const scene::Scene clip(scene::matting_scene(name, {size, frames, 1}, STEP_PX));
  const std::size_t target = static_cast<std::size_t>(clip.spec().target);
  std::vector<Still> out;
  for (int i = 0; i < frames; ++i) {
    scene::Frame f = clip.frame(i);
    out.push_back({f.image, f.visible[target], f.alpha[target]});
  }
  return out;
}

// A scene's frames and masks on disk for the host.
struct Shot {
  Shot(const std::string& scene_name, cv::Size size, int frames)
      : stills(scene_name == DRAWN ? drawn_frames(size, frames) : library_frames(scene_name, size, frames)) {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    for (int i = 0; i < frames; ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      cv::imwrite((dir.path() / "frames" / name).string(), stills[static_cast<std::size_t>(i)].image);
      cv::imwrite((dir.path() / "masks" / name).string(), stills[static_cast<std::size_t>(i)].mask);
    }
  }
  twk::fs::TempDir dir{"twk-mematte-bench-"};
  std::vector<Still> stills;
  std::vector<std::string> names;
};

// Each scene is drawn once a process at each size and length, at its first benchmark's run.
const Shot& shot(const std::string& scene_name, cv::Size size, int frames = FRAMES) {
  static std::map<std::tuple<std::string, int, int, int>, std::unique_ptr<Shot>> drawn;
  auto& found = drawn[{scene_name, size.width, size.height, frames}];
  if (!found) found = std::make_unique<Shot>(scene_name, size, frames);
  return *found;
}

// The mean SAD ratio over the shot of `alpha_of` each frame and its trimap,
// and its rate.
template <typename AlphaOf>
std::pair<double, double> measured(const Shot& s, const std::vector<cv::Mat>& trimaps, AlphaOf alpha_of) {
  const auto start = Clock::now();
  std::vector<cv::Mat> alphas;
  for (std::size_t i = 0; i < s.stills.size(); ++i) alphas.push_back(alpha_of(s.stills[i], trimaps[i]));
  const double count = static_cast<double>(s.stills.size());
  const double fps = count / twk::clock::seconds_since(start);
  double ratio = 0;
  for (std::size_t i = 0; i < s.stills.size(); ++i) ratio += scene::sad_ratio(alphas[i], s.stills[i].truth) / count;
  return {fps, ratio};
}

// The shot through a matting server running `variant`, its alphas written
// under `out`; the run's seconds.
double host_run(const Shot& s, std::string_view variant, const stdfs::path& out) {
  auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
  channel->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  twk::matte_host::MattingServer server("matting", channel);
  server.handle_load("load", {{"engine", "mematte"}, {"model_variant", variant}});
  const auto start = Clock::now();
  server.handle_run("run", {{"frames", s.names}, {"frames_dir", (s.dir.path() / "frames").string()},
                            {"out_dir", out.string()}, {"masks_dir", (s.dir.path() / "masks").string()},
                            {"masks", s.names}});
  const double seconds = twk::clock::seconds_since(start);
  ::close(channel->fd);
  return seconds;
}

// Each variant through a matting server; its counters.
void engine_counters(benchmark::State& state, const Shot& s) {
  for (const std::string_view variant : twk::models::mematte::VARIANTS) {
    const stdfs::path out = s.dir.path() / std::string(variant) / "layer_1";
    const std::string key = variant == twk::models::mematte::GUIDED ? "guided" : "infoflow";
    state.counters[key + "_fps"] = FRAMES / host_run(s, variant, out);
    double ratio = 0;
    for (int i = 0; i < FRAMES; ++i) {
      const auto alpha = twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i));
      ratio += scene::sad_ratio(*alpha, s.stills[static_cast<std::size_t>(i)].truth) / FRAMES;
    }
    state.counters[key + "_ratio"] = ratio;
  }
}

// The engine's default trimaps of the shot's masks.
std::vector<cv::Mat> default_trimaps(const Shot& s) {
  const twk::models::mematte::MEMatteProcessor defaults("cuda", std::string(twk::models::mematte::GUIDED));
  std::vector<cv::Mat> trimaps;
  for (const Still& frame : s.stills) trimaps.push_back(defaults._trimap_for(frame.mask));
  return trimaps;
}

// Each variant's solve on the frames in memory with the default trimaps, as
// the host's engine calls it per frame; its counters.
void solve_counters(benchmark::State& state, const Shot& s) {
  const std::vector<cv::Mat> trimaps = default_trimaps(s);
  for (const std::string_view variant : twk::models::mematte::VARIANTS) {
    twk::models::mematte::MEMatteProcessor processor("cuda", std::string(variant));
    processor._ensure_loaded();
    const auto [fps, ratio] = measured(s, trimaps, [&](const Still& frame, const cv::Mat& trimap) {
      return processor._infer_single(frame.image, trimap, std::nullopt, frame.mask);
    });
    const std::string key = variant == twk::models::mematte::GUIDED ? "guided" : "infoflow";
    state.counters["solve_" + key + "_fps"] = fps;
    state.counters["solve_" + key + "_ratio"] = ratio;
    processor.unload();
  }
}

// OpenCV's calls on the same frames and the engine's default trimaps; their counters.
void direct_counters(benchmark::State& state, const Shot& s) {
  const std::vector<cv::Mat> trimaps = default_trimaps(s);
  const auto [flow_fps, flow_ratio] = measured(s, trimaps, [](const Still& frame, const cv::Mat& trimap) {
    const cv::Mat unknown = trimap == 128;
    const cv::Rect box = cv::boundingRect(unknown);
    const cv::Rect around = cv::Rect(box.x - 20, box.y - 20, box.width + 40, box.height + 40) &
                            cv::Rect(0, 0, trimap.cols, trimap.rows);
    cv::Mat flowed;
    cv::alphamat::infoFlow(frame.image(around), trimap(around), flowed);
    cv::Mat alpha;
    cv::Mat(trimap == 255).convertTo(alpha, CV_32F, 1.0 / 255.0);
    flowed.convertTo(flowed, CV_32F, 1.0 / 255.0);
    flowed.copyTo(alpha(around));
    return alpha;
  });
  const auto [filter_fps, filter_ratio] = measured(s, trimaps, [](const Still& frame, const cv::Mat& trimap) {
    cv::Mat hard;
    frame.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
    cv::Mat soft;
    cv::ximgproc::guidedFilter(frame.image, hard, soft, twk::models::band_matte::GUIDE_RADIUS,
                               twk::models::band_matte::GUIDE_EPS * 255.0 * 255.0, -1);
    soft = cv::min(cv::max(soft, 0.0), 1.0);
    soft.copyTo(hard, trimap == 128);
    return hard;
  });
  state.counters["direct_infoflow_fps"] = flow_fps;
  state.counters["direct_infoflow_ratio"] = flow_ratio;
  state.counters["direct_guided_filter_fps"] = filter_fps;
  state.counters["direct_guided_filter_ratio"] = filter_ratio;
}

// The guided variant's bound at `size`, as its tests hold it on each scene.
double guided_bound(const std::string& scene_name, cv::Size size) {
  const std::map<std::string, double> small = {
      {DRAWN, 0.45}, {"fur_over_coffee", 0.45}, {"suit_over_garage", 0.65}, {"small_over_rocket", 0.78}};
  const std::map<std::string, double> full_hd = {
      {DRAWN, 0.45}, {"fur_over_coffee", 0.45}, {"suit_over_garage", 0.52}, {"small_over_rocket", 0.64}};
  return (size == SMALL ? small : full_hd).at(scene_name);
}

void run_scene(benchmark::State& state, const std::string& scene_name, cv::Size size) {
  const Shot& s = shot(scene_name, size);
  for (auto _ : state) {
    engine_counters(state, s);
    solve_counters(state, s);
    direct_counters(state, s);
    state.counters["solve_infoflow_time_ratio"] =
        state.counters["direct_infoflow_fps"] / state.counters["solve_infoflow_fps"];
  }
  for (const char* figure : {"guided_ratio", "solve_guided_ratio"}) {
    twk::bench::refuse_above(state, figure, state.counters[figure], guided_bound(scene_name, size));
  }
}

// Where the host writes the thread row's alphas at `threads` threads.
stdfs::path threads_out(const Shot& s, int threads) {
  return s.dir.path() / fmt::format("threads_{}", threads) / "layer_1";
}

// The guided variant at full HD at one thread and at every core the process
// may use (at least 4), alternately: its solve on the frames in memory, then
// the shot through the host; each side's answers are checked against the
// guided bound.
void run_threads(benchmark::State& state, const std::string& scene_name) {
  const Shot& s = shot(scene_name, FULL_HD, THREAD_FRAMES);
  const std::vector<cv::Mat> trimaps = default_trimaps(s);
  const int cores = std::max(4, static_cast<int>(twk::threads::usable_cpus()));
  twk::models::mematte::MEMatteProcessor processor("cuda", std::string(twk::models::mematte::GUIDED));
  processor._ensure_loaded();
  std::map<int, double> solve_seconds, host_seconds, worst;
  double load = 0;
  for (auto _ : state) {
    load = std::max(load, twk::bench::load_average());
    for (const int threads : {1, cores}) {
      cv::setNumThreads(threads);
      ::setenv(std::string(twk::app::cpu_budget::CPU_THREADS_SETTING_ENV).c_str(), std::to_string(threads).c_str(),
               1);
      const auto [fps, ratio] = measured(s, trimaps, [&](const Still& frame, const cv::Mat& trimap) {
        return processor._infer_single(frame.image, trimap, std::nullopt, frame.mask);
      });
      solve_seconds[threads] += THREAD_FRAMES / fps;
      worst[threads] = std::max(worst[threads], ratio);
      host_seconds[threads] += host_run(s, twk::models::mematte::GUIDED, threads_out(s, threads));
    }
  }
  cv::setNumThreads(-1);
  ::unsetenv(std::string(twk::app::cpu_budget::CPU_THREADS_SETTING_ENV).c_str());
  processor.unload();
  const double runs = static_cast<double>(state.iterations());
  state.counters["threads"] = cores;
  state.counters["solve_fps_1"] = THREAD_FRAMES * runs / solve_seconds[1];
  state.counters["solve_fps_n"] = THREAD_FRAMES * runs / solve_seconds[cores];
  state.counters["solve_speed_up"] = solve_seconds[1] / solve_seconds[cores];
  state.counters["host_fps_1"] = THREAD_FRAMES * runs / host_seconds[1];
  state.counters["host_fps_n"] = THREAD_FRAMES * runs / host_seconds[cores];
  state.counters["host_speed_up"] = host_seconds[1] / host_seconds[cores];
  state.counters["load"] = load;
  for (const int threads : {1, cores}) {
    twk::bench::refuse_above(state, fmt::format("solve_guided_ratio at {} threads", threads), worst[threads],
                             guided_bound(scene_name, FULL_HD));
  }
  for (const std::string& name : s.names) {
    const std::string alpha = "layer_1_" + name.substr(name.find('_') + 1);
    if (twk::fs::read_file(threads_out(s, 1) / alpha) != twk::fs::read_file(threads_out(s, cores) / alpha)) {
      state.SkipWithError(("the host's " + alpha + " at " + std::to_string(cores) +
                           " threads differs from the one at 1 thread").c_str());
      return;
    }
  }
}

void register_all() {
  std::vector<std::string> scenes = {DRAWN};
  for (const std::string& name : scene::matting_scene_names()) scenes.push_back(name);
  for (const cv::Size size : {SMALL, FULL_HD}) {
    for (const std::string& name : scenes) {
      const std::string label = fmt::format("BM_MEMatteRun/{}x{}/{}", size.width, size.height, name);
      benchmark::RegisterBenchmark(label.c_str(), run_scene, name, size)->Iterations(1)->Unit(benchmark::kSecond);
    }
  }
  for (const std::string& name : scenes) {
    benchmark::RegisterBenchmark(("BM_MEMatteThreads/" + name).c_str(), run_threads, name)
        ->Iterations(2)
        ->Unit(benchmark::kSecond)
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
