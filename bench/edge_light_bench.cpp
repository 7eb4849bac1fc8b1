// The Edge Light engine's run of 48 full-HD frames through the host's real
// reader, window feed and publisher, against a plain loop of the per-frame
// solve alone (no windows, no flow, nothing read or written) on the same
// frames and masks, in one run. The shot is a still disc with a soft edge on
// a texture, with sensor noise and a track that wobbles by a pixel or two, so
// every change of the alpha from frame to frame is flicker. Counters: frames
// per second of each, `engine_speed_ratio` (the engine's frames per second
// over the solve's alone), and each one's mean frame-to-frame alpha change on
// the edge (the flicker the window removes).
//
// BM_EdgeLightScene/<scene>/step:<px>: one 8-frame window at full HD, still
// (step 0) and moving 2 px a frame, through the host, for the drawn scene
// (hair finer than a pixel and soft leaves over textured colours) and each of
// the scene library's three photographed matting scenes, so a change that
// helps one and hurts another shows in one run. The engine gets the truth cut
// at one half as its mask. Counters: frames per second (`..._fps`) and the SAD
// to the true alpha over the hard mask's own (`..._sad_ratio`; below 1 the
// matte beats the mask), for the engine (`engine_...`), for OpenCV's guided
// filter of the hard mask guided by the 8-bit frame (the engine's radius and
// regulariser) kept to the engine's band (`direct_guided_filter_...`), and for
// alphamat's information-flow matting of the band's trimap on the band's box
// (`direct_infoflow_...`). The engine's ratio past the bound its test holds
// on the scene ends the benchmark as an error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/alphamat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "app/image/frame_io.hpp"
#include "bench/floors.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "models/band_matte/band_matte.hpp"
#include "models/edge_light/inference.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 48;
constexpr int ROWS = 1080;
constexpr int COLS = 1920;

struct Shot {
  Shot() {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    const cv::Point2d centre(960, 540);
    cv::Mat alpha(ROWS, COLS, CV_32FC1);
    for (int y = 0; y < ROWS; ++y) {
      for (int x = 0; x < COLS; ++x) {
        const double d = std::hypot(x - centre.x, y - centre.y);
        alpha.at<float>(y, x) = static_cast<float>(std::clamp((300.0 + 3.0 - d) / 6.0, 0.0, 1.0));
      }
    }
    cv::Mat texture(ROWS, COLS, CV_32FC3);
    cv::RNG(4).fill(texture, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 3.0);
    const cv::Mat fg(ROWS, COLS, CV_32FC3, cv::Scalar(0.1, 0.55, 0.95));
    cv::Mat a3;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, a3);
    const cv::Mat clean = fg.mul(a3) + texture.mul(cv::Scalar::all(1.0) - a3);
    const cv::Mat on = alpha > 0.5F;
    cv::Mat near;
    cv::dilate(on, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(41, 41)));
    cv::Mat core;
    cv::erode(on, core, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(41, 41)));
    edge = near & ~core;
    cv::RNG rng(9);
    for (int i = 0; i < FRAMES; ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      cv::Mat noise(ROWS, COLS, CV_32FC3);
      rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.015);
      cv::Mat frame;
      cv::Mat(clean + noise).convertTo(frame, CV_8UC3, 255.0);
      cv::Mat mask = cv::Mat::zeros(ROWS, COLS, CV_8UC1);
      cv::circle(mask, {960 + rng.uniform(-2, 3), 540 + rng.uniform(-2, 3)}, 302 + rng.uniform(-2, 3),
                 cv::Scalar(255), cv::FILLED);
      cv::imwrite((dir.path() / "frames" / name).string(), frame);
      cv::imwrite((dir.path() / "masks" / name).string(), mask);
      frames.push_back(frame);
      masks.push_back(mask);
    }
  }
  twk::fs::TempDir dir{"twk-edge-light-bench-"};
  std::vector<std::string> names;
  std::vector<cv::Mat> frames, masks;
  cv::Mat edge;
};

Shot& shot() {
  static Shot shared;
  return shared;
}

// The mean absolute change of the alpha on the edge from one frame to the next.
double flicker(const std::vector<cv::Mat>& alphas, const cv::Mat& edge) {
  double total = 0;
  for (std::size_t i = 1; i < alphas.size(); ++i) {
    total += cv::norm(alphas[i], alphas[i - 1], cv::NORM_L1, edge) / cv::countNonZero(edge);
  }
  return total / static_cast<double>(alphas.size() - 1);
}

// Edge Light through a matting server over a shot's frames and masks (the
// folders "frames" and "masks" of `dir`) into alpha/layer_1; its frames per second.
double engine_run_fps(const stdfs::path& dir, const std::vector<std::string>& names) {
  auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
  channel->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  twk::matte_host::MattingServer server("matting", channel);
  server.handle_load("load", {{"engine", "edge_light"}, {"overlap", 2}, {"seed", 0}});
  const auto start = Clock::now();
  server.handle_run("run", {{"frames", names},
                            {"frames_dir", (dir / "frames").string()},
                            {"out_dir", (dir / "alpha" / "layer_1").string()},
                            {"masks_dir", (dir / "masks").string()},
                            {"masks", names},
                            {"crop_windows", twk::Json(std::vector<twk::Json>(names.size(), nullptr))},
                            {"plate_size", {ROWS, COLS}}});
  const double fps = static_cast<double>(names.size()) / twk::clock::seconds_since(start);
  ::close(channel->fd);
  return fps;
}

void BM_EdgeLightRun(benchmark::State& state) {
  Shot& s = shot();
  for (auto _ : state) {
    const stdfs::path out = s.dir.path() / "alpha" / "layer_1";
    const double engine_fps = engine_run_fps(s.dir.path(), s.names);
    std::vector<cv::Mat> windowed;
    for (int i = 0; i < FRAMES; ++i) {
      windowed.push_back(*twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i)));
    }

    const auto start = Clock::now();
    std::vector<cv::Mat> alone;
    for (int i = 0; i < FRAMES; ++i) alone.push_back(twk::models::edge_light::solve_frame(s.frames[i], s.masks[i]));
    const double alone_fps = FRAMES / twk::clock::seconds_since(start);

    state.counters["engine_fps"] = engine_fps;
    state.counters["per_frame_fps"] = alone_fps;
    state.counters["engine_speed_ratio"] = engine_fps / alone_fps;
    state.counters["engine_flicker"] = flicker(windowed, s.edge);
    state.counters["per_frame_flicker"] = flicker(alone, s.edge);
  }
}
BENCHMARK(BM_EdgeLightRun)->Iterations(1)->Unit(benchmark::kSecond);

namespace scene = twk::models::scene_library;

constexpr int WINDOW_FRAMES = 8;
const std::string DRAWN = "drawn";

// A frame as the host reads it and the alpha it is scored against.
struct Still {
  cv::Mat image;
  cv::Mat mask;
  cv::Mat truth;
};

std::vector<Still> drawn_frames(double step) {
  std::vector<Still> out;
  for (int i = 0; i < WINDOW_FRAMES; ++i) {
    scene::DrawnScene s = scene::drawn_scene({COLS, ROWS}, step * i);
    out.push_back({s.image, s.mask, s.truth});
  }
  return out;
}

std::vector<Still> library_frames(const std::string& name, double step) {
  const scene::Scene clip(scene::matting_scene(name, {{COLS, ROWS}, WINDOW_FRAMES, 1}, step));
  const std::size_t target = static_cast<std::size_t>(clip.spec().target);
  std::vector<Still> out;
  for (int i = 0; i < WINDOW_FRAMES; ++i) {
    scene::Frame f = clip.frame(i);
    out.push_back({f.image, f.visible[target], f.alpha[target]});
  }
  return out;
}

// A scene's window drawn `step` px a frame apart, on disk for the host.
struct SceneShot {
  SceneShot(const std::string& scene_name, double step)
      : stills(scene_name == DRAWN ? drawn_frames(step) : library_frames(scene_name, step)) {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    for (std::size_t i = 0; i < stills.size(); ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      cv::imwrite((dir.path() / "frames" / name).string(), stills[i].image);
      cv::imwrite((dir.path() / "masks" / name).string(), stills[i].mask);
    }
  }
  twk::fs::TempDir dir{"twk-edge-light-scene-bench-"};
  std::vector<Still> stills;
  std::vector<std::string> names;
};

// Each scene and step is drawn once a process, at its benchmark's first run.
const SceneShot& scene_shot(const std::string& scene_name, double step) {
  static std::map<std::pair<std::string, double>, std::unique_ptr<SceneShot>> drawn;
  auto& found = drawn[{scene_name, step}];
  if (!found) found = std::make_unique<SceneShot>(scene_name, step);
  return *found;
}

// The engine's band round a frame's mask: its core and its reach.
struct Band {
  cv::Mat core;
  cv::Mat reach;
};

Band band_of(const cv::Mat& mask) {
  const int px = twk::models::edge_light::EDGE_BAND_PX;
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * px + 1, 2 * px + 1));
  Band band;
  cv::erode(mask, band.core, disc);
  cv::dilate(mask, band.reach, disc);
  return band;
}

// OpenCV's guided filter of the hard mask, kept to the engine's band.
cv::Mat direct_guided_filter(const Still& frame) {
  const Band band = band_of(frame.mask);
  cv::Mat hard;
  frame.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
  cv::Mat soft;
  cv::ximgproc::guidedFilter(frame.image, hard, soft, twk::models::band_matte::GUIDE_RADIUS,
                             twk::models::band_matte::GUIDE_EPS * 255.0 * 255.0, -1);
  soft = cv::min(cv::max(soft, 0.0), 1.0);
  soft.copyTo(hard, band.reach & ~band.core);
  return hard;
}

// Alphamat's information flow on the engine's band as a trimap, over the
// band's box grown by the band.
cv::Mat direct_infoflow(const Still& frame) {
  const Band band = band_of(frame.mask);
  cv::Mat trimap(frame.mask.size(), CV_8UC1, cv::Scalar(0));
  trimap.setTo(128, band.reach);
  trimap.setTo(255, band.core);
  const int px = twk::models::edge_light::EDGE_BAND_PX;
  const cv::Rect box = cv::boundingRect(band.reach & ~band.core);
  const cv::Rect around = cv::Rect(box.x - px, box.y - px, box.width + 2 * px, box.height + 2 * px) &
                          cv::Rect(0, 0, trimap.cols, trimap.rows);
  cv::Mat flowed;
  cv::alphamat::infoFlow(frame.image(around), trimap(around), flowed);
  cv::Mat alpha;
  band.core.convertTo(alpha, CV_32F, 1.0 / 255.0);
  flowed.convertTo(flowed, CV_32F, 1.0 / 255.0);
  flowed.copyTo(alpha(around));
  return alpha;
}

// The rate of `alpha_of` over the shot's frames and its mean SAD ratio.
template <typename AlphaOf>
std::pair<double, double> measured(const SceneShot& s, AlphaOf alpha_of) {
  const auto start = Clock::now();
  std::vector<cv::Mat> alphas;
  for (const Still& frame : s.stills) alphas.push_back(alpha_of(frame));
  const double fps = static_cast<double>(alphas.size()) / twk::clock::seconds_since(start);
  double ratio = 0;
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    ratio += scene::sad_ratio(alphas[i], s.stills[i].truth) / static_cast<double>(alphas.size());
  }
  return {fps, ratio};
}

// The engine's bound on each scene as its test holds it (on windows still and
// moving 2 px a frame).
double engine_bound(const std::string& scene_name) {
  const std::map<std::string, double> most = {
      {DRAWN, 0.45}, {"fur_over_coffee", 0.45}, {"suit_over_garage", 0.66}, {"small_over_rocket", 0.8}};
  return most.at(scene_name);
}

void BM_EdgeLightScene(benchmark::State& state, const std::string& scene_name) {
  const SceneShot& s = scene_shot(scene_name, static_cast<double>(state.range(0)));
  for (auto _ : state) {
    const stdfs::path out = s.dir.path() / "alpha" / "layer_1";
    state.counters["engine_fps"] = engine_run_fps(s.dir.path(), s.names);
    double engine_sad_ratio = 0;
    for (int i = 0; i < WINDOW_FRAMES; ++i) {
      const auto alpha = twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i));
      engine_sad_ratio += scene::sad_ratio(*alpha, s.stills[static_cast<std::size_t>(i)].truth) / WINDOW_FRAMES;
    }
    state.counters["engine_sad_ratio"] = engine_sad_ratio;
    const auto [filter_fps, filter_ratio] = measured(s, direct_guided_filter);
    state.counters["direct_guided_filter_fps"] = filter_fps;
    state.counters["direct_guided_filter_sad_ratio"] = filter_ratio;
    const auto [flow_fps, flow_ratio] = measured(s, direct_infoflow);
    state.counters["direct_infoflow_fps"] = flow_fps;
    state.counters["direct_infoflow_sad_ratio"] = flow_ratio;
  }
  twk::bench::refuse_above(state, "engine_sad_ratio", state.counters["engine_sad_ratio"], engine_bound(scene_name));
}

void register_scenes() {
  std::vector<std::string> scenes = {DRAWN};
  for (const std::string& name : scene::matting_scene_names()) scenes.push_back(name);
  for (const std::string& name : scenes) {
    benchmark::RegisterBenchmark(("BM_EdgeLightScene/" + name).c_str(), BM_EdgeLightScene, name)
        ->ArgName("step")
        ->Arg(0)
        ->Arg(2)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_scenes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
