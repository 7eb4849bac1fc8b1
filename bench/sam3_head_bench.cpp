// The classical interactive head's decode (a rectangle and a plus pin, three
// candidates at a working size of at most 640 pixels a side, scaled back) on
// a 1920x1080 frame, against cv::grabCut of the same rectangle at full size.
// Masks per second are the items processed over wall time (both sides may
// run OpenCV and LibTorch work on their pools).

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <opencv2/imgproc.hpp>

#include "models/sam3/sam3.hpp"

namespace {

namespace sam3 = twk::models::sam3;

// A noisy plate with an object inside the rectangle (700, 300)-(1200, 800).
const cv::Mat& frame() {
  static const cv::Mat rgb = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::randn(m, cv::Scalar::all(110), cv::Scalar::all(20));
    cv::ellipse(m, {950, 550}, {200, 160}, 15, 0, 360, {190, 70, 50}, -1);
    return m;
  }();
  return rgb;
}

const cv::Rect BOX(700, 300, 500, 500);

void BM_HeadDecodeBoxAndPin(benchmark::State& state) {
  auto model = std::make_shared<sam3::Sam3ImageModel>(sam3::Config{});
  const sam3::InteractiveHeadModule& module = sam3::interactive_head_module();
  const std::shared_ptr<sam3::InteractiveHead> head = module.attach(*model, "");
  const cv::Mat& rgb = frame();
  head->arm();
  head->saw(at::from_blob(rgb.data, {rgb.rows, rgb.cols, 3}, at::kByte).clone());
  const twk::models::nn::TensorMap features = head->take_features();
  const sam3::Box box{double(BOX.x), double(BOX.y), double(BOX.br().x), double(BOX.br().y)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(head->decode(features, {rgb.cols, rgb.rows}, {{950, 550}}, {1}, box, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadDecodeBoxAndPin)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_FullSizeGrabCutOfTheRectangle(benchmark::State& state) {
  cv::Mat bgr;
  cv::cvtColor(frame(), bgr, cv::COLOR_RGB2BGR);
  for (auto _ : state) {
    cv::Mat labels, bg, fg;
    cv::grabCut(bgr, labels, BOX, bg, fg, 5, cv::GC_INIT_WITH_RECT);
    benchmark::DoNotOptimize(labels.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullSizeGrabCutOfTheRectangle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
