// The MEMatte engine's run of 4 full-HD frames of the drawn scene (hair finer
// than a pixel and soft leaves over textured colours, moving 2 px a frame)
// through the host's real reader and publisher, for each classical variant,
// against OpenCV called directly on the same frames and default trimaps: its
// information-flow matting on the band's box, and a guided filter of the
// hard mask (radius 4, regulariser 1e-2) kept to the band. Counters: frames
// per second of each and each one's SAD to the drawn alpha over the hard
// mask's own (below 1 the matte beats the mask).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/alphamat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "app/image/frame_io.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "models/mematte/registry.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 4;

namespace scene = twk::models::scene_library;

struct Shot {
  Shot() {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    for (int i = 0; i < FRAMES; ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      scenes.push_back(scene::drawn_scene({1920, 1080}, 2.0 * i));
      cv::imwrite((dir.path() / "frames" / name).string(), scenes.back().image);
      cv::imwrite((dir.path() / "masks" / name).string(), scenes.back().mask);
    }
  }
  twk::fs::TempDir dir{"twk-mematte-bench-"};
  std::vector<std::string> names;
  std::vector<scene::DrawnScene> scenes;
};

Shot& shot() {
  static Shot shared;
  return shared;
}

// The mean SAD ratio over the shot of `alpha_of` each frame, and its rate.
template <typename AlphaOf>
std::pair<double, double> measured(const Shot& s, AlphaOf alpha_of) {
  const auto start = Clock::now();
  std::vector<cv::Mat> alphas;
  for (int i = 0; i < FRAMES; ++i) alphas.push_back(alpha_of(i));
  const double fps = FRAMES / twk::clock::seconds_since(start);
  double ratio = 0;
  for (int i = 0; i < FRAMES; ++i) ratio += scene::sad_ratio(alphas[i], s.scenes[i].truth) / FRAMES;
  return {fps, ratio};
}

void BM_MEMatteRun(benchmark::State& state) {
  Shot& s = shot();
  for (auto _ : state) {
    for (const std::string_view variant : twk::models::mematte::VARIANTS) {
      auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
      channel->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      twk::matte_host::MattingServer server("matting", channel);
      server.handle_load("load", {{"engine", "mematte"}, {"model_variant", variant}});
      const stdfs::path out = s.dir.path() / std::string(variant) / "layer_1";
      const auto start = Clock::now();
      server.handle_run("run", {{"frames", s.names}, {"frames_dir", (s.dir.path() / "frames").string()},
                                {"out_dir", out.string()}, {"masks_dir", (s.dir.path() / "masks").string()},
                                {"masks", s.names}});
      const std::string key = variant == twk::models::mematte::GUIDED ? "guided" : "infoflow";
      state.counters[key + "_fps"] = FRAMES / twk::clock::seconds_since(start);
      double ratio = 0;
      for (int i = 0; i < FRAMES; ++i) {
        const auto alpha = twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i));
        ratio += scene::sad_ratio(*alpha, s.scenes[static_cast<std::size_t>(i)].truth) / FRAMES;
      }
      state.counters[key + "_ratio"] = ratio;
      ::close(channel->fd);
    }
    twk::models::mematte::MEMatteProcessor trimaps("cuda", "classical-guided");
    std::vector<cv::Mat> bands;
    for (const scene::DrawnScene& frame : s.scenes) bands.push_back(trimaps._trimap_for(frame.mask));
    const auto [flow_fps, flow_ratio] = measured(s, [&](int i) {
      const cv::Mat& trimap = bands[static_cast<std::size_t>(i)];
      const cv::Mat unknown = trimap == 128;
      const cv::Rect box = cv::boundingRect(unknown);
      const cv::Rect around = cv::Rect(box.x - 20, box.y - 20, box.width + 40, box.height + 40) &
                              cv::Rect(0, 0, trimap.cols, trimap.rows);
      cv::Mat flowed;
      cv::alphamat::infoFlow(s.scenes[static_cast<std::size_t>(i)].image(around), trimap(around), flowed);
      cv::Mat alpha;
      cv::Mat(trimap == 255).convertTo(alpha, CV_32F, 1.0 / 255.0);
      flowed.convertTo(flowed, CV_32F, 1.0 / 255.0);
      flowed.copyTo(alpha(around));
      return alpha;
    });
    const auto [filter_fps, filter_ratio] = measured(s, [&](int i) {
      const scene::DrawnScene& frame = s.scenes[static_cast<std::size_t>(i)];
      cv::Mat guide;
      frame.image.convertTo(guide, CV_32FC3, 1.0 / 255.0);
      cv::Mat hard;
      frame.mask.convertTo(hard, CV_32F, 1.0 / 255.0);
      cv::Mat soft;
      cv::ximgproc::guidedFilter(guide, hard, soft, 4, 1e-2, -1);
      soft = cv::min(cv::max(soft, 0.0), 1.0);
      soft.copyTo(hard, bands[static_cast<std::size_t>(i)] == 128);
      return hard;
    });
    state.counters["direct_infoflow_fps"] = flow_fps;
    state.counters["direct_infoflow_ratio"] = flow_ratio;
    state.counters["direct_guided_filter_fps"] = filter_fps;
    state.counters["direct_guided_filter_ratio"] = filter_ratio;
  }
}
BENCHMARK(BM_MEMatteRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
