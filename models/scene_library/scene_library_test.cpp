// The scenes' truth is what the pictures show: each actor's alpha through what
// stands in front of it, the frame without the target, the user's pins on the
// target; and each property of the footage is in the frames.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "models/scene_library/crowd_cases.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/motion_cases.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"

namespace twk::models::scene_library {
namespace {

// Frames run from 0 to 23 and the last number is the seed, so frame 24 is the first one a scene of
// this shot refuses.
const Shot SMALL{{320, 240}, 24, 3};

struct Named {
  std::string name;
  Spec spec;
};

// The name travels with each spec so that a failure inside a loop over all scenes says which scene
// it was.
std::vector<Named> every_scene(const Shot& shot) {
  std::vector<Named> out;
  for (const std::string& name : matting_scene_names()) out.push_back({name, matting_scene(name, shot, 2.0)});
  for (const std::string& name : tracking_scene_names()) out.push_back({name, tracking_scene(name, shot)});
  for (const std::string& name : cleanup_scene_names()) out.push_back({name, cleanup_scene(name, shot)});
  for (const std::string& name : crowd_case_names()) out.push_back({name, crowd_case(name, shot)});
  return out;
}

// The scene with the camera's own faults taken away, so pixels can be compared exactly.
Spec lossless(Spec spec) {
  // Each of these changes pixel values over the whole picture, so with any of them left on, an
  // exact comparison with the background or with another frame would not hold.
  spec.noise = 0;
  spec.jpeg_quality = 0;
  spec.light = 0;
  return spec;
}

// The mean over the pixels set in `where` and over three channels. An empty mask gives 0, so a
// caller that asks for a least difference first checks that the mask has pixels.
double mean_level(const cv::Mat& bgr, const cv::Mat& where) {
  const cv::Scalar m = cv::mean(bgr, where);
  return (m[0] + m[1] + m[2]) / 3;
}

TEST(Scenes, WhereTheTargetIsNotTheFrameIsTheFrameWithoutIt) {
  for (const Named& scene : every_scene(SMALL)) {
    const Scene drawn(lossless(scene.spec));
    const std::size_t target = static_cast<std::size_t>(scene.spec.target);
    // The first, middle and last frames, here 0, 12 and 23.
    for (const int t : {0, SMALL.frames / 2, SMALL.frames - 1}) {
      const Frame f = drawn.frame(t);
      cv::Mat changed;
      cv::absdiff(f.image, f.background, changed);
      cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
      // Only pixels with an alpha of exactly 0 must match. A soft edge with an alpha of 0.01
      // already mixes in some of the target and is left out.
      const cv::Mat untouched = f.alpha[target] == 0;
      EXPECT_EQ(cv::countNonZero(changed & untouched), 0) << scene.name << " frame " << t;
      // The target's own pixels do differ: its colours are not the background's.
      if (cv::countNonZero(f.visible[target]) > 0) {
        // `changed` has one channel by now, and mean_level still divides by three, so 8.0 asks for
        // a mean grey difference above 24 levels.
        EXPECT_GT(mean_level(changed, f.visible[target]), 8.0) << scene.name << " frame " << t;
      }
    }
  }
}

TEST(Scenes, NoPixelShowsTwoActorsAndTheirAlphasSumToAtMostOne) {
  for (const Named& scene : every_scene(SMALL)) {
    const Scene drawn(lossless(scene.spec));
    for (int t = 0; t < SMALL.frames; t += 3) {
      const Frame f = drawn.frame(t);
      cv::Mat claimed = cv::Mat::zeros(f.image.size(), CV_8UC1);
      cv::Mat total = cv::Mat::zeros(f.image.size(), CV_32F);
      for (std::size_t i = 0; i < f.visible.size(); ++i) {
        // `claimed` holds the pixels of the actors before this one, so one pass finds an overlap
        // between any two. The actor's own mask is added only after the check, or it would collide
        // with itself.
        EXPECT_EQ(cv::countNonZero(claimed & f.visible[i]), 0) << scene.name << " actor " << i << " frame " << t;
        claimed |= f.visible[i];
        total += f.alpha[i];
      }
      double most = 0;
      cv::minMaxLoc(total, nullptr, &most);
      // The margin is for the rounding of summed 32-bit floats.
      EXPECT_LE(most, 1.0 + 1e-4) << scene.name << " frame " << t;
    }
  }
}

TEST(Scenes, OccludersHideTheTargetWhereTheyPassInFront) {
  const std::vector<std::pair<std::string, double>> cases = {
      // scene, the least share of the target hidden on the clip's worst frame
      {"passer_by", 0.9}, {"crossing_walkers", 0.3}, {"signpost", 0.03}};
  for (const auto& [name, hidden] : cases) {
    const Spec spec = tracking_scene(name, {{320, 240}, 60, 3});
    const Scene drawn(lossless(spec));
    double worst = 0;
    for (int t = 0; t < spec.frames; ++t) {
      const Frame f = drawn.frame(t);
      // Alone, the target would show all of its own alpha.
      Spec alone = lossless(spec);
      // Only the list of actors changes. The rest of the spec stays, so the target is drawn under
      // the same conditions in both scenes and their pixel counts can be compared.
      alone.actors = {spec.actors[static_cast<std::size_t>(spec.target)]};
      alone.target = 0;
      const Frame whole = Scene(alone).frame(t);
      const double own = cv::countNonZero(whole.visible[0]);
      // With under 100 pixels of the target in the picture, a few edge pixels would swing the
      // hidden share, so the frame is not judged.
      if (own < 100) continue;
      // With 1000 pixels alone and 50 left in the full scene the share is 1 - 50 / 1000 = 0.95,
      // which would meet the 0.9 asked of passer_by. `own` is a double, which keeps this from
      // being an integer division.
      worst = std::max(worst, 1.0 - cv::countNonZero(f.visible[static_cast<std::size_t>(spec.target)]) / own);
    }
    EXPECT_GE(worst, hidden) << name;
  }
}

TEST(Scenes, TheWalkersLegsSwingAndTheStandingStayStill) {
  const Spec spec = tracking_scene("walker_past_lookalikes", {{640, 480}, 40, 5});
  const Scene drawn(lossless(spec));
  std::vector<int> spans;
  std::vector<double> lowest_x;
  for (int t = 0; t < spec.frames; ++t) {
    const Frame f = drawn.frame(t);
    const int legs = cv::countNonZero(f.legs);
    // The test relies on the order of the scene's actors: 2 is the one whose legs are measured, 0
    // the one who stands.
    const int shown = cv::countNonZero(f.visible[2]);
    if (shown == 0) continue;
    // At full stride the legs make a good share of him.
    if (legs > 0) spans.push_back(cv::boundingRect(f.legs).width);
    EXPECT_GT(legs, 0.1 * shown) << t;
  }
  // Both iterators are read below, so at least one frame must have given a width.
  const auto [narrow, wide] = std::minmax_element(spans.begin(), spans.end());
  // The width of the box round the legs stands for the stride: if the narrowest is 20 px, the
  // widest must be over 50.
  EXPECT_GT(*wide, 2.5 * *narrow) << "the legs do not swing";
  Spec standing = lossless(spec);
  standing.actors = {spec.actors[0]};
  standing.target = 0;
  const Scene alone(standing);
  // A largest difference of 0 means that no alpha value changed between the first and last frames.
  // The figure is drawn alone, so nobody passing in front can alter it.
  EXPECT_EQ(cv::norm(alone.frame(0).alpha[0], alone.frame(spec.frames - 1).alpha[0], cv::NORM_INF), 0);
}

// The centroid of the mask, each nonzero pixel counting as one whatever its value. The mask must
// have at least one such pixel, since m00 is the divisor.
cv::Point2d middle_of(const cv::Mat& mask) {
  const cv::Moments m = cv::moments(mask, true);
  return {m.m10 / m.m00, m.m01 / m.m00};
}

// The motion cases' targets move as their paths say: the walker stands (legs
// and all) while he has stopped, the flat square shows one colour, and the
// bust's head moves against its body only while it turns.
TEST(Scenes, MotionCasesStopTurnAndShowOneColourAsTheirPathsSay) {
  const Scene walker(lossless(motion_case("stopping_walker", {{640, 480}, 50, 1}, 4)));
  // He slows over frames 12-23, stands on 24-33 and walks on.
  EXPECT_EQ(cv::norm(walker.frame(25).alpha[0], walker.frame(32).alpha[0], cv::NORM_INF), 0);
  // Ten frame steps before he slows, at the 4 passed to motion_case, make 40 px.
  EXPECT_NEAR(middle_of(walker.frame(11).visible[0]).x - middle_of(walker.frame(1).visible[0]).x, 40, 1);
  // Fifteen steps at full speed would be 60 px, so the bound leaves room for a slower stretch.
  EXPECT_GT(middle_of(walker.frame(49).visible[0]).x - middle_of(walker.frame(34).visible[0]).x, 40);
  const Scene square(lossless(motion_case("flat_square", {{640, 480}, 10, 1})));
  cv::Mat inside;
  // The default 3x3 element takes off the outermost pixels, whose blend with the background would
  // raise the spread.
  cv::erode(square.frame(5).visible[0], inside, cv::Mat());
  cv::Scalar mean, spread;
  cv::meanStdDev(square.frame(5).image, mean, spread, inside);
  EXPECT_LT(spread[0] + spread[1] + spread[2], 1.0);
  // Nine frame steps for 9 px: the square moves one pixel a frame when no speed is passed.
  EXPECT_NEAR(middle_of(square.frame(9).visible[0]).x - middle_of(square.frame(0).visible[0]).x, 9, 0.5);
  const Scene bust(lossless(motion_case("turning_head", {{640, 480}, 30, 1})));
  const auto head_against_body = [&](int t) {
    const Frame f = bust.frame(t);
    // Taking the head's centre relative to the rest of the visible figure cancels any movement the
    // two share, so only a turn shows.
    return middle_of(f.head).x - middle_of(f.visible[0] & ~f.head).x;
  };
  EXPECT_NEAR(head_against_body(2) - head_against_body(0), 0, 1);
  // The head has not turned by frame 2, is 34 to 50 px to the side at frame 9, and is back by
  // frame 29.
  EXPECT_NEAR(head_against_body(9) - head_against_body(2), 42, 8);
  EXPECT_NEAR(head_against_body(29) - head_against_body(2), 0, 2);
}

// A crowd case's prompt adds a minus pin on whoever stands by the target.
TEST(Scenes, ACrowdPromptPinsOutThePersonBehindTheTarget) {
  const Scene drawn(crowd_case("second_behind_on_pinned", SMALL));
  const Prompt prompt = crowd_prompt(drawn);
  const Frame first = drawn.frame(0);
  // Four pins come from the scene's plain prompt and the fifth, the last, is the one crowd_prompt
  // adds. The assertion stops the test before back() could read an empty list.
  ASSERT_EQ(prompt.minus.size(), 5U);
  const cv::Point pin(prompt.minus.back());
  // In this case actor 0 is the neighbour and actor 1 the target: the pin must hit the first and
  // miss the second.
  EXPECT_NE(first.visible[0].at<uchar>(pin), 0);
  EXPECT_EQ(first.visible[1].at<uchar>(pin), 0);
  // Unlike the four plain minus pins, which lie outside the target's box, this one lies within it,
  // where the box alone cannot tell the two people apart.
  EXPECT_TRUE(cv::boundingRect(first.visible[1]).contains(pin));
}

TEST(Scenes, TheTargetIsInViewFromTheFirstFrameOfAClipOf60Or90) {
  for (const int frames : {60, 90}) {
    for (const Named& scene : every_scene({{320, 240}, frames, 1})) {
      const Scene drawn(scene.spec);
      const std::size_t target = static_cast<std::size_t>(scene.spec.target);
      const int first = cv::countNonZero(drawn.frame(0).visible[target]);
      const int middle = cv::countNonZero(drawn.frame(scene.spec.frames / 2).visible[target]);
      // If the target covers 1000 pixels in the middle frame, it must cover more than 500 in the
      // first, so a prompt on frame 0 has something to point at.
      EXPECT_GT(first, 0.5 * middle) << scene.name << ", " << frames << " frames";
    }
  }
}

TEST(Scenes, APromptIsWhereAUserPutsIt) {
  for (const Named& scene : every_scene(SMALL)) {
    const Scene drawn(scene.spec);
    const Prompt prompt = drawn.prompt();
    const cv::Mat target = drawn.frame(0).visible[static_cast<std::size_t>(scene.spec.target)];
    const cv::Rect box = cv::boundingRect(target);
    // An empty list would let the loop below pass without checking a pin.
    ASSERT_FALSE(prompt.plus.empty()) << scene.name;
    for (const cv::Point2d& pin : prompt.plus) {
      EXPECT_NE(target.at<uchar>(cv::Point(pin)), 0) << scene.name << " plus pin " << pin;
    }
    ASSERT_EQ(prompt.minus.size(), 4U) << scene.name;
    for (const cv::Point2d& pin : prompt.minus) {
      EXPECT_EQ(target.at<uchar>(cv::Point(pin)), 0) << scene.name << " minus pin " << pin;
      // Stricter than the line above: a pin in a gap of the silhouette, such as between the legs,
      // is off the target but still inside its box.
      EXPECT_FALSE(cv::Rect2d(box).contains(pin)) << scene.name << " minus pin " << pin;
    }
    EXPECT_EQ(cv::Rect(prompt.box), box) << scene.name;
  }
}

TEST(Scenes, TheSameParametersAndSeedMakeTheSameClipAndAnotherSeedAnother) {
  const Spec spec = tracking_scene("walker_past_lookalikes", SMALL);
  const cv::Mat first = Scene(spec).frame(7).image;
  // Two scenes are built separately from one spec, so equality shows that the frame depends on the
  // spec and not on state left over from an earlier drawing.
  EXPECT_EQ(cv::norm(first, Scene(spec).frame(7).image, cv::NORM_INF), 0);
  const cv::Mat other = Scene(tracking_scene("walker_past_lookalikes", {SMALL.size, SMALL.frames, 4})).frame(7).image;
  // NORM_L1 adds up all three channels while total() counts pixels, so this asks for a summed
  // difference of more than one level per pixel.
  EXPECT_GT(cv::norm(first, other, cv::NORM_L1) / first.total(), 1.0);
}

TEST(Scenes, TheFootagesPropertiesAreInTheFrames) {
  const Spec base = lossless(cleanup_scene("walker_removed", SMALL));
  const cv::Mat clean = Scene(base).frame(SMALL.frames - 1).background;
  const cv::Mat all = cv::Mat(clean.size(), CV_8UC1, cv::Scalar(255));
  cv::Mat clean_f;
  clean.convertTo(clean_f, CV_32FC3);
  // Sets one property on a copy of the lossless scene and returns the signed change it makes to
  // the last frame's background. Floats keep the negative differences, which 8-bit subtraction
  // would clip to 0 and so distort the noise's spread.
  const auto changed = [&](const std::function<void(Spec&)>& set) {
    Spec spec = base;
    set(spec);
    cv::Mat now;
    Scene(spec).frame(SMALL.frames - 1).background.convertTo(now, CV_32FC3);
    return cv::Mat(now - clean_f);
  };
  // Sensor noise of the asked strength.
  cv::Scalar mean, spread;
  // reshape(1) lays the three channels out as one, so spread[0] covers them all.
  cv::meanStdDev(cv::Mat(changed([](Spec& s) { s.noise = 4; })).reshape(1), mean, spread);
  EXPECT_NEAR(spread[0], 4.0, 0.6);
  // The light of the last frame.
  Spec lit = base;
  lit.light = 0.2;
  // The change of light builds up over the clip: 0.2 leaves frame 0 as it was and makes the last
  // frame 1.2 times as bright.
  EXPECT_NEAR(mean_level(Scene(lit).frame(SMALL.frames - 1).background, all) / mean_level(clean, all), 1.2, 0.03);
  EXPECT_NEAR(mean_level(Scene(lit).frame(0).background, all) / mean_level(clean, all), 1.0, 1e-3);
  // JPEG loses more the lower its quality.
  const double high = cv::norm(changed([](Spec& s) { s.jpeg_quality = 95; }), cv::NORM_L1);
  const double low = cv::norm(changed([](Spec& s) { s.jpeg_quality = 40; }), cv::NORM_L1);
  EXPECT_GT(high, 0);
  EXPECT_GT(low, 2 * high);
}

TEST(Scenes, APanMovesTheWorldAndWhatStandsInIt) {
  Spec spec = lossless(tracking_scene("pan", {{320, 240}, 30, 2}));
  const double pan = spec.pan;
  // With no pan the checks below would also hold for a camera that stands still.
  ASSERT_GT(pan, 1.0);
  const Scene drawn(spec);
  const cv::Rect standing0 = cv::boundingRect(drawn.frame(0).visible[0]);
  const cv::Rect standing1 = cv::boundingRect(drawn.frame(20).visible[0]);
  // A positive pan moves the world to the left: at 2 px a frame the box's left side drops by 40 px
  // in 20 frames.
  EXPECT_NEAR(standing0.x - standing1.x, 20 * pan, 2.0);
  cv::Mat a, b;
  cv::cvtColor(drawn.frame(0).background, a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(drawn.frame(10).background, b, cv::COLOR_BGR2GRAY);
  // phaseCorrelate takes single-channel floating-point pictures only.
  a.convertTo(a, CV_32F);
  b.convertTo(b, CV_32F);
  // The result is the shift from the first picture to the second, hence negative for a world that
  // moves left.
  EXPECT_NEAR(cv::phaseCorrelate(a, b).x, -10 * pan, 1.0);
}

TEST(Scenes, OverlapPullsTheTargetsColoursTowardTheBackgrounds) {
  // Larger than any distance between two colours, so the first round passes and each later one
  // must come strictly closer.
  double last = 1e9;
  for (const double overlap : {0.0, 0.5, 1.0}) {
    Spec spec = lossless(matting_scene("fur_over_coffee", {{320, 240}, 1, 1}));
    spec.overlap = overlap;
    const Frame f = Scene(spec).frame(0);
    const cv::Scalar inside = cv::mean(f.image, f.visible[0]);
    const cv::Scalar outside = cv::mean(f.image, f.visible[0] == 0);
    const double apart = cv::norm(cv::Vec3d(inside[0], inside[1], inside[2]) - cv::Vec3d(outside[0], outside[1], outside[2]));
    EXPECT_LT(apart, last) << overlap;
    last = apart;
  }
  // `last` now holds the distance at full overlap. A gap of 6 levels in each channel gives about
  // 10.4 and passes; 7 in each gives about 12.1 and does not.
  EXPECT_LT(last, 12.0);
}

TEST(Scenes, MattingTruthHasSoftEdgesAndStrandsFinerThanAPixel) {
  for (const std::string& name : matting_scene_names()) {
    const Frame f = Scene(matting_scene(name, {{640, 480}, 1, 1})).frame(0);
    const cv::Mat& alpha = f.alpha[0];
    const int soft = cv::countNonZero((alpha > 0.05F) & (alpha < 0.95F));
    // The two ranges overlap, so an alpha of 0.1 counts as both soft and faint. The faint count
    // looks for strands that cover only a small part of a pixel.
    const int faint = cv::countNonZero((alpha > 0.02F) & (alpha < 0.3F));
    EXPECT_GT(soft, 0.05 * cv::countNonZero(f.visible[0])) << name;
    EXPECT_GT(faint, 200) << name;
  }
}

TEST(Scenes, RefusalsNameWhatIsWrong) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { matting_scene("nothing", SMALL); }, "no matting scene named 'nothing'"},
      {[] { tracking_scene("nothing", SMALL); }, "no tracking scene named 'nothing'"},
      {[] { cleanup_scene("nothing", SMALL); }, "no clean-up scene named 'nothing'"},
      {[] { photo("no_such_photograph"); }, "no scene photograph 'no_such_photograph' in"},
      {[] { Scene(Spec{}); }, "the scene's target names no actor"},
      {[] { Scene(tracking_scene("pan", SMALL)).frame(SMALL.frames); }, "the scene has no frame 24"},
  };
  for (const auto& [call, text] : cases) {
    try {
      call();
      // Reached only when the call returned without throwing. An exception that is not an Error
      // passes the catch and fails the test as well.
      ADD_FAILURE() << "no refusal: " << text;
    } catch (const Error& e) {
      // Only a part of the message has to match, since some go on with details such as the folder
      // searched.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TEST(Figures, TrackFiguresScoreEachFrameAndLeaveOutFramesWithTooLittleShown) {
  cv::Mat truth = cv::Mat::zeros(20, 20, CV_8UC1);
  truth(cv::Rect(0, 0, 10, 10)).setTo(255);
  cv::Mat half = cv::Mat::zeros(20, 20, CV_8UC1);
  half(cv::Rect(0, 0, 10, 5)).setTo(255);
  cv::Mat off = cv::Mat::zeros(20, 20, CV_8UC1);
  off(cv::Rect(10, 10, 10, 10)).setTo(255);
  const cv::Mat none = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::Mat tiny = none.clone();
  tiny.at<uchar>(3, 3) = 255;
  // The truth has 100 pixels. `half` gives 50 / 100 = 0.5 with precision 1, and `off` shares none.
  // Frame 3 has no mask and scores 0 with precision 1. Frame 4 shows one pixel, under the least of
  // 10, so it is not scored.
  const TrackFigures figures =
      track_figures({{0, truth}, {1, half}, {2, off}, {4, tiny}}, {truth, truth, truth, truth, tiny}, 10);
  EXPECT_EQ(figures.iou, (std::vector<double>{1.0, 0.5, 0.0, 0.0, 1.0}));
  EXPECT_EQ(figures.precision, (std::vector<double>{1.0, 1.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(figures.scored, (std::vector<bool>{true, true, true, true, false}));
  // (1 + 0.5 + 0 + 0) / 4 = 0.375; with the unscored frame counted in, it would be 0.5.
  EXPECT_DOUBLE_EQ(figures.mean_iou, 0.375);
}

}  // namespace
}  // namespace twk::models::scene_library
