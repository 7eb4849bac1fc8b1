// The Edge Light engine's run of 48 full-HD frames through the host's real
// reader, window feed and publisher, against a plain loop of the per-frame
// solve alone (no windows, no flow, nothing read or written) on the same
// frames and masks, in one run. The shot is a still disc with a soft edge on
// a texture, with sensor noise and a track that wobbles by a pixel or two, so
// every change of the alpha from frame to frame is flicker. Counters: frames
// per second of each, their ratio, and each one's mean frame-to-frame alpha
// change on the edge (the flicker the window removes).
//
// BM_EdgeLightDrawnScene: 8 full-HD frames of the drawn scene (hair finer than
// a pixel and soft leaves over textured colours), still and moving 2 px a
// frame, through the host; counters: frames per second and the SAD to the
// drawn alpha over the hard mask's own, for the engine and for OpenCV's
// guided filter of the hard mask (radius 4, regulariser 1e-2) called directly
// and kept to the engine's band.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "app/image/frame_io.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "models/edge_light/inference.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"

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
    state.counters["engine_ratio"] = engine_fps / alone_fps;
    state.counters["engine_flicker"] = flicker(windowed, s.edge);
    state.counters["per_frame_flicker"] = flicker(alone, s.edge);
  }
}
BENCHMARK(BM_EdgeLightRun)->Iterations(1)->Unit(benchmark::kSecond);

namespace scene = twk::models::scene_library;

constexpr int DRAWN_FRAMES = 8;

// The shot's frames drawn `step` px a frame apart, on disk for the host.
struct DrawnShot {
  explicit DrawnShot(double step) {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    for (int i = 0; i < DRAWN_FRAMES; ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      scenes.push_back(scene::drawn_scene({COLS, ROWS}, step * i));
      cv::imwrite((dir.path() / "frames" / name).string(), scenes.back().image);
      cv::imwrite((dir.path() / "masks" / name).string(), scenes.back().mask);
    }
  }
  twk::fs::TempDir dir{"twk-edge-light-drawn-bench-"};
  std::vector<std::string> names;
  std::vector<scene::DrawnScene> scenes;
};

void BM_EdgeLightDrawnScene(benchmark::State& state) {
  const double step = static_cast<double>(state.range(0));
  const DrawnShot s(step);
  for (auto _ : state) {
    const stdfs::path out = s.dir.path() / "alpha" / "layer_1";
    state.counters["engine_fps"] = engine_run_fps(s.dir.path(), s.names);
    double engine_ratio = 0;
    for (int i = 0; i < DRAWN_FRAMES; ++i) {
      const auto alpha = twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i));
      engine_ratio += scene::sad_ratio(*alpha, s.scenes[static_cast<std::size_t>(i)].truth) / DRAWN_FRAMES;
    }

    const cv::Mat disc = cv::getStructuringElement(
        cv::MORPH_ELLIPSE, cv::Size(2 * twk::models::edge_light::EDGE_BAND_PX + 1, 2 * twk::models::edge_light::EDGE_BAND_PX + 1));
    const auto start = Clock::now();
    std::vector<cv::Mat> direct;
    for (const scene::DrawnScene& frame : s.scenes) {
      cv::Mat guide;
      frame.image.convertTo(guide, CV_32FC3, 1.0 / 255.0);
      cv::Mat hard;
      frame.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
      cv::Mat soft;
      cv::ximgproc::guidedFilter(guide, hard, soft, 4, 1e-2, -1);
      soft = cv::min(cv::max(soft, 0.0), 1.0);
      cv::Mat core;
      cv::Mat reach;
      cv::erode(frame.mask, core, disc);
      cv::dilate(frame.mask, reach, disc);
      soft.copyTo(hard, reach & ~core);
      direct.push_back(hard);
    }
    state.counters["direct_guided_filter_fps"] = DRAWN_FRAMES / twk::clock::seconds_since(start);
    double direct_ratio = 0;
    for (int i = 0; i < DRAWN_FRAMES; ++i) {
      direct_ratio += scene::sad_ratio(direct[static_cast<std::size_t>(i)], s.scenes[static_cast<std::size_t>(i)].truth) /
                      DRAWN_FRAMES;
    }
    state.counters["engine_ratio"] = engine_ratio;
    state.counters["direct_guided_filter_ratio"] = direct_ratio;
  }
}
BENCHMARK(BM_EdgeLightDrawnScene)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
