// The classical video tracker's propagation stream on the drawn occlusion
// scene at 1920x1080 (a textured figure that passers-by of its colour hide in
// part and whole, 60 frames, one object given by its first frame's mask),
// against two loops written directly with OpenCV on the same working grid:
// flow-only warping of the mask along DIS flow, and the same flow plus one
// GrabCut pass in a band around the carried mask. Frames per second are the
// items processed (the tracker's masks, given as tensors, are made pictures
// for scoring after the timing: the loops' masks are pictures already);
// mean_iou is over the frames where 200 px or more of the figure show (on
// the scene's 320x180 grid). All run in one process on the
// same clip, each once untimed before it is timed: whichever loop runs first
// would otherwise pay alone for the process's one-time costs (the tracker's
// first pass takes over a second longer than the next ones, none of it in
// its walk of the frames).

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <functional>
#include <map>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/sam3/sam3.hpp"

namespace {

namespace sam3 = twk::models::sam3;
namespace scene_library = twk::models::scene_library;
using scene_library::OCCLUSION_FRAMES;

const scene_library::OcclusionScene& drawn() {
  static const scene_library::OcclusionScene scene(6.0);
  return scene;
}

// The clip, written once as BMP pictures.
const twk::fs::TempDir& clip() {
  static const std::unique_ptr<twk::fs::TempDir> dir = [] {
    auto made = std::make_unique<twk::fs::TempDir>("twk-sam3-video-bench-");
    for (int f = 0; f < OCCLUSION_FRAMES; ++f) {
      cv::imwrite((made->path() / cv::format("%06d.bmp", f)).string(), drawn().picture(f));
    }
    return made;
  }();
  return *dir;
}

// The tracker's masks on the clip as it gives them (plate-sized booleans): a
// session given the first frame's mask, walked forward.
std::map<int, at::Tensor> tracked(sam3::Sam3VideoPredictor& predictor) {
  const std::string session =
      predictor.handle_request({{"type", "start_session"}, {"resource_path", clip().path().string()}})
          .data["session_id"]
          .get<std::string>();
  sam3::InferenceState& inner = *predictor._all_inference_states.at(session).state;
  predictor.model->add_sam2_new_mask(inner, 0, 1, sam3::classical::as_tensor(drawn().visible(0)).to(at::kFloat));
  auto stream = predictor.handle_stream_request(
      {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
  std::map<int, at::Tensor> masks;
  while (auto record = stream->next()) {
    if (record->outputs.out_obj_ids.empty()) continue;
    masks[static_cast<int>(record->frame_index)] = record->outputs.out_binary_masks[0];
  }
  predictor.handle_request({{"type", "close_session"}, {"session_id", session}});
  return masks;
}

void BM_TrackerStream(benchmark::State& state) {
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, twk::Json::object());
  std::map<int, at::Tensor> masks = tracked(*predictor);  // untimed: see the header
  for (auto _ : state) masks = tracked(*predictor);
  state.SetItemsProcessed(state.iterations() * OCCLUSION_FRAMES);
  std::map<int, cv::Mat> pictures;
  for (const auto& [frame, mask] : masks) pictures[frame] = sam3::classical::as_mat(mask) * 255;
  state.counters["mean_iou"] = drawn().figures(pictures).mean_iou;
}
BENCHMARK(BM_TrackerStream)->Unit(benchmark::kSecond)->Iterations(1);

// Where each pixel of `now` came from in `before`, as a remap.
cv::Mat map_of(const cv::Mat& flow) {
  cv::Mat map(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Point2f d = flow.at<cv::Point2f>(y, x);
      map.at<cv::Point2f>(y, x) = {x + d.x, y + d.y};
    }
  }
  return map;
}

// One GrabCut pass settling the mask's edge in a band of `r` px around it.
cv::Mat banded_grabcut(const cv::Mat& bgr, const cv::Mat& mask, int r) {
  if (cv::countNonZero(mask) == 0) return mask;
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::Mat grown, core;
  cv::dilate(mask, grown, disc);
  cv::erode(mask, core, disc);
  cv::Mat labels(mask.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  labels.setTo(cv::GC_PR_BGD, grown);
  labels.setTo(cv::GC_PR_FGD, mask);
  labels.setTo(cv::GC_FGD, core);
  const cv::Rect box = cv::boundingRect(grown);
  const cv::Rect around =
      cv::Rect(box.x - r, box.y - r, box.width + 2 * r, box.height + 2 * r) & cv::Rect(0, 0, mask.cols, mask.rows);
  cv::Mat part = labels(around).clone();
  cv::Mat bg, fg;
  cv::grabCut(bgr(around), part, cv::Rect(), bg, fg, 1, cv::GC_INIT_WITH_MASK);
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_8UC1);
  out(around).setTo(255, (part == cv::GC_FGD) | (part == cv::GC_PR_FGD));
  return out;
}

// A loop carrying the first frame's mask along DIS flow on the working grid,
// each carried mask passed through `settle` (the frame, the mask).
std::map<int, cv::Mat> carried_loop(const std::function<cv::Mat(const cv::Mat&, const cv::Mat&)>& settle) {
  const std::string folder = clip().path().string();
  const cv::Size plate = drawn().size();
  const cv::Size work(sam3::classical::WORK_SIDE, sam3::classical::WORK_SIDE * plate.height / plate.width);
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  std::map<int, cv::Mat> masks;
  cv::Mat before, mask;
  cv::resize(drawn().visible(0), mask, work, 0, 0, cv::INTER_AREA);
  mask = mask > 127;
  for (int f = 0; f < OCCLUSION_FRAMES; ++f) {
    cv::Mat bgr = cv::imread(folder + cv::format("/%06d.bmp", f));
    cv::resize(bgr, bgr, work, 0, 0, cv::INTER_AREA);
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    if (!before.empty()) {
      cv::Mat flow;
      dis->calc(grey, before, flow);
      cv::Mat moved;
      cv::remap(mask, moved, map_of(flow), cv::noArray(), cv::INTER_LINEAR);
      mask = settle(bgr, moved > 127);
    }
    before = grey;
    cv::Mat full;
    cv::resize(mask, full, plate, 0, 0, cv::INTER_LINEAR);
    masks[f] = full > 127;
  }
  return masks;
}

void BM_FlowOnlyWarping(benchmark::State& state) {
  const auto warp_only = [](const cv::Mat&, const cv::Mat& moved) { return moved; };
  std::map<int, cv::Mat> masks = carried_loop(warp_only);  // untimed: see the header
  for (auto _ : state) masks = carried_loop(warp_only);
  state.SetItemsProcessed(state.iterations() * OCCLUSION_FRAMES);
  state.counters["mean_iou"] = drawn().figures(masks).mean_iou;
}
BENCHMARK(BM_FlowOnlyWarping)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FlowPlusGrabCut(benchmark::State& state) {
  const auto settle = [](const cv::Mat& bgr, const cv::Mat& moved) {
    return banded_grabcut(bgr, moved, sam3::classical::WORK_SIDE / 32);
  };
  std::map<int, cv::Mat> masks = carried_loop(settle);  // untimed: see the header
  for (auto _ : state) masks = carried_loop(settle);
  state.SetItemsProcessed(state.iterations() * OCCLUSION_FRAMES);
  state.counters["mean_iou"] = drawn().figures(masks).mean_iou;
}
BENCHMARK(BM_FlowPlusGrabCut)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
