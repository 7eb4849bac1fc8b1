// The classical video tracker on clips with a known answer, checked by IoU:
// two drawn ones (a white square moving 6 px a frame over a still texture, and
// a textured figure that passers-by of its colour hide in part and whole), and
// the scene library's tracking scenes composed from photographs.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/sam3/classical.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/scene_library/presets.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

constexpr int FRAMES = 24;
constexpr int WIDTH = 256;
constexpr int HEIGHT = 192;
constexpr int SIDE = 40;

cv::Rect square_at(int frame) { return {20 + 6 * frame, 70, SIDE, SIDE}; }

cv::Mat truth(int frame) {
  cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
  mask(square_at(frame)).setTo(255);
  return mask;
}

cv::Mat mask_of(const at::Tensor& plane) { return classical::as_mat(plane) * 255; }

// The object's mask in a frame's outputs; empty when it is absent.
cv::Mat object_mask(const FrameOutputs& out, std::int64_t obj_id) {
  for (std::size_t i = 0; i < out.out_obj_ids.size(); ++i) {
    if (out.out_obj_ids[i] == obj_id) return mask_of(out.out_binary_masks[static_cast<std::int64_t>(i)]);
  }
  return cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
}

class Tracker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_ = new fs::TempDir("twk-sam3-track-");
    cv::Mat texture(HEIGHT, WIDTH, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
    for (int f = 0; f < FRAMES; ++f) {
      cv::Mat frame = texture.clone();
      frame(square_at(f)).setTo(cv::Scalar::all(255));
      cv::imwrite((clip_->path() / cv::format("%06d.png", f)).string(), frame);
    }
  }
  static void TearDownTestSuite() { delete clip_; }

  Tracker() {
    predictor_ = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
    session_ = predictor_->handle_request({{"type", "start_session"},
                                           {"resource_path", clip_->path().string()},
                                           {"offload_video_to_cpu", false}})
                   .data["session_id"]
                   .get<std::string>();
  }
  InferenceState& state() { return *predictor_->_all_inference_states.at(session_).state; }
  TrackerAnswer pin(int frame, std::int64_t obj_id) {
    const cv::Rect at = square_at(frame);
    const double x = (at.x + SIDE / 2.0) / WIDTH;
    const double y = (at.y + SIDE / 2.0) / HEIGHT;
    return predictor_->handle_request({{"type", "add_prompt"},
                                       {"session_id", session_},
                                       {"frame_index", frame},
                                       {"points", {{x, y}}},
                                       {"point_labels", {1}},
                                       {"obj_id", obj_id}});
  }
  std::map<std::int64_t, FrameOutputs> walk(const std::string& direction, Json start = nullptr) {
    Json request = {{"type", "propagate_in_video"}, {"session_id", session_}, {"propagation_direction", direction}};
    if (!start.is_null()) request["start_frame_index"] = start;
    std::map<std::int64_t, FrameOutputs> frames;
    auto stream = predictor_->handle_stream_request(request);
    while (auto record = stream->next()) frames[record->frame_index] = record->outputs;
    return frames;
  }

  static fs::TempDir* clip_;
  std::shared_ptr<Sam3VideoPredictor> predictor_;
  std::string session_;
};
fs::TempDir* Tracker::clip_ = nullptr;

TEST_F(Tracker, APinnedSquareIsFollowedForwardWithItsEntriesFilled) {
  const TrackerAnswer answer = pin(0, 1);
  EXPECT_EQ(answer.data["obj_id"], 1);
  EXPECT_GT(classical::iou(object_mask(*answer.outputs, 1), truth(0)), 0.9);

  const auto frames = walk("forward");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES));
  EXPECT_GT(classical::iou(object_mask(frames.at(FRAMES - 1), 1), truth(FRAMES - 1)), 0.8);
  EXPECT_GT(frames.at(FRAMES - 1).out_probs[0].item<double>(), 0.5);

  const TrackingState& bucket = *state().sam2_inference_states.at(0);
  const OutputEntry& tracked = *bucket.output_dict->non_cond_frame_outputs.at(FRAMES - 1);
  for (const char* name : {"pred_masks", "pred_masks_high_res", "object_score_logits", "maskmem_features",
                           "maskmem_pos_enc", "image_features", "image_pos_enc"}) {
    ASSERT_TRUE(tracked.count(name) && tracked.at(name).defined()) << name;
  }
  EXPECT_EQ(state().cached_frame_outputs.at(FRAMES - 1).at(1).get(), &tracked);
  EXPECT_TRUE(bucket.output_dict->cond_frame_outputs.count(0));
}

TEST_F(Tracker, AMaskOnTheLastFrameIsFollowedBackward) {
  const cv::Mat last = truth(FRAMES - 1);
  predictor_->model->add_sam2_new_mask(state(), FRAMES - 1, 4, classical::as_tensor(last).to(at::kFloat));
  const auto frames = walk("backward");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES));
  EXPECT_GT(classical::iou(object_mask(frames.at(0), 4), truth(0)), 0.8);
}

TEST_F(Tracker, APhraseGroundsTheSquareAndStrippedEntriesAreDecodedAgain) {
  const TrackerAnswer answer = predictor_->handle_request(
      {{"type", "add_prompt"}, {"session_id", session_}, {"frame_index", 0}, {"text", "white"}});
  EXPECT_EQ(answer.data["obj_id"], 0);
  EXPECT_GT(classical::iou(object_mask(*answer.outputs, 0), truth(0)), 0.9);
  EXPECT_EQ(state().text_prompt, "white");
  walk("forward");
  for (auto& [frame, entry] : state().sam2_inference_states.at(0)->output_dict->non_cond_frame_outputs) {
    for (const char* heavy : {"maskmem_features", "maskmem_pos_enc", "image_features", "image_pos_enc"}) {
      entry->erase(heavy);
    }
  }
  state().feature_cache.clear();
  const auto again = walk("forward", 10);
  EXPECT_EQ(again.begin()->first, 10);
  EXPECT_GT(classical::iou(object_mask(again.at(FRAMES - 1), 0), truth(FRAMES - 1)), 0.8);
}

TEST_F(Tracker, TheFrameGuardEndsTheStreamAndNoPromptIsRefused) {
  EXPECT_THROW(
      try { walk("forward"); } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("no prompts"), std::string::npos);
        throw;
      },
      RuntimeError);
  pin(0, 1);
  std::vector<std::pair<std::int64_t, bool>> asked;
  state().hooks[std::string(FRAME_GUARD_ENTRY)] = std::make_shared<FrameGuard>([&](std::int64_t frame, bool reverse) {
    asked.emplace_back(frame, reverse);
    return frame == 5;
  });
  const auto frames = walk("forward");
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(asked.back(), std::make_pair(std::int64_t{5}, false));
}

TEST_F(Tracker, ThePresenceGateKeepsAnObjectOutOfAFramesOutputsButNotOutOfItsMemory) {
  pin(0, 1);
  std::vector<double> areas;
  predictor_->model->presence_gate = [&](const TrackingState&, std::int64_t obj_idx, std::int64_t frame,
                                         double video_pixels) {
    EXPECT_EQ(obj_idx, 0);
    areas.push_back(video_pixels);
    return frame != 3;
  };
  const auto frames = walk("forward");
  EXPECT_EQ(frames.at(3).out_obj_ids, std::vector<std::int64_t>{});
  EXPECT_EQ(frames.at(3).out_binary_masks.size(0), 0);
  EXPECT_GT(classical::iou(object_mask(frames.at(4), 1), truth(4)), 0.8) << "carried on from its memory";
  ASSERT_FALSE(areas.empty());
  EXPECT_NEAR(areas.back(), SIDE * SIDE, SIDE * SIDE * 0.25);
}

TEST_F(Tracker, ASingleFrameBetweenTwoTrackedNeighboursGivesTheObjectWithoutStoringIt) {
  pin(0, 2);
  walk("forward");
  TrackingState& bucket = *state().sam2_inference_states.at(0);
  bucket.output_dict->non_cond_frame_outputs.erase(12);
  const TrackerModel& tracker = *predictor_->model->tracker->model;
  EXPECT_EQ(tracker.image_size / tracker.backbone_stride, 72);
  predictor_->model->_prepare_backbone_feats(state(), 12, false);
  auto [entry, masks] = predictor_->model->tracker->model->_run_single_frame_inference(
      bucket, {.output_dict = bucket.output_dict, .frame_idx = 12, .batch_size = 1});
  EXPECT_FALSE(bucket.output_dict->non_cond_frame_outputs.count(12));
  const at::Tensor video = tracker._get_orig_video_res_output(bucket, masks).second;
  ASSERT_EQ(video.sizes(), (at::IntArrayRef{1, 1, HEIGHT, WIDTH}));
  EXPECT_GT(classical::iou(mask_of(video[0][0].gt(0)), truth(12)), 0.8);
  EXPECT_EQ(tracker._obj_idx_to_id(bucket, 0), 2);
  EXPECT_EQ(tracker._get_obj_num(bucket), 1);
}

TEST_F(Tracker, ResetRemoveAndCloseActOnTheSession) {
  pin(0, 1);
  pin(0, 2);
  predictor_->handle_request({{"type", "remove_object"}, {"session_id", session_}, {"obj_id", 1}});
  ASSERT_EQ(state().sam2_inference_states.size(), 1u);
  EXPECT_EQ(state().sam2_inference_states[0]->obj_ids.front(), 2);
  predictor_->handle_request({{"type", "reset_session"}, {"session_id", session_}});
  EXPECT_TRUE(state().sam2_inference_states.empty());
  predictor_->handle_request({{"type", "close_session"}, {"session_id", session_}});
  EXPECT_TRUE(predictor_->_all_inference_states.empty());
  EXPECT_THROW(pin(0, 1), RuntimeError);
}

TEST(TrackerOcclusion, AFigureIsFollowedThroughPassersByWithoutTakingThemAndTakenUpAgain) {
  const scene_library::OcclusionScene drawn;
  const fs::TempDir clip("twk-sam3-occlusion-");
  for (int f = 0; f < scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite((clip.path() / cv::format("%06d.png", f)).string(), drawn.picture(f));
  }
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  const Json session =
      predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}}).data["session_id"];
  const Json pins = drawn.pins(0);
  predictor->handle_request({{"type", "add_prompt"}, {"session_id", session}, {"frame_index", 0}, {"points", pins},
                             {"point_labels", Json::array({1, 1, 1})}, {"obj_id", 1}});
  std::map<int, cv::Mat> masks;
  std::map<int, double> probs;
  auto stream = predictor->handle_stream_request(
      {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
  while (auto record = stream->next()) {
    const int f = static_cast<int>(record->frame_index);
    masks[f] = record->outputs.out_obj_ids.empty() ? cv::Mat() : mask_of(record->outputs.out_binary_masks[0]);
    probs[f] = record->outputs.out_obj_ids.empty() ? 0.0 : record->outputs.out_probs[0].item<double>();
  }
  ASSERT_EQ(masks.size(), static_cast<std::size_t>(scene_library::OCCLUSION_FRAMES));
  const scene_library::OcclusionFigures figures = drawn.figures(masks);
  EXPECT_GE(figures.mean_iou, 0.8);
  EXPECT_GE(figures.min_area_ratio, 0.5);
  EXPECT_LE(figures.max_area_ratio, 1.6);
  EXPECT_LE(figures.max_centroid_step, 2 * scene_library::FIGURE_STEP + 3);
  EXPECT_LE(figures.worst_recovery, 5);
  EXPECT_GT(probs.at(5), 0.9) << "a clean frame is sure";
  EXPECT_LT(probs.at(36), 0.1) << "a hidden frame is not";
  EXPECT_GT(probs.at(scene_library::OCCLUSION_FRAMES - 1), 0.9);
}


// The host publishes a keyframe again after a walk from its stored
// neighbours; it must leave out what the walk leaves out.
TEST(TrackerOcclusion, AFrameInferredAgainFromItsNeighboursLeavesOutThePasserByAsTheWalkDoes) {
  constexpr int KEY = 21;  // the first passer-by hides the figure's lower part
  const scene_library::OcclusionScene drawn;
  const fs::TempDir clip("twk-sam3-occlusion-key-");
  for (int f = 0; f < scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite((clip.path() / cv::format("%06d.png", f)).string(), drawn.picture(f));
  }
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  const Json session =
      predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}}).data["session_id"];
  InferenceState& state = *predictor->_all_inference_states.at(session.get<std::string>()).state;
  predictor->model->add_sam2_new_mask(state, KEY, 1, classical::as_tensor(drawn.visible(KEY)).to(at::kFloat));
  std::map<int, cv::Mat> walked;
  for (const char* direction : {"forward", "backward"}) {
    auto stream = predictor->handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", direction}});
    while (auto record = stream->next()) {
      walked[static_cast<int>(record->frame_index)] = mask_of(record->outputs.out_binary_masks[0]);
    }
  }
  TrackingState& bucket = *state.sam2_inference_states.at(0);
  TrackerModel& tracker = *predictor->model->tracker->model;
  const auto again = [&](int frame) {
    if (frame != KEY) bucket.output_dict->non_cond_frame_outputs.erase(frame);
    predictor->model->_prepare_backbone_feats(state, frame, false);
    const at::Tensor masks =
        tracker._run_single_frame_inference(bucket, {.output_dict = bucket.output_dict, .frame_idx = frame}).second;
    return mask_of(tracker._get_orig_video_res_output(bucket, masks).second[0][0].gt(0));
  };
  EXPECT_GT(classical::iou(again(KEY), drawn.visible(KEY)), 0.8);
  for (const int frame : {KEY - 2, KEY + 2}) EXPECT_GT(classical::iou(again(frame), walked.at(frame)), 0.9) << frame;
}

// On footage composed from photographs the tracker is far from its figures on
// the drawn scenes; these bounds hold what it does today with a margin, for
// later work to raise. Each floor is a little under today's mean IoU (60
// frames at 640x480): the walker is lost a dozen frames in on every scene but
// "pan", where the camera keeps him in place.
TEST(TrackerOnLibraryScenes, AWalkerGivenByHisFirstMaskIsHeldOnTheNextFramesAndAboveTodaysFloor) {
  constexpr int LIBRARY_FRAMES = 60;
  struct Case {
    std::string scene;
    double floor;
  };
  const std::vector<Case> cases = {
      {"walker_past_lookalikes", 0.1}, {"crossing_walkers", 0.1}, {"passer_by", 0.1},
      {"signpost", 0.1},               {"pan", 0.6},
  };
  ASSERT_EQ(cases.size(), scene_library::tracking_scene_names().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const scene_library::Scene scene(scene_library::tracking_scene(c.scene, {{640, 480}, LIBRARY_FRAMES, 1}));
    const auto target = static_cast<std::size_t>(scene.spec().target);
    const fs::TempDir clip("twk-sam3-library-");
    std::vector<cv::Mat> truth;
    for (int f = 0; f < LIBRARY_FRAMES; ++f) {
      scene_library::Frame frame = scene.frame(f);
      cv::imwrite((clip.path() / cv::format("%06d.png", f)).string(), frame.image);
      truth.push_back(frame.visible[target]);
    }
    auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
    const Json session = predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}})
                             .data["session_id"];
    InferenceState& state = *predictor->_all_inference_states.at(session.get<std::string>()).state;
    predictor->model->add_sam2_new_mask(state, 0, 1, classical::as_tensor(truth[0]).to(at::kFloat));
    std::map<int, cv::Mat> masks;
    std::map<int, double> probs;
    auto stream = predictor->handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
    while (auto record = stream->next()) {
      const int f = static_cast<int>(record->frame_index);
      const bool present = !record->outputs.out_obj_ids.empty();
      if (present) masks[f] = mask_of(record->outputs.out_binary_masks[0]);
      probs[f] = present ? record->outputs.out_probs[0].item<double>() : 0.0;
    }
    ASSERT_EQ(probs.size(), static_cast<std::size_t>(LIBRARY_FRAMES));
    const scene_library::TrackFigures figures = scene_library::track_figures(masks, truth);
    // Where it is wrong, whether it still says the walker is there: what a
    // later check of its confidence can catch.
    std::ostringstream wrong;
    int said_present = 0;
    double most_sure = 0;
    for (int f = 0, run = -1; f <= LIBRARY_FRAMES; ++f) {
      const auto at = static_cast<std::size_t>(f);
      const bool is_wrong = f < LIBRARY_FRAMES && figures.scored[at] && figures.iou[at] < 0.3;
      if (is_wrong) {
        said_present += probs[f] > 0.5;
        most_sure = std::max(most_sure, probs[f]);
        if (run < 0) run = f;
      } else if (run >= 0) {
        wrong << " " << run << "-" << f - 1;
        run = -1;
      }
    }
    std::cout << c.scene << ": mean IoU " << cv::format("%.3f", figures.mean_iou) << ", frames 1-3 "
              << cv::format("%.2f %.2f %.2f", figures.iou[1], figures.iou[2], figures.iou[3])
              << "; IoU below 0.3 on frames" << wrong.str() << ", " << said_present
              << " of them with confidence above 0.5 (at most " << cv::format("%.2f", most_sure) << ")\n";
    for (const int f : {1, 2, 3}) EXPECT_GT(figures.iou[static_cast<std::size_t>(f)], 0.5) << "frame " << f;
    EXPECT_GE(figures.mean_iou, c.floor);
  }
}

}  // namespace
}  // namespace twk::models::sam3
