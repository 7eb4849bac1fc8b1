// The classical video tracker's propagation stream over a 200-frame 1920x1080
// clip with one object (DIS flow, then one GrabCut pass in a band around the
// carried mask, on the working grid), against flow-only warping of the same
// mask (DIS on the same grid, no band refinement). Frames per second are the
// items processed; both run in one process on the same clip.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <cmath>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"

namespace {

namespace sam3 = twk::models::sam3;

constexpr int FRAMES = 200;
const cv::Size PLATE(1920, 1080);

cv::Point centre_at(int frame) { return {400 + 6 * frame, 540 + static_cast<int>(80 * std::sin(frame / 20.0))}; }

cv::Mat truth(int frame) {
  cv::Mat mask = cv::Mat::zeros(PLATE, CV_8UC1);
  cv::ellipse(mask, centre_at(frame), {160, 110}, 0, 0, 360, 255, -1);
  return mask;
}

// The clip, written once as BMP pictures: an orange ellipse gliding over a still texture.
const twk::fs::TempDir& clip() {
  static const std::unique_ptr<twk::fs::TempDir> dir = [] {
    auto made = std::make_unique<twk::fs::TempDir>("twk-sam3-video-bench-");
    cv::Mat texture(PLATE, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(160));
    cv::GaussianBlur(texture, texture, cv::Size(7, 7), 0);
    for (int f = 0; f < FRAMES; ++f) {
      cv::Mat frame = texture.clone();
      frame.setTo(cv::Scalar(40, 140, 240), truth(f));
      cv::imwrite((made->path() / cv::format("%06d.bmp", f)).string(), frame);
    }
    return made;
  }();
  return *dir;
}

double iou(const cv::Mat& a, const cv::Mat& b) { return sam3::classical::iou(a, b); }

void BM_TrackerStream(benchmark::State& state) {
  const std::string folder = clip().path().string();
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, twk::Json::object());
  double last_iou = 0;
  for (auto _ : state) {
    const std::string session = predictor->handle_request({{"type", "start_session"}, {"resource_path", folder}})
                                    .data["session_id"]
                                    .get<std::string>();
    sam3::InferenceState& inner = *predictor->_all_inference_states.at(session).state;
    predictor->model->add_sam2_new_mask(inner, 0, 1, sam3::classical::as_tensor(truth(0)).to(at::kFloat));
    auto stream = predictor->handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
    while (auto record = stream->next()) {
      if (record->frame_index == FRAMES - 1) {
        last_iou = iou(sam3::classical::as_mat(record->outputs.out_binary_masks[0]), truth(FRAMES - 1));
      }
    }
    predictor->handle_request({{"type", "close_session"}, {"session_id", session}});
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["last_iou"] = last_iou;
}
BENCHMARK(BM_TrackerStream)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FlowOnlyWarping(benchmark::State& state) {
  const std::string folder = clip().path().string();
  const cv::Size work(sam3::classical::WORK_SIDE, sam3::classical::WORK_SIDE * PLATE.height / PLATE.width);
  double last_iou = 0;
  for (auto _ : state) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat before, mask;
    cv::resize(truth(0), mask, work, 0, 0, cv::INTER_AREA);
    for (int f = 0; f < FRAMES; ++f) {
      cv::Mat bgr = cv::imread(folder + cv::format("/%06d.bmp", f));
      cv::resize(bgr, bgr, work, 0, 0, cv::INTER_AREA);
      cv::Mat grey;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      if (!before.empty()) {
        cv::Mat flow;
        dis->calc(grey, before, flow);
        cv::Mat map(flow.size(), CV_32FC2);
        for (int y = 0; y < flow.rows; ++y) {
          for (int x = 0; x < flow.cols; ++x) {
            const cv::Point2f d = flow.at<cv::Point2f>(y, x);
            map.at<cv::Point2f>(y, x) = {x + d.x, y + d.y};
          }
        }
        cv::Mat moved;
        cv::remap(mask, moved, map, cv::noArray(), cv::INTER_LINEAR);
        mask = moved > 127;
      }
      before = grey;
    }
    cv::Mat full;
    cv::resize(mask, full, PLATE, 0, 0, cv::INTER_LINEAR);
    last_iou = iou(full > 127, truth(FRAMES - 1));
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["last_iou"] = last_iou;
}
BENCHMARK(BM_FlowOnlyWarping)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
