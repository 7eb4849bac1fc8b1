// The classical video tracker on clips with a known answer, checked by IoU:
// two drawn ones (a white square moving 6 px a frame over a still texture, and
// a textured figure that passers-by of its colour hide in part and whole), and
// the scene library's tracking scenes composed from photographs.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <iostream>
#include <set>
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

// Writes clips as numbered PNG frames into temporary directories, has a sam3 predictor follow an
// object through them, and compares the published masks with the drawn ones. The Tracker fixture
// draws one clip for the whole suite and opens a new session on it for each test, while the
// occlusion and library tests build a predictor for each scene. Requests go in through the
// predictor, and a walk comes back as a stream that is drained record by record. An object has to
// be prompted before a walk. Some tests reach below the requests, into the session's tracking
// buckets, to inspect or erase stored entries.
constexpr int FRAMES = 24;
constexpr int WIDTH = 256;
constexpr int HEIGHT = 192;
constexpr int SIDE = 40;

// At the last frame, 23, x is 20 + 6 * 23 = 158 and the right edge 198, inside the 256 px width,
// so the square is never clipped. From one frame to the next it overlaps itself by 34 of its 40
// px.
cv::Rect square_at(int frame) { return {20 + 6 * frame, 70, SIDE, SIDE}; }

cv::Mat truth(int frame) {
  cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
  mask(square_at(frame)).setTo(255);
  return mask;
}

// Scales a plane of 0 and 1 to 0 and 255, the values the drawn truth masks use.
cv::Mat mask_of(const at::Tensor& plane) { return classical::as_mat(plane) * 255; }

// The object's mask in a frame's outputs; empty when it is absent.
cv::Mat object_mask(const FrameOutputs& out, std::int64_t obj_id) {
  // Ids and masks run in parallel: row i of out_binary_masks belongs to out_obj_ids[i].
  for (std::size_t i = 0; i < out.out_obj_ids.size(); ++i) {
    if (out.out_obj_ids[i] == obj_id) return mask_of(out.out_binary_masks[static_cast<std::int64_t>(i)]);
  }
  // An absent object gives a black mask of the drawn clip's size, so its overlap with a drawn
  // square is nothing and the IoU check fails instead of throwing. The fixed size ties this helper
  // to the fixture's clip.
  return cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
}

// The clip is drawn once and shared, since the tests only read it. Predictor and session are built
// in the constructor, which googletest runs anew for each test, so prompts, hooks and gates set by
// one test don't reach the next.
class Tracker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_ = new fs::TempDir("twk-sam3-track-");
    cv::Mat texture(HEIGHT, WIDTH, CV_8UC3);
    // The fixed seed gives the same texture on each run, so the IoU limits are tested against the
    // same pictures.
    cv::RNG rng(7);
    // The texture stays under 150 while the square is 255, so the square is brighter than anything
    // around it, also after the blur.
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
    for (int f = 0; f < FRAMES; ++f) {
      // Each frame starts from a copy; drawing on the texture itself would leave a trail of
      // earlier squares.
      cv::Mat frame = texture.clone();
      frame(square_at(f)).setTo(cv::Scalar::all(255));
      // Zero-padded numbers make the file names sort in frame order, and PNG is lossless, so the
      // pixels are kept as drawn.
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
  // Looks the session up on each call, so it works after a reset but throws once the session is
  // closed.
  InferenceState& state() { return *predictor_->_all_inference_states.at(session_).state; }
  // Clicks the centre of the square with one foreground point, given as a fraction of the frame
  // size. For frame 0 that is (20 + 20) / 256 = 0.156 and (70 + 20) / 192 = 0.469.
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
  // Drains the whole stream and returns its outputs by frame index. The map is ordered, so begin()
  // is the lowest frame even after a backward walk. A null start leaves start_frame_index out of
  // the request.
  std::map<std::int64_t, FrameOutputs> walk(const std::string& direction, Json start = nullptr) {
    Json request = {{"type", "propagate_in_video"}, {"session_id", session_}, {"propagation_direction", direction}};
    if (!start.is_null()) request["start_frame_index"] = start;
    std::map<std::int64_t, FrameOutputs> frames;
    auto stream = predictor_->handle_stream_request(request);
    while (auto record = stream->next()) frames[record->frame_index] = record->outputs;
    return frames;
  }

  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite, so the directory
  // outlives each test's session.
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
  // The prompted frame is filed under cond_frame_outputs and the frames reached by walking under
  // non_cond_frame_outputs, which is why frame 23 is looked up here and frame 0 below.
  const OutputEntry& tracked = *bucket.output_dict->non_cond_frame_outputs.at(FRAMES - 1);
  for (const char* name : {"pred_masks", "pred_masks_high_res", "object_score_logits", "maskmem_features",
                           "maskmem_pos_enc", "image_features", "image_pos_enc"}) {
    // The count comes first, so a missing name fails with its own message instead of throwing from
    // at().
    ASSERT_TRUE(tracked.count(name) && tracked.at(name).defined()) << name;
  }
  // Compares addresses, not contents: the per-frame cache and the bucket must share one entry, so
  // a change made through either is seen by both.
  EXPECT_EQ(state().cached_frame_outputs.at(FRAMES - 1).at(1).get(), &tracked);
  EXPECT_TRUE(bucket.output_dict->cond_frame_outputs.count(0));
}

TEST_F(Tracker, AMaskOnTheLastFrameIsFollowedBackward) {
  const cv::Mat last = truth(FRAMES - 1);
  // Hands the mask straight to the model, without a request. With the prompt on the last frame,
  // the backward walk has to cover all 24 frames down to 0.
  predictor_->model->add_sam2_new_mask(state(), FRAMES - 1, 4, classical::as_tensor(last).to(at::kFloat));
  const auto frames = walk("backward");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES));
  EXPECT_GT(classical::iou(object_mask(frames.at(0), 4), truth(0)), 0.8);
}

TEST_F(Tracker, APhraseGroundsTheSquareAndStrippedEntriesAreDecodedAgain) {
  const TrackerAnswer answer = predictor_->handle_request(
      {{"type", "add_prompt"}, {"session_id", session_}, {"frame_index", 0}, {"text", "white"}});
  // No obj_id was sent with the phrase, so the id is the predictor's own choice, and the first one
  // is 0.
  EXPECT_EQ(answer.data["obj_id"], 0);
  EXPECT_GT(classical::iou(object_mask(*answer.outputs, 0), truth(0)), 0.9);
  EXPECT_EQ(state().text_prompt, "white");
  walk("forward");
  // Strips the features from the walked entries but leaves their masks and scores. Together with
  // the cleared feature cache below, the second walk finds neither copy of them for these frames.
  for (auto& [frame, entry] : state().sam2_inference_states.at(0)->output_dict->non_cond_frame_outputs) {
    for (const char* heavy : {"maskmem_features", "maskmem_pos_enc", "image_features", "image_pos_enc"}) {
      entry->erase(heavy);
    }
  }
  state().feature_cache.clear();
  // Starting at 10 must give 10 as the first frame, not the prompted frame 0, and still run to the
  // end.
  const auto again = walk("forward", 10);
  EXPECT_EQ(again.begin()->first, 10);
  EXPECT_GT(classical::iou(object_mask(again.at(FRAMES - 1), 0), truth(FRAMES - 1)), 0.8);
}

TEST_F(Tracker, TheFrameGuardEndsTheStreamAndNoPromptIsRefused) {
  // The inner try checks the message and throws again, so EXPECT_THROW still sees the exception.
  // Both type and text are tested, and a walk that doesn't throw fails too.
  EXPECT_THROW(
      try { walk("forward"); } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("no prompts"), std::string::npos);
        throw;
      },
      RuntimeError);
  pin(0, 1);
  std::vector<std::pair<std::int64_t, bool>> asked;
  // The guard is found in the session's hooks by its key and is asked with the frame and the
  // direction. Answering true stops the walk.
  state().hooks[std::string(FRAME_GUARD_ENTRY)] = std::make_shared<FrameGuard>([&](std::int64_t frame, bool reverse) {
    asked.emplace_back(frame, reverse);
    return frame == 5;
  });
  const auto frames = walk("forward");
  // The guard is asked before a frame is given out: stopping at 5 leaves frames 0 to 4, five in
  // all, and 5 is the last frame asked about.
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(asked.back(), std::make_pair(std::int64_t{5}, false));
}

TEST_F(Tracker, ThePresenceGateKeepsAnObjectOutOfAFramesOutputsButNotOutOfItsMemory) {
  pin(0, 1);
  std::vector<double> areas;
  // Answering false for frame 3 withholds the object there. The gate gets the object's index in
  // its bucket, 0, and not its id, which is 1 here.
  predictor_->model->presence_gate = [&](const TrackingState&, std::int64_t obj_idx, std::int64_t frame,
                                         double video_pixels) {
    EXPECT_EQ(obj_idx, 0);
    areas.push_back(video_pixels);
    return frame != 3;
  };
  const auto frames = walk("forward");
  EXPECT_EQ(frames.at(3).out_obj_ids, std::vector<std::int64_t>{});
  // A frame without objects still carries a mask tensor, with no rows, so callers can index by id
  // count without a special case.
  EXPECT_EQ(frames.at(3).out_binary_masks.size(0), 0);
  EXPECT_GT(classical::iou(object_mask(frames.at(4), 1), truth(4)), 0.8) << "carried on from its memory";
  ASSERT_FALSE(areas.empty());
  // The area is counted in video pixels, not on the model's grid: 40 * 40 = 1600, give or take
  // 400.
  EXPECT_NEAR(areas.back(), SIDE * SIDE, SIDE * SIDE * 0.25);
}

TEST_F(Tracker, ASingleFrameBetweenTwoTrackedNeighboursGivesTheObjectWithoutStoringIt) {
  pin(0, 2);
  walk("forward");
  TrackingState& bucket = *state().sam2_inference_states.at(0);
  // Leaves a hole at 12 between the stored frames 11 and 13, so the frame has to be inferred from
  // its neighbours.
  bucket.output_dict->non_cond_frame_outputs.erase(12);
  const TrackerModel& tracker = *predictor_->model->tracker->model;
  EXPECT_EQ(tracker.image_size / tracker.backbone_stride, 72);
  // The frame's features are prepared before the inference, which is called on the bucket and is
  // not handed the session state.
  predictor_->model->_prepare_backbone_feats(state(), 12, false);
  auto [entry, masks] = predictor_->model->tracker->model->_run_single_frame_inference(
      bucket, {.output_dict = bucket.output_dict, .frame_idx = 12, .batch_size = 1});
  // The inference returns its entry without filing it, so the hole at 12 is still there and a
  // caller who wants the entry kept must store it.
  EXPECT_FALSE(bucket.output_dict->non_cond_frame_outputs.count(12));
  const at::Tensor video = tracker._get_orig_video_res_output(bucket, masks).second;
  ASSERT_EQ(video.sizes(), (at::IntArrayRef{1, 1, HEIGHT, WIDTH}));
  // The masks are scores, not yet binary; above zero means object.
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
  // Reset drops the objects but keeps the session, so state() still finds it. After the close
  // below the id is unknown and a prompt throws.
  EXPECT_TRUE(state().sam2_inference_states.empty());
  predictor_->handle_request({{"type", "close_session"}, {"session_id", session_}});
  EXPECT_TRUE(predictor_->_all_inference_states.empty());
  EXPECT_THROW(pin(0, 1), RuntimeError);
}

// Draws the occlusion scene at the given scale, pins the figure on frame 0, walks forward and
// checks overlap, recovery and probabilities. A failed ASSERT leaves only this function, so the
// caller goes on to its next scale.
void expect_followed_through_passers_by(double scale) {
  SCOPED_TRACE(cv::format("scale %.0f", scale));
  const scene_library::OcclusionScene drawn(scale);
  const fs::TempDir clip("twk-sam3-occlusion-");
  for (int f = 0; f < scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite((clip.path() / cv::format("%06d.png", f)).string(), drawn.picture(f));
  }
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  const Json session =
      predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}}).data["session_id"];
  const Json pins = drawn.pins(0);
  // Each label goes with one point, so the three labels must be changed along with the number of
  // points pins() gives.
  predictor->handle_request({{"type", "add_prompt"}, {"session_id", session}, {"frame_index", 0}, {"points", pins},
                             {"point_labels", Json::array({1, 1, 1})}, {"obj_id", 1}});
  std::set<int> lost;
  // Used as a listener: it answers true for each frame, so it withholds nothing, and notes the
  // frames where the tracker found no pixels.
  predictor->model->presence_gate = [&](const TrackingState&, std::int64_t, std::int64_t frame, double pixels) {
    if (pixels <= 0) lost.insert(static_cast<int>(frame));
    return true;
  };
  std::map<int, cv::Mat> masks;
  std::map<int, double> probs;
  auto stream = predictor->handle_stream_request(
      {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
  while (auto record = stream->next()) {
    const int f = static_cast<int>(record->frame_index);
    // An empty Mat stands for a frame without the object. A mask that is present but all black is
    // not empty() and would skip the lost check below.
    masks[f] = record->outputs.out_obj_ids.empty() ? cv::Mat() : mask_of(record->outputs.out_binary_masks[0]);
    probs[f] = record->outputs.out_obj_ids.empty() ? 0.0 : record->outputs.out_probs[0].item<double>();
  }
  ASSERT_EQ(masks.size(), static_cast<std::size_t>(scene_library::OCCLUSION_FRAMES));
  const scene_library::OcclusionFigures figures = drawn.figures(masks);
  EXPECT_GE(figures.mean_iou, 0.95);
  EXPECT_LE(figures.max_area_ratio, 1.6);
  EXPECT_LE(figures.worst_recovery, 5);
  // A frame with no mask is said to be lost, and only where most of the figure is hidden.
  const double whole = cv::countNonZero(drawn.visible(0));
  for (const auto& [f, mask] : masks) {
    if (!mask.empty()) continue;
    EXPECT_TRUE(lost.count(f)) << "frame " << f;
    EXPECT_LT(cv::countNonZero(drawn.visible(f)), whole / 2) << "frame " << f;
  }
  EXPECT_GT(probs.at(5), 0.9) << "a clean frame is sure";
  EXPECT_LT(probs.at(36), 0.1) << "a hidden frame is not";
  EXPECT_GT(probs.at(scene_library::OCCLUSION_FRAMES - 1), 0.9);
}

// On the scene's own grid, and at twice its size, where the band round the
// mask and the slack of motion are wider in pixels than the drawn grid's.
TEST(TrackerOcclusion, AFigureIsFollowedThroughPassersByWithoutTakingThemAndTakenUpAgain) {
  expect_followed_through_passers_by(1);
  expect_followed_through_passers_by(2);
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
  // This mask makes KEY the one prompted frame; both walks below set out from it.
  predictor->model->add_sam2_new_mask(state, KEY, 1, classical::as_tensor(drawn.visible(KEY)).to(at::kFloat));
  std::map<int, cv::Mat> walked;
  for (const char* direction : {"forward", "backward"}) {
    auto stream = predictor->handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", direction}});
    while (auto record = stream->next()) {
      // Frames without the object get no entry, so walked.at() further down also demands that the
      // walk had found it there.
      if (record->outputs.out_obj_ids.empty()) continue;
      walked[static_cast<int>(record->frame_index)] = mask_of(record->outputs.out_binary_masks[0]);
    }
  }
  TrackingState& bucket = *state.sam2_inference_states.at(0);
  TrackerModel& tracker = *predictor->model->tracker->model;
  // Infers one frame afresh from what the bucket still holds and returns its mask at video size.
  // An erased frame is not put back, so 23 is inferred with 19 gone as well.
  const auto again = [&](int frame) {
    // KEY is a prompted frame and has no entry among the non-conditioning outputs; its prompt
    // stays in place.
    if (frame != KEY) bucket.output_dict->non_cond_frame_outputs.erase(frame);
    predictor->model->_prepare_backbone_feats(state, frame, false);
    const at::Tensor masks =
        tracker._run_single_frame_inference(bucket, {.output_dict = bucket.output_dict, .frame_idx = frame}).second;
    return mask_of(tracker._get_orig_video_res_output(bucket, masks).second[0][0].gt(0));
  };
  EXPECT_GT(classical::iou(again(KEY), drawn.visible(KEY)), 0.8);
  // KEY is measured against the drawn truth, but frames 19 and 23 against the walk's own masks,
  // since the point is that both ways agree.
  for (const int frame : {KEY - 2, KEY + 2}) EXPECT_GT(classical::iou(again(frame), walked.at(frame)), 0.9) << frame;
}

// A walk on a scene of the library, scored against the target's visible
// truth: what the tracker published and which frames the presence gate heard
// were lost.
struct LibraryWalk {
  // truth and legs hold one entry per frame in order, while masks has a key only where the object
  // was published. Test with count() before reading it.
  std::vector<cv::Mat> truth;
  std::vector<cv::Mat> legs;
  std::map<int, cv::Mat> masks;
  std::set<int> lost;
};

// Renders the named scene to disk, starts the tracker from the target's true mask on frame 0 and
// collects one forward walk. It needs at least one frame, since truth[0] is the prompt.
LibraryWalk library_walk(const std::string& name, cv::Size size, int frames) {
  const scene_library::Scene scene(scene_library::tracking_scene(name, {size, frames, 1}));
  const auto target = static_cast<std::size_t>(scene.spec().target);
  const fs::TempDir clip("twk-sam3-library-");
  LibraryWalk out;
  for (int f = 0; f < frames; ++f) {
    scene_library::Frame frame = scene.frame(f);
    cv::imwrite((clip.path() / cv::format("%06d.png", f)).string(), frame.image);
    out.truth.push_back(frame.visible[target]);
    out.legs.push_back(frame.legs);
  }
  auto predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object());
  // Set before the walk so that no loss is missed; it answers true throughout and so changes no
  // output.
  predictor->model->presence_gate = [&](const TrackingState&, std::int64_t, std::int64_t frame, double pixels) {
    if (pixels <= 0) out.lost.insert(static_cast<int>(frame));
    return true;
  };
  const Json session =
      predictor->handle_request({{"type", "start_session"}, {"resource_path", clip.path().string()}}).data["session_id"];
  InferenceState& state = *predictor->_all_inference_states.at(session.get<std::string>()).state;
  predictor->model->add_sam2_new_mask(state, 0, 1, classical::as_tensor(out.truth[0]).to(at::kFloat));
  auto stream = predictor->handle_stream_request(
      {{"type", "propagate_in_video"}, {"session_id", session}, {"propagation_direction", "forward"}});
  while (auto record = stream->next()) {
    if (!record->outputs.out_obj_ids.empty()) {
      out.masks[static_cast<int>(record->frame_index)] = mask_of(record->outputs.out_binary_masks[0]);
    }
  }
  return out;
}

// A walk's figures: its mean IoU over the frames where the walker shows
// whole (not hidden in part by something in front: 0.8 of his median
// visible area or more), the most frames it took to come back to an IoU of
// 0.7 after he was hidden, the legs' share in the mask at full stride, the
// frames where the mask is wrong (precision under 0.3) or missing but not
// reported lost, and the share of the frames where he shows at all that carry
// a mask at least half on him.
struct LibraryFigures {
  double clean_iou = 0;
  int worst_recovery = 0;
  double legs_share = 1;
  std::vector<int> unreported;
  double covered = 0;
};

LibraryFigures figures_of(const LibraryWalk& walk) {
  const scene_library::TrackFigures track = scene_library::track_figures(walk.masks, walk.truth);
  const int frames = static_cast<int>(walk.truth.size());
  std::vector<int> areas;
  for (const cv::Mat& t : walk.truth) areas.push_back(cv::countNonZero(t));
  // nth_element reorders its input, so the median is taken from a copy; areas must stay in frame
  // order for the loop below. With areas 100, 100, 100, 40, 0 the median is 100 and whole is 80,
  // so the frame with 40 counts as hidden.
  std::vector<int> sorted = areas;
  std::nth_element(sorted.begin(), sorted.begin() + frames / 2, sorted.end());
  const double whole = 0.8 * sorted[static_cast<std::size_t>(frames / 2)];
  LibraryFigures out;
  double clean = 0;
  int clean_count = 0, shown = 0, held = 0, widest = 0;
  // The widest box round the legs in the whole walk is the measure of full stride.
  for (const cv::Mat& legs : walk.legs) widest = std::max(widest, legs.empty() ? 0 : cv::boundingRect(legs).width);
  double legs_sum = 0;
  int legs_count = 0;
  // hidden_until is the last frame where he was partly hidden and not yet found again, or -1 when
  // no recovery is pending.
  for (int f = 0, hidden_until = -1; f < frames; ++f) {
    const auto at = static_cast<std::size_t>(f);
    const bool has_mask = walk.masks.count(f) != 0;
    // Stands before the scored check on purpose of order: frames that are not scored must also
    // have a mask or a reported loss.
    if ((!has_mask || track.precision[at] < 0.3) && walk.lost.count(f) == 0) out.unreported.push_back(f);
    if (!track.scored[at]) continue;
    ++shown;
    held += has_mask && track.precision[at] >= 0.5;
    if (areas[at] < whole) {
      hidden_until = f;
      continue;
    }
    clean += track.iou[at];
    ++clean_count;
    if (hidden_until >= 0 && track.iou[at] >= 0.7) {
      // Counts the frames in between: last hidden at 20 and back at 0.7 on 23 gives 23 - 20 - 1 =
      // 2, and back at once on 21 gives 0.
      out.worst_recovery = std::max(out.worst_recovery, f - hidden_until - 1);
      hidden_until = -1;
    }
    const cv::Mat& legs = walk.legs[at];
    // Only strides of at least nine tenths of the widest count: with a widest box of 100 px, legs
    // 90 px wide are measured and 80 px are not.
    if (!legs.empty() && cv::countNonZero(legs) > 0 && cv::boundingRect(legs).width >= 0.9 * widest) {
      // A missing mask is scored as a black one, so the frame adds a share of 0 instead of
      // dropping out of the average.
      const cv::Mat mask = has_mask ? walk.masks.at(f) : cv::Mat::zeros(legs.size(), CV_8UC1);
      legs_sum += static_cast<double>(cv::countNonZero(mask & legs)) / cv::countNonZero(legs);
      ++legs_count;
    }
  }
  // With nothing to average, the IoU falls to 0 and fails its limit, while legs and coverage fall
  // to 1 and pass, so a scene without measurable legs is not failed for it.
  out.clean_iou = clean_count == 0 ? 0 : clean / clean_count;
  out.legs_share = legs_count == 0 ? 1 : legs_sum / legs_count;
  out.covered = shown == 0 ? 1 : static_cast<double>(held) / shown;
  return out;
}

void expect_figures(const std::string& name, cv::Size size, int frames) {
  SCOPED_TRACE(name + cv::format(" %dx%d", size.width, size.height));
  const LibraryFigures figures = figures_of(library_walk(name, size, frames));
  std::ostringstream unreported;
  for (const int f : figures.unreported) unreported << " " << f;
  // Printed before the checks and for passing scenes too, so the log shows how near each figure is
  // to its limit.
  std::cout << name << " " << size.width << "x" << size.height << ": IoU where he shows whole "
            << cv::format("%.3f", figures.clean_iou) << ", recovery " << figures.worst_recovery << ", legs "
            << cv::format("%.2f", figures.legs_share) << ", frames with a good mask " << cv::format("%.2f", figures.covered)
            << ", wrong or missing but not reported lost:" << unreported.str() << "\n";
  EXPECT_GE(figures.clean_iou, 0.8);
  // The signpost scene has the tighter limit, 3 frames to come back instead of 5.
  EXPECT_LE(figures.worst_recovery, name == "signpost" ? 3 : 5);
  EXPECT_GE(figures.legs_share, 0.7);
  EXPECT_TRUE(figures.unreported.empty());
  EXPECT_GE(figures.covered, 0.9);
}

// On footage composed from photographs: a walker past people standing in
// his colours, crossed by one of them, hidden whole by a passer-by, behind a
// post, under a pan, and walking out of the frame.
TEST(TrackerOnLibraryScenes, AWalkerIsFollowedThroughLookAlikesAndOcclusionAndEveryLossIsSaid) {
  // The checks are EXPECTs, so a scene that misses a limit doesn't keep the later ones from
  // running.
  for (const std::string& name : scene_library::tracking_scene_names()) expect_figures(name, {640, 480}, 90);
}

TEST(TrackerOnLibraryScenes, AtFullHdTheWalkerIsFollowedAsWell) {
  for (const std::string& name : scene_library::tracking_scene_names()) expect_figures(name, {1920, 1080}, 60);
}

}  // namespace
}  // namespace twk::models::sam3
