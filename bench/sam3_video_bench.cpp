// The classical video tracker's propagation stream, scene by scene, against
// two loops written directly with OpenCV on the same working grid: flow-only
// warping of the mask along DIS flow, and the same flow plus one GrabCut pass
// in a band around the carried mask. Every method starts from the target's
// truth mask on the first frame. The scenes: the drawn occlusion scene (a
// textured figure that passers-by of its colour hide in part and whole, 60
// frames) at 640x360 and 1920x1080, and the scene library's tracking scenes
// (a walker cut from photographs past look-alikes, crossed by one, hidden by a
// passer-by, behind a post, under a pan and a lighting change, walking out of
// the frame, with sensor noise and JPEG; 90 frames) at 640x480 and
// 1920x1080; its crowd cases (where people meet: neighbours shifting on their
// feet, a walker slowing or stopping by them, a woman crossing in front, a
// second man behind him on the first frame) at 640x480,
// "slows_by_shifting_neighbour" also at 1920x1080; and the scene library's
// motion cases (a walker who stops and walks on at 3 and 5 px a
// frame, a flat red square, plain discs that swing or stop, a head turning
// against its body; 60 frames) at 640x480 and 1920x1080, the discs also on a
// 1080x1920 portrait plate. One benchmark per method, scene and size
// ("tracker/passer_by/640x480", "tracker/stopping_walker@5/1920x1080").
//
// Frames per second are the items processed over wall time (the tracker's
// masks, given as tensors, are made pictures for scoring after the timing: the
// loops' masks are pictures already). mean_iou is against the target's visible mask: on
// the drawn scene over the frames where 200 px or more of the figure show on
// its 320x180 grid, on a library scene over the frames where 64 px or more of
// the walker show. The tracker's mean IoU below the floor its tests hold on
// the scene ends the benchmark as an error. Each clip is drawn and written as BMP pictures once, and
// its benchmarks run one after the other; each method runs once untimed
// before it is timed: whichever runs first would otherwise pay alone for the
// process's one-time costs (the tracker's first pass takes over a second
// longer than the next ones, none of it in its walk of the frames).

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/floors.hpp"
#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"
#include "models/scene_library/crowd_cases.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/motion_cases.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/scene_library/presets.hpp"

namespace {

namespace sam3 = twk::models::sam3;
namespace scene_library = twk::models::scene_library;

constexpr const char* DRAWN = "drawn_occlusion";
constexpr int LIBRARY_FRAMES = 90;
constexpr int MOTION_FRAMES = 60;

// A clip on disk with the target's visible truth per frame.
struct Clip {
  std::string scene;
  cv::Size size;
  std::unique_ptr<twk::fs::TempDir> dir;
  std::vector<cv::Mat> truth;
  std::unique_ptr<scene_library::OcclusionScene> drawn;  // the drawn scene scores on its own grid

  int frames() const { return static_cast<int>(truth.size()); }
  double mean_iou(const std::map<int, cv::Mat>& masks) const {
    return drawn ? drawn->figures(masks).mean_iou : scene_library::track_figures(masks, truth).mean_iou;
  }
  std::string picture(int f) const { return (dir->path() / cv::format("%06d.bmp", f)).string(); }
};

std::unique_ptr<Clip> drawn_clip(cv::Size size) {
  auto clip = std::make_unique<Clip>();
  clip->dir = std::make_unique<twk::fs::TempDir>("twk-sam3-video-bench-");
  clip->drawn = std::make_unique<scene_library::OcclusionScene>(size.width / 320.0);
  for (int f = 0; f < scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite(clip->picture(f), clip->drawn->picture(f));
    clip->truth.push_back(clip->drawn->visible(f));
  }
  return clip;
}

// A scene of the library: a tracking scene by its name, or a motion case as
// its name and pace ("stopping_walker@5"; 3 px a frame when none is given).
std::unique_ptr<Clip> library_clip(const std::string& name, cv::Size size) {
  auto clip = std::make_unique<Clip>();
  clip->dir = std::make_unique<twk::fs::TempDir>("twk-sam3-video-bench-");
  const std::vector<std::string>& motion = scene_library::motion_case_names();
  const std::vector<std::string>& crowd = scene_library::crowd_case_names();
  const std::size_t at = name.find('@');
  const std::string base = name.substr(0, at);
  const double pace = at == std::string::npos ? 3.0 : std::stod(name.substr(at + 1));
  const bool is_motion = std::find(motion.begin(), motion.end(), base) != motion.end();
  const bool is_crowd = std::find(crowd.begin(), crowd.end(), name) != crowd.end();
  const scene_library::Shot shot{size, LIBRARY_FRAMES, 1};
  const scene_library::Scene scene(is_motion  ? scene_library::motion_case(base, {size, MOTION_FRAMES, 1}, pace)
                                   : is_crowd ? scene_library::crowd_case(name, shot)
                                              : scene_library::tracking_scene(name, shot));
  for (int f = 0; f < scene.spec().frames; ++f) {
    scene_library::Frame frame = scene.frame(f);
    cv::imwrite(clip->picture(f), frame.image);
    clip->truth.push_back(frame.visible[static_cast<std::size_t>(scene.spec().target)]);
  }
  return clip;
}

// The clip of a scene at a size, drawn when first asked for. One is held at a
// time: the benchmarks of a clip are registered together.
const Clip& clip(const std::string& scene, cv::Size size) {
  static std::unique_ptr<Clip> held;
  if (!held || held->scene != scene || held->size != size) {
    held.reset();
    held = scene == DRAWN ? drawn_clip(size) : library_clip(scene, size);
    held->scene = scene;
    held->size = size;
  }
  return *held;
}

// The tracker's masks on the clip as it gives them (plate-sized booleans): a
// session given the first frame's mask, walked forward.
std::map<int, at::Tensor> tracked(sam3::Sam3VideoPredictor& predictor, const Clip& clip) {
  const std::string session =
      predictor.handle_request({{"type", "start_session"}, {"resource_path", clip.dir->path().string()}})
          .data["session_id"]
          .get<std::string>();
  sam3::InferenceState& inner = *predictor._all_inference_states.at(session).state;
  predictor.model->add_sam2_new_mask(inner, 0, 1, sam3::classical::as_tensor(clip.truth[0]).to(at::kFloat));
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

// The tracker's floor on a scene as its tests hold one: the drawn occlusion
// scene's mean IoU, the IoU the library scenes' test holds where the walker
// shows whole, the stopping walker's mean IoU at 640x480 and the swaying
// discs' on a portrait plate. None for the cases no test holds.
std::optional<double> tracker_floor(const std::string& scene, cv::Size size) {
  const std::string base = scene.substr(0, scene.find('@'));
  if (scene == DRAWN) return 0.95;
  if (base == "stopping_walker" && size == cv::Size(640, 480)) return 0.9;
  if ((base == "swinging_disc" || base == "stop_start_disc") && size.height > size.width) return 0.9;
  const std::vector<std::string>& library = scene_library::tracking_scene_names();
  if (std::find(library.begin(), library.end(), scene) != library.end()) return 0.8;
  return std::nullopt;
}

void tracker_stream(benchmark::State& state, const std::string& scene, cv::Size size) {
  const Clip& frames = clip(scene, size);
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, twk::Json::object());
  std::map<int, at::Tensor> masks = tracked(*predictor, frames);  // untimed: see the header
  for (auto _ : state) masks = tracked(*predictor, frames);
  state.SetItemsProcessed(state.iterations() * frames.frames());
  std::map<int, cv::Mat> pictures;
  for (const auto& [frame, mask] : masks) pictures[frame] = sam3::classical::as_mat(mask) * 255;
  state.counters["mean_iou"] = frames.mean_iou(pictures);
  if (const std::optional<double> floor = tracker_floor(scene, size)) {
    twk::bench::refuse_below(state, "mean_iou", state.counters["mean_iou"], *floor);
  }
}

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

using Settle = std::function<cv::Mat(const cv::Mat&, const cv::Mat&)>;

// A loop carrying the first frame's mask along DIS flow on the working grid,
// each carried mask passed through `settle` (the frame, the mask).
std::map<int, cv::Mat> carried_loop(const Clip& clip, const Settle& settle) {
  const cv::Size plate = clip.size;
  const double scale = static_cast<double>(sam3::classical::WORK_SIDE) / std::max(plate.width, plate.height);
  const cv::Size work(static_cast<int>(std::lround(plate.width * scale)),
                      static_cast<int>(std::lround(plate.height * scale)));
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  std::map<int, cv::Mat> masks;
  cv::Mat before, mask;
  cv::resize(clip.truth[0], mask, work, 0, 0, cv::INTER_AREA);
  mask = mask > 127;
  for (int f = 0; f < clip.frames(); ++f) {
    cv::Mat bgr = cv::imread(clip.picture(f));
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

void flow_loop(benchmark::State& state, const std::string& scene, cv::Size size, const Settle& settle) {
  const Clip& frames = clip(scene, size);
  std::map<int, cv::Mat> masks = carried_loop(frames, settle);  // untimed: see the header
  for (auto _ : state) masks = carried_loop(frames, settle);
  state.SetItemsProcessed(state.iterations() * frames.frames());
  state.counters["mean_iou"] = frames.mean_iou(masks);
}

void register_clip(const std::string& scene, cv::Size size) {
  const std::string at = "/" + scene + "/" + std::to_string(size.width) + "x" + std::to_string(size.height);
  const Settle warp_only = [](const cv::Mat&, const cv::Mat& moved) { return moved; };
  const Settle grabcut = [](const cv::Mat& bgr, const cv::Mat& moved) {
    return banded_grabcut(bgr, moved, sam3::classical::WORK_SIDE / 32);
  };
  for (auto* benchmark : {
           benchmark::RegisterBenchmark(("tracker" + at).c_str(), tracker_stream, scene, size),
           benchmark::RegisterBenchmark(("flow_only" + at).c_str(), flow_loop, scene, size, warp_only),
           benchmark::RegisterBenchmark(("flow_grabcut" + at).c_str(), flow_loop, scene, size, grabcut),
       }) {
    benchmark->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
}

void register_all() {
  register_clip(DRAWN, {1920, 1080});
  register_clip(DRAWN, {640, 360});
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    for (const std::string& name : scene_library::tracking_scene_names()) register_clip(name, size);
  }
  for (const std::string& name : scene_library::crowd_case_names()) register_clip(name, {640, 480});
  register_clip("slows_by_shifting_neighbour", {1920, 1080});
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    for (const std::string& name : scene_library::motion_case_names()) {
      if (name == "stopping_walker") {
        register_clip(name + "@3", size);
        register_clip(name + "@5", size);
      } else {
        register_clip(name, size);
      }
    }
  }
  register_clip("swinging_disc", {1080, 1920});
  register_clip("stop_start_disc", {1080, 1920});
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
