// Interactive requests through sam3_host over its protocol, in one host with
// the bench-sized stand-in checkpoint, on the scene library's bust at
// 1920x1080 (a head and shoulders over a cat's fur of like colours) with the
// scene's pins (one plus pin on each part, minus pins round it): the request
// answered from the encoder-state cache, the same request after the cache is
// emptied (so it encodes the plate and captures the head's features again),
// and beside them a plain GrabCut of the same frame from the same pins' discs
// on the same 640-pixel grid. Each reports the mask's IoU with the truth.
// The cache's figure is the mean of HIT_REQUESTS requests, the miss's of
// MISS_REQUESTS, and "samples" says how many; every request must answer
// success with the cache hit or miss that its side asks for, or the
// benchmark reports the error instead of a time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "models/sam3/package.hpp"
#include "models/scene_library/presets.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace process = twk::process;
using twk::Json;

namespace library = twk::models::scene_library;

constexpr int HIT_REQUESTS = 20;
constexpr int MISS_REQUESTS = 5;

struct Shot {
  cv::Mat picture;
  cv::Mat truth;
  library::Prompt prompt;
};

const Shot& shot() {
  static const Shot made = [] {
    const library::Scene scene(library::segmentation_scene("bust_over_cat", {{1920, 1080}, 1, 1}));
    const library::Frame frame = scene.frame(0);
    return Shot{frame.image, frame.visible[0], scene.prompt()};
  }();
  return made;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
  const double either = cv::countNonZero(a | b);
  return either == 0 ? 1.0 : cv::countNonZero(a & b) / either;
}

Json pins_of(const library::Prompt& prompt) {
  Json points = Json::array();
  for (const cv::Point2d& p : prompt.plus) points.push_back({p.x, p.y});
  for (const cv::Point2d& p : prompt.minus) points.push_back({p.x, p.y});
  return points;
}

Json labels_of(const library::Prompt& prompt) {
  Json labels = Json::array();
  for (std::size_t i = 0; i < prompt.plus.size(); ++i) labels.push_back(1);
  for (std::size_t i = 0; i < prompt.minus.size(); ++i) labels.push_back(0);
  return labels;
}

class Host {
 public:
  Host() {
    twk::models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors",
                                        {.config = twk::models::sam3::scale_config("bench"), .seed = 1});
    picture_ = (dir_.path() / "plate.png").string();
    cv::imwrite(picture_, shot().picture);
    child_ = process::spawn({twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
                            {.in = process::Stream::Pipe, .out = process::Stream::Pipe, .err = process::Stream::Null});
    out_ = std::make_unique<process::LineReader>(child_.stdout_fd());
    out_->read_line();  // server_ready
    request("load_model", Json::object());
  }
  ~Host() {
    child_.close_stdin();
    child_.stop();
  }

  Json request(const std::string& command, const Json& params) {
    child_.write_stdin(twk::json::dumps(Json{{"id", command}, {"command", command}, {"params", params}}) + "\n");
    while (const std::optional<std::string> line = out_->read_line()) {
      Json event = twk::json::parse(*line);
      if (event["type"] == "response") return event;
    }
    throw std::runtime_error("sam3_host ended during " + command);
  }

  // The scene's pins; the encoder_hit reported. std::runtime_error when the
  // request fails.
  double pin() {
    const Json reply = request("segment_frame_interactive", {{"image_path", picture_},
                                                             {"output_path", mask_path()},
                                                             {"points", pins_of(shot().prompt)},
                                                             {"point_labels", labels_of(shot().prompt)}});
    if (reply["success"] != true) throw std::runtime_error("segment_frame_interactive: " + twk::json::dumps(reply));
    return reply["data"]["timings_ms"]["encoder_hit"].get<double>();
  }

  // The last answer's IoU with the truth.
  double mask_iou() const { return iou(cv::imread(mask_path(), cv::IMREAD_GRAYSCALE) > 127, shot().truth); }

 private:
  std::string mask_path() const { return (dir_.path() / "mask.png").string(); }

 public:

 private:
  twk::fs::TempDir dir_{"twk-sam3-interactive-bench-"};
  std::string picture_;
  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
};

Host& host() {
  static Host shared;
  return shared;
}

// Each request of `state` through `one`, which answers the request's
// encoder_hit; the benchmark ends with the error when a request fails or
// is not the hit (1) or miss (0) that `wanted` says.
template <class One>
void requests(benchmark::State& state, double wanted, One one) {
  Host& h = host();
  try {
    for (auto _ : state) {
      if (const double hit = one(h); hit != wanted) {
        state.SkipWithError(("encoder_hit " + std::to_string(hit) + ", not " + std::to_string(wanted)).c_str());
        break;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["samples"] = static_cast<double>(state.iterations());
  state.counters["iou"] = h.mask_iou();
}

void BM_PinsFromTheEncoderCache(benchmark::State& state) {
  host().pin();  // the plate encoded once, before the timed requests
  requests(state, 1, [](Host& h) { return h.pin(); });
}
BENCHMARK(BM_PinsFromTheEncoderCache)->Unit(benchmark::kMillisecond)->Iterations(HIT_REQUESTS)->UseRealTime();

void BM_PinsWithACacheMiss(benchmark::State& state) {
  requests(state, 0, [&state](Host& h) {
    state.PauseTiming();
    h.request("invalidate_cache", Json::object());
    state.ResumeTiming();
    return h.pin();
  });
}
BENCHMARK(BM_PinsWithACacheMiss)->Unit(benchmark::kMillisecond)->Iterations(MISS_REQUESTS)->UseRealTime();

// Plain GrabCut from the pins' discs on the frame brought to 640 pixels a
// side: probable background round the plus pins, each pin's disc sure.
void BM_PlainGrabCut(benchmark::State& state) {
  const Shot& s = shot();
  const double scale = 640.0 / std::max(s.picture.cols, s.picture.rows);
  cv::Mat found;
  for (auto _ : state) {
    cv::Mat small;
    cv::resize(s.picture, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat labels(small.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
    const int reach = 160, radius = 6;
    for (const cv::Point2d& p : s.prompt.plus) {
      labels(cv::Rect(cv::Point(p * scale) - cv::Point(reach, reach), cv::Size(2 * reach, 2 * reach)) &
             cv::Rect(cv::Point(), small.size()))
          .setTo(cv::GC_PR_BGD);
    }
    for (const cv::Point2d& p : s.prompt.plus) cv::circle(labels, p * scale, radius, cv::GC_FGD, -1);
    for (const cv::Point2d& p : s.prompt.minus) cv::circle(labels, p * scale, radius, cv::GC_BGD, -1);
    cv::Mat bg, fg;
    cv::grabCut(small, labels, cv::Rect(), bg, fg, 5, cv::GC_INIT_WITH_MASK);
    cv::resize((labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD), found, s.picture.size(), 0, 0, cv::INTER_LINEAR);
  }
  state.counters["iou"] = iou(found > 127, s.truth);
}
BENCHMARK(BM_PlainGrabCut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
