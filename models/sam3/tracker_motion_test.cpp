// The classical video tracker on the scene library's motion cases: a walker
// who stops and walks on, plain discs that swing or stop on a portrait
// plate, a flat red square and a bust whose head turns against its body.
// Each target is whole and in plain view all the clip long, so a frame with
// no mask is a frame lost for nothing.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <iostream>
#include <set>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/fs.hpp"
#include "core/threads.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/sam3.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/motion_cases.hpp"

namespace twk::models::sam3 {
namespace {

struct MotionWalk {
  std::vector<cv::Mat> truth;
  std::vector<cv::Mat> head;  // the bust's visible hair and face, when the target is one
  std::map<int, cv::Mat> masks;
  std::set<int> lost;
};

// The walk forward over the clip in `folder` from the truth on its first
// frame, to its end or to frame `last`.
void walk_in(MotionWalk& out, const fs::TempDir& folder, int last = -1) {
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  predictor->model->presence_gate = [&](const TrackingState&, std::int64_t, std::int64_t frame, double pixels) {
    if (pixels <= 0) out.lost.insert(static_cast<int>(frame));
    return true;
  };
  const Json request = {{"type", "start_session"}, {"resource_path", folder.path().string()}};
  const Json session = predictor->handle_request(request).data["session_id"];
  InferenceState& state = *predictor->_all_inference_states.at(session.get<std::string>()).state;
  if (last >= 0) {
    state.hooks[std::string(FRAME_GUARD_ENTRY)] =
        std::make_shared<FrameGuard>([last](std::int64_t frame, bool) { return frame > last; });
  }
  predictor->model->add_sam2_new_mask(state, 0, 1, classical::as_tensor(out.truth[0]).to(at::kFloat));
  auto stream = predictor->handle_stream_request(
      {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
  while (auto record = stream->next()) {
    if (!record->outputs.out_obj_ids.empty()) {
      out.masks[static_cast<int>(record->frame_index)] = classical::as_mat(record->outputs.out_binary_masks[0]) * 255;
    }
  }
}

// The scene's frames as pictures in `folder`, from `first` to before `end`.
void write_frames(const scene_library::Scene& scene, const fs::TempDir& folder, int first, int end,
                  MotionWalk* truth = nullptr) {
  const auto target = static_cast<std::size_t>(scene.spec().target);
  for (int f = first; f < end; ++f) {
    const scene_library::Frame frame = scene.frame(f);
    cv::imwrite((folder.path() / cv::format("%06d.bmp", f)).string(), frame.image);
    if (truth == nullptr) continue;
    truth->truth.push_back(frame.visible[target]);
    truth->head.push_back(frame.head);
  }
}

// The walk forward from the target's truth on the first frame.
MotionWalk motion_walk(const scene_library::Spec& spec) {
  const scene_library::Scene scene(spec);
  const fs::TempDir clip("twk-sam3-motion-");
  MotionWalk out;
  write_frames(scene, clip, 0, spec.frames, &out);
  walk_in(out, clip);
  return out;
}

// The least share of the head's truth a frame's mask covers (a lost frame
// covers none); 1 when the target has no head.
double least_head_covered(const MotionWalk& walk) {
  double least = 1;
  for (std::size_t f = 0; f < walk.head.size(); ++f) {
    const cv::Mat& head = walk.head[f];
    if (head.empty() || cv::countNonZero(head) == 0) continue;
    const auto mask = walk.masks.find(static_cast<int>(f));
    const double covered = mask == walk.masks.end() ? 0 : cv::countNonZero(head & mask->second);
    least = std::min(least, covered / cv::countNonZero(head));
  }
  return least;
}

struct Case {
  std::string name;
  cv::Size size;
  int frames;
  double pace;
  double least_iou;
};

TEST(TrackerMotion, TargetsThatStopStartOrSwayAreFollowedWholeOnEveryFrame) {
  const std::vector<Case> cases = {
      {"stopping_walker", {640, 480}, 50, 2, 0.9}, {"stopping_walker", {640, 480}, 50, 5, 0.9},
      {"swinging_disc", {360, 640}, 50, 3, 0.9},   {"swinging_disc", {640, 480}, 50, 3, 0.9},
      {"stop_start_disc", {360, 640}, 50, 3, 0.9},
      {"swinging_disc", {1080, 1920}, 50, 3, 0.9}, {"swinging_disc", {1920, 1080}, 50, 3, 0.9},
      {"stop_start_disc", {1080, 1920}, 50, 3, 0.9}, {"stop_start_disc", {1920, 1080}, 50, 3, 0.9},
      {"flat_square", {640, 480}, 50, 1, 0.9},     {"turning_head", {640, 480}, 50, 1, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + cv::format(" %dx%d at %.0f px a frame", c.size.width, c.size.height, c.pace));
    const MotionWalk walk = motion_walk(scene_library::motion_case(c.name, {c.size, c.frames, 1}, c.pace));
    const double mean_iou = scene_library::track_figures(walk.masks, walk.truth).mean_iou;
    const double head = least_head_covered(walk);
    const int lost = c.frames - static_cast<int>(walk.masks.size());
    std::cout << c.name << " " << c.size.width << "x" << c.size.height << " pace " << c.pace << ": lost " << lost
              << " of " << c.frames << ", mean IoU " << cv::format("%.3f", mean_iou) << ", head covered at least "
              << cv::format("%.3f", head) << "; lost:";
    for (const int f : walk.lost) std::cout << " " << f;
    std::cout << "\n";
    EXPECT_LE(lost, c.frames / 50);
    EXPECT_GE(mean_iou, c.least_iou);
    EXPECT_GE(head, 0.8) << "a head that turns against its body is still the figure's";
  }
}

// A frame's backdrop comes from the frames near it, so the first 100 frames
// of a clip are followed alike whether 300 more frames of the walk come
// after them or none.
TEST(TrackerMotion, AFramesMaskDoesNotDependOnTheClipsLength) {
  constexpr int SHORT = 100;
  constexpr int LONG = 400;
  scene_library::Spec spec = scene_library::motion_case("stopping_walker", {{320, 240}, LONG, 2}, 3);
  spec.light = 0;  // the light's ramp runs over the whole clip
  spec.actors[0].at.x = 0.25 * spec.size.width;
  const scene_library::Scene scene(spec);
  const fs::TempDir short_clip("twk-sam3-short-"), long_clip("twk-sam3-long-");
  MotionWalk short_walk, long_walk;
  write_frames(scene, short_clip, 0, SHORT, &short_walk);
  write_frames(scene, long_clip, 0, LONG, &long_walk);
  walk_in(short_walk, short_clip);
  walk_in(long_walk, long_clip, SHORT - 1);
  ASSERT_EQ(short_walk.masks.size(), static_cast<std::size_t>(SHORT));
  ASSERT_EQ(long_walk.masks.size(), static_cast<std::size_t>(SHORT));
  double least = 1;
  for (const auto& [f, mask] : short_walk.masks) least = std::min(least, classical::iou(mask, long_walk.masks.at(f)));
  std::cout << "the first " << SHORT << " frames of " << SHORT << " and of " << LONG << ": least IoU "
            << cv::format("%.3f", least) << "\n";
  EXPECT_GE(least, 0.98);
  EXPECT_GE(scene_library::track_figures(short_walk.masks, short_walk.truth).mean_iou, 0.9);
}

// The walk runs parts of its frames' work on other threads (frames read
// ahead, the backdrop's stills and rows); a pixel's mask must not depend on
// how that work is shared out. The camera pans so that the stills are
// brought along its path.
TEST(TrackerMotion, AWalkGivesTheSameMasksOnOneThreadAsOnMany) {
  scene_library::Spec spec = scene_library::motion_case("stopping_walker", {{640, 480}, 30, 1}, 3);
  spec.pan = 2;
  const scene_library::Scene scene(spec);
  const fs::TempDir clip("twk-sam3-threads-");
  MotionWalk one, many;
  write_frames(scene, clip, 0, spec.frames, &one);
  many.truth = one.truth;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  walk_in(one, clip);
  cv::setNumThreads(std::max(4, static_cast<int>(threads::usable_cpus())));
  walk_in(many, clip);
  cv::setNumThreads(threads);
  ASSERT_EQ(one.masks.size(), static_cast<std::size_t>(spec.frames));
  ASSERT_EQ(many.masks.size(), one.masks.size());
  for (const auto& [f, mask] : one.masks) {
    EXPECT_EQ(cv::countNonZero(mask != many.masks.at(f)), 0) << "frame " << f;
  }
  EXPECT_GE(scene_library::track_figures(one.masks, one.truth).mean_iou, 0.9);
}

}  // namespace
}  // namespace twk::models::sam3
