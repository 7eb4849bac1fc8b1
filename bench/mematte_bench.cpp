// The MEMatte engine's run of 4 full-HD frames through the host's real reader
// and publisher, for each classical variant, against OpenCV's information-flow
// matting run directly on the same frames and trimaps, in one run. Counters:
// frames per second of each, the ratio of each variant's rate to the direct
// solve's, and each one's SAD against the frames' drawn alpha.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/alphamat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/frame_io.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/fs.hpp"
#include "models/mematte/registry.hpp"

namespace {

namespace stdfs = std::filesystem;
using twk::Json;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 4;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Discs with a 12 px ramp over two textured colours, their masks and alphas.
struct Shot {
  Shot() {
    stdfs::create_directories(dir.path() / "frames");
    stdfs::create_directories(dir.path() / "masks");
    for (int i = 0; i < FRAMES; ++i) {
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      names.push_back(name);
      cv::Mat alpha(1080, 1920, CV_32FC1);
      const cv::Point2d centre(900 + 20 * i, 540);
      for (int y = 0; y < alpha.rows; ++y) {
        for (int x = 0; x < alpha.cols; ++x) {
          const double d = std::hypot(x - centre.x, y - centre.y);
          alpha.at<float>(y, x) = static_cast<float>(std::clamp((400.0 + 6.0 - d) / 12.0, 0.0, 1.0));
        }
      }
      cv::Mat noise(alpha.size(), CV_32FC3);
      cv::RNG(i).fill(noise, cv::RNG::NORMAL, 0.0, 0.04);
      const cv::Mat fg = cv::Mat(alpha.size(), CV_32FC3, cv::Scalar(0.2, 0.3, 0.85)) + noise;
      const cv::Mat bg = cv::Mat(alpha.size(), CV_32FC3, cv::Scalar(0.7, 0.45, 0.15)) - noise;
      cv::Mat a3;
      cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, a3);
      cv::Mat frame = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
      frame.convertTo(frame, CV_8UC3, 255.0);
      cv::imwrite((dir.path() / "frames" / name).string(), frame);
      const cv::Mat mask = alpha > 0.5F;
      cv::imwrite((dir.path() / "masks" / name).string(), mask);
      frames.push_back(frame);
      masks.push_back(mask);
      truths.push_back(alpha);
    }
  }
  twk::fs::TempDir dir{"twk-mematte-bench-"};
  std::vector<std::string> names;
  std::vector<cv::Mat> frames, masks, truths;
};

Shot& shot() {
  static Shot shared;
  return shared;
}

void BM_MEMatteRun(benchmark::State& state) {
  Shot& s = shot();
  for (auto _ : state) {
    std::map<std::string, double> fps;
    std::map<std::string, double> sad;
    for (const std::string_view variant : twk::models::mematte::VARIANTS) {
      auto channel = std::make_shared<twk::app::engine_host::emit_channel::EmitChannel>();
      channel->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      twk::matte_host::MattingServer server("matting", channel);
      server.handle_load("load", {{"engine", "mematte"}, {"model_variant", variant},
                                  {"trimap_erode_px", 8}, {"trimap_dilate_px", 8}});
      const stdfs::path out = s.dir.path() / std::string(variant) / "layer_1";
      const auto start = Clock::now();
      server.handle_run("run", {{"frames", s.names}, {"frames_dir", (s.dir.path() / "frames").string()},
                                {"out_dir", out.string()}, {"masks_dir", (s.dir.path() / "masks").string()},
                                {"masks", s.names}});
      fps[std::string(variant)] = FRAMES / since(start);
      double total = 0;
      for (int i = 0; i < FRAMES; ++i) {
        const auto alpha = twk::app::frame_io::read_mask_frame(out / fmt::format("layer_1_{:06d}.png", 1001 + i));
        total += cv::norm(*alpha, s.truths[i], cv::NORM_L1);
      }
      sad[std::string(variant)] = total / FRAMES;
      ::close(channel->fd);
    }
    twk::models::mematte::MEMatteProcessor trimaps("cuda", "classical-guided", 8, 8);
    const auto start = Clock::now();
    double direct_sad = 0;
    for (int i = 0; i < FRAMES; ++i) {
      cv::Mat result;
      cv::alphamat::infoFlow(s.frames[i], trimaps._trimap_for(s.masks[i]), result);
      result.convertTo(result, CV_32F, 1.0 / 255.0);
      direct_sad += cv::norm(result, s.truths[i], cv::NORM_L1);
    }
    const double direct_fps = FRAMES / since(start);
    state.counters["guided_fps"] = fps["classical-guided"];
    state.counters["infoflow_fps"] = fps["classical-infoflow"];
    state.counters["direct_infoflow_fps"] = direct_fps;
    state.counters["guided_ratio"] = fps["classical-guided"] / direct_fps;
    state.counters["infoflow_ratio"] = fps["classical-infoflow"] / direct_fps;
    state.counters["guided_sad"] = sad["classical-guided"];
    state.counters["infoflow_sad"] = sad["classical-infoflow"];
    state.counters["direct_sad"] = direct_sad / FRAMES;
  }
}
BENCHMARK(BM_MEMatteRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
