// The Edge Light inference module on pictures with a known answer: a drawn
// disc on a textured background, still and moving, whole and through crop
// windows, the drawn hair scene and the library's photographed matting scenes;
// its windows, decode shares and card memory; and the window feed.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "app/edge_light/sizes.hpp"
#include "models/edge_light/inference.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"

namespace twk::models::edge_light {
namespace {

namespace cw = app::crop_window;
namespace wf = app::edge_light::window_feed;

// Uniform noise blurred with a sigma of 2, so neighbouring pixels resemble each other as in a
// picture. The generator is seeded afresh at every call: the same size and seed give the same
// pixels, which is why the background stands still in the tests that move a disc over it.
cv::Mat textured(int rows, int cols, int seed = 4) {
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::RNG(seed).fill(frame, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
  return frame;
}

// The circle is drawn without anti-aliasing, so the mask holds just 0 and 255 and can serve as an
// exact truth or as a rough track. The size is given rows first, the centre x first: {80, 60} is
// column 80, row 60.
cv::Mat disc(int rows, int cols, cv::Point centre, int radius) {
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::circle(mask, centre, radius, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return mask;
}

// A flat orange disc drawn on the texture, with its truth.
struct Shot {
  cv::Mat frame;
  cv::Mat truth;
};

// The truth doubles as the paint mask, so frame and truth agree to the pixel. Callers change
// `centre` and leave `seed` alone to move the disc over a still ground.
Shot shot(int rows, int cols, cv::Point centre, int radius, int seed = 4) {
  Shot s{textured(rows, cols, seed), disc(rows, cols, centre, radius)};
  s.frame.setTo(cv::Scalar(20, 140, 240), s.truth);
  return s;
}

// Overlap of the two shapes once both are cut at one half; how soft the alpha is on either side of
// the cut does not count. If neither holds a pixel the result is 0/0, a NaN, which fails the
// EXPECT_GT checks made on it.
double iou(const cv::Mat& alpha, const cv::Mat& truth) {
  const cv::Mat on = alpha > 0.5;
  const cv::Mat want = truth > 127;
  return static_cast<double>(cv::countNonZero(on & want)) / static_cast<double>(cv::countNonZero(on | want));
}

// The summed absolute error in whole pixels of alpha: a truth of 255 becomes 1, so an alpha of
// 0.75 there adds 0.25. Unlike `iou` it feels a wrong softness. `alpha` has to be single-channel
// float for the subtraction to work.
double sad(const cv::Mat& alpha, const cv::Mat& truth) {
  cv::Mat want;
  truth.convertTo(want, CV_32F, 1.0 / 255.0);
  return cv::sum(cv::abs(alpha - want))[0];
}

class Card : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a card size that one test sets does not reach the next.
  // The variable is cleared before the reset, in the same order as the test that sets it and then
  // resets.
  void TearDown() override {
    ::unsetenv(std::string(runtime::SIMULATED_CARD_BYTES_ENV).c_str());
    runtime::testing::reset_card();
  }
};

// Frames pulled in order from a list; counts the pulls.
struct Frames {
  std::vector<wf::FeedFrame> frames;
  // Atomic because the feed pulls ahead of the window being taken, while a test may read the
  // count.
  std::atomic<long long> pulls{0};
  wf::Pull pull() {
    // The closure holds `this`, so the Frames object must stay in place and outlive the feed it is
    // given to. A pull past the end of the list throws from `at` instead of reading beyond it.
    return [this] { return frames.at(static_cast<std::size_t>(pulls++)); };
  }
};

// Builds a feed over all the frames, runs the whole inference and returns the pieces in the order
// they were handed over. The feed lives for this one call and `frames` belongs to the caller,
// which keeps the pull closure valid throughout.
std::vector<Piece> run(Pipeline& pipeline, Frames& frames, const InferenceArgs& args, wf::FeedOptions options = {}) {
  wf::PrefetchFeed feed(static_cast<long long>(frames.frames.size()), frames.pull(), std::move(options));
  std::vector<Piece> pieces;
  run_inference(pipeline, feed, args, [&](Piece piece) { pieces.push_back(std::move(piece)); });
  return pieces;
}

// Positions to alphas, the padding past the span left out.
std::map<long long, cv::Mat> by_position(const std::vector<Piece>& pieces, long long total) {
  std::map<long long, cv::Mat> out;
  for (const Piece& piece : pieces) {
    for (std::size_t i = 0; i < piece.alphas.size(); ++i) {
      const long long position = piece.start + static_cast<long long>(i);
      if (position < total) {
        // A position handed over twice fails here, and the first alpha is kept. With a total of
        // 11, a piece that starts at 8 and holds four alphas fills 8, 9 and 10, and its fourth is
        // dropped as padding. A gap shows up in the callers' check of the map's size.
        EXPECT_TRUE(out.emplace(position, piece.alphas[i]).second) << position;
      }
    }
  }
  return out;
}

TEST_F(Card, AFrameAloneFindsTheDrawnEdgeFromARoughMask) {
  const Shot s = shot(120, 160, {80, 60}, 30);
  // Two pixels right, one down and three wider than the true disc. The shift is about 2.2 pixels,
  // less than the extra 3, so the rough mask covers the whole disc and errs by excess alone. Its
  // own overlap is about 900/1089, or 0.83, so the 0.93 asked below cannot be had by returning the
  // mask.
  const cv::Mat rough = disc(120, 160, {82, 61}, 33);
  const cv::Mat alpha = solve_frame(s.frame, rough);
  ASSERT_EQ(alpha.type(), CV_32FC1);
  EXPECT_GT(iou(alpha, s.truth), 0.93);
  cv::Mat rough_alpha;
  rough.convertTo(rough_alpha, CV_32F, 1.0 / 255.0);
  EXPECT_LT(sad(alpha, s.truth), sad(rough_alpha, s.truth));
  double low = 0;
  double high = 0;
  cv::minMaxLoc(alpha, &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 1.0);
  // Row 60, column 80 is the disc's centre. Both samples lie far from the mask's edge, where the
  // answer has to be exactly 1 or 0, hence the comparison without a tolerance.
  EXPECT_EQ(alpha.at<float>(60, 80), 1.0F);  // the core stays whole
  EXPECT_EQ(alpha.at<float>(5, 5), 0.0F);
}

TEST_F(Card, AMovingDiscIsFollowedThroughOverlappingWindows) {
  auto pipeline = load_edge_light("cuda", {});
  Frames frames;
  std::vector<cv::Mat> truths;
  for (int i = 0; i < 11; ++i) {
    // The disc moves 4 pixels a frame and ends at x = 70, still well inside the 128 columns. The
    // track is one pixel off both ways and two pixels too wide, an overlap of about 400/484, or
    // 0.83, which is below the 0.88 asked of the alphas.
    const Shot s = shot(96, 128, {30 + 4 * i, 48}, 20);
    frames.frames.push_back({s.frame, disc(96, 128, {31 + 4 * i, 49}, 22)});
    truths.push_back(s.truth);
  }
  std::vector<std::pair<long long, long long>> chunks;
  std::vector<double> shares;
  // Each callback's values are collected and compared after the run. A chunk of 6 with an overlap
  // of 2 puts the window starts at 0, 4 and 8.
  const InferenceArgs args{.chunk_size = 6,
                           .overlap = 2,
                           .mask_feedback = true,
                           .boundary_blend = true,
                           .on_status = [&](double share) { shares.push_back(share); },
                           .on_chunk = [&](long long, const wf::Span& w) { chunks.emplace_back(w.start, w.end); },
                           .plate_size = {96, 128}};
  const std::vector<Piece> pieces = run(*pipeline, frames, args);
  // Windows of 6 starting 4 apart; the last one padded past the span to whole
  // decode grains (8 + 4 > 11).
  EXPECT_EQ(chunks, (std::vector<std::pair<long long, long long>>{{0, 6}, {4, 10}, {8, 14}}));
  // Fatal, since the lines after it index the pieces. The first window of six hands over four
  // alphas, holding back the two it shares with the next. As piece 0 covers 0 to 3 and piece 2
  // starts at 8, the eleven distinct positions checked below leave 4 to 7 to the middle piece.
  ASSERT_EQ(pieces.size(), 3U);
  EXPECT_EQ(pieces[0].start, 0);
  EXPECT_EQ(pieces[0].alphas.size(), 4U);
  EXPECT_EQ(pieces[2].start, 8);
  EXPECT_EQ(pieces[2].alphas.size(), 4U);  // 8, 9, 10 and one padding frame
  EXPECT_EQ(shares, (std::vector<double>{1.0, 1.0, 1.0}));
  const std::map<long long, cv::Mat> alphas = by_position(pieces, 11);
  ASSERT_EQ(alphas.size(), 11U);
  for (const auto& [position, alpha] : alphas) {
    // cv::Size is width first, while `plate_size` above is rows first: {96, 128} there is
    // Size(128, 96) here.
    ASSERT_EQ(alpha.size(), cv::Size(128, 96));
    EXPECT_GT(iou(alpha, truths[static_cast<std::size_t>(position)]), 0.88) << position;
  }
}

TEST_F(Card, TheWindowKeepsAStillEdgeStillerThanFramesAlone) {
  auto pipeline = load_edge_light("cuda", {});
  const Shot s = shot(96, 128, {64, 48}, 26);
  Frames frames;
  cv::RNG rng(9);
  std::vector<cv::Mat> alone;
  for (int i = 0; i < 12; ++i) {
    // Declared inside the loop on purpose: copying a cv::Mat shares its pixels, so one buffer
    // reused across frames would let later noise overwrite frames already queued.
    cv::Mat noisy;
    // Signed 16-bit, so the negative half of the noise survives and the sum can leave 0..255. The
    // conversion back to 8 bits then saturates; in 8 bits the negative noise would be cut to 0 and
    // the frame would brighten.
    cv::Mat noise(s.frame.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    s.frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    // The track wobbles by a pixel or two from frame to frame.
    const cv::Mat mask = disc(96, 128, {64 + rng.uniform(-2, 3), 48 + rng.uniform(-2, 3)}, 27 + rng.uniform(-2, 3));
    frames.frames.push_back({noisy, mask});
    // The baseline takes the very same noisy frame and wobbling mask as the window does, so the
    // difference measured below comes from the window alone.
    alone.push_back(solve_frame(noisy, mask));
  }
  const InferenceArgs args{.chunk_size = 8, .overlap = 2, .mask_feedback = true, .boundary_blend = true,
                           .plate_size = {96, 128}};
  const std::map<long long, cv::Mat> windowed = by_position(run(*pipeline, frames, args), 12);
  // Mean L1 change between neighbours: twelve frames give eleven differences. It takes an accessor
  // because one set of alphas is a map by position and the other a vector.
  const auto change = [](const auto& at) {
    double sum = 0;
    for (std::size_t i = 1; i < 12; ++i) sum += cv::norm(at(i), at(i - 1), cv::NORM_L1);
    return sum / 11.0;
  };
  const double with_window = change([&](std::size_t i) { return windowed.at(static_cast<long long>(i)); });
  const double frames_alone = change([&](std::size_t i) { return alone[i]; });
  std::cout << "mean change a frame: " << with_window << " through the window, " << frames_alone << " frame by frame\n";
  EXPECT_LT(with_window, 0.8 * frames_alone);
  // Stillness alone could be had from a frozen wrong answer, so each alpha must also match the
  // true disc, which does not move.
  for (const auto& [position, alpha] : windowed) EXPECT_GT(iou(alpha, s.truth), 0.9) << position;
}

TEST_F(Card, FramesAtTheCanvasComeBackLaidIntoThePlate) {
  auto pipeline = load_edge_light("cuda", {});
  // A letterbox window and a plain one: each cut goes on a 96x96 canvas.
  const WindowMap windows = {
      {0, cw::LetterboxCropWindow{.box = {.x0 = 100, .y0 = 40, .x1 = 179, .y1 = 119}, .width = 96, .height = 96,
                                  .scale = 1.2}},
      {1, cw::CropWindow{.x0 = 96, .y0 = 36, .x1 = 185, .y1 = 125}},
  };
  EXPECT_EQ(input_size(windows), (std::pair<long long, long long>{96, 96}));
  Frames frames;
  std::vector<cv::Mat> truths;
  for (long long i = 0; i < 2; ++i) {
    const Shot s = shot(200, 300, {140, 80}, 25);
    const cv::Mat rough = disc(200, 300, {141, 81}, 27);
    const cw::Window& w = windows.at(i);
    // The frame is cut and then laid on the canvas, while the mask is cut and left at the cut's
    // own size. The options passed to `run` below must say so, or the frames would be taken for
    // whole plates.
    frames.frames.push_back({canvas_frame(cw::crop(w, s.frame), 96, 96), cw::crop(w, rough)});
    truths.push_back(s.truth);
  }
  const InferenceArgs args{.chunk_size = 4, .overlap = 0, .crop_windows = windows, .plate_size = {200, 300}};
  const std::map<long long, cv::Mat> alphas =
      by_position(run(*pipeline, frames, args, {.frames_cut = true, .frames_at_canvas = true}), 2);
  ASSERT_EQ(alphas.size(), 2U);
  for (const auto& [position, alpha] : alphas) {
    ASSERT_EQ(alpha.size(), cv::Size(300, 200));
    EXPECT_GT(iou(alpha, truths[static_cast<std::size_t>(position)]), 0.85) << position;
  }
  // One row too many is refused although the width fits: a cut larger than the canvas is an error,
  // not something to shrink or trim.
  EXPECT_THROW(canvas_frame(cv::Mat(97, 10, CV_8UC1), 96, 96), ValueError);
}

// Hair and soft leaves over textured colours, still and moving 2 px a frame
// through one 8-frame window: each alpha nearer the truth than the hard mask,
// inside its band too, the mask's core 1 and the outside 0 beyond the band,
// and a still shot's alphas still.
TEST_F(Card, AWindowOfHairAndSoftLeavesBeatsTheHardMask) {
  auto pipeline = load_edge_light("cuda", {});
  const auto disc_of = [](int px) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * px + 1, 2 * px + 1));
  };
  // The same checks run on a still scene and a moving one. The still one also bounds the change
  // from frame to frame, which motion would make meaningless.
  for (const double step : {0.0, 2.0}) {
    Frames frames;
    std::vector<scene_library::DrawnScene> scenes;
    for (int i = 0; i < 8; ++i) {
      scenes.push_back(scene_library::drawn_scene({320, 240}, step * i));
      frames.frames.push_back({scenes.back().image, scenes.back().mask});
    }
    const InferenceArgs args{.chunk_size = 8, .overlap = 2, .mask_feedback = true, .boundary_blend = true,
                             .plate_size = {240, 320}};
    const std::map<long long, cv::Mat> alphas = by_position(run(*pipeline, frames, args), 8);
    ASSERT_EQ(alphas.size(), 8U);
    for (const auto& [position, alpha] : alphas) {
      const scene_library::DrawnScene& s = scenes[static_cast<std::size_t>(position)];
      cv::Mat core;
      cv::Mat reach;
      // One pixel more than the band on both sides, so the exact checks for 1 and 0 stay clear of
      // pixels on the band's own rim. `reach & ~core` is then the ring that holds the band.
      cv::erode(s.mask, core, disc_of(EDGE_BAND_PX + 1));
      cv::dilate(s.mask, reach, disc_of(EDGE_BAND_PX + 1));
      EXPECT_LT(scene_library::sad_ratio(alpha, s.truth), 0.45) << step << " px a frame, frame " << position;
      // Scored inside the ring alone. Below 1 means less error than the hard mask makes there,
      // which the score over the frame does not show by itself.
      EXPECT_LT(scene_library::sad_ratio(alpha, s.truth, reach & ~core), 1.0) << step << ", " << position;
      EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & core), 0) << step << ", " << position;
      EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & ~reach), 0) << step << ", " << position;
    }
    if (step == 0.0) {
      for (long long i = 1; i < 8; ++i) {
        // The norm is divided by the 76,800 pixels of the frame, so 0.005 allows a total change of
        // 384 in alpha between neighbours.
        EXPECT_LT(cv::norm(alphas.at(i), alphas.at(i - 1), cv::NORM_L1) / (320.0 * 240.0), 0.005) << i;
      }
    }
  }
}

// The library's photographed scenes (fur, a suit in colours pulled toward the
// background's, a small body; the suit and the small body through JPEG),
// still and moving 2 px a frame through one 8-frame window, run as the drawn
// scene is: each alpha stays in 0..1, keeps the mask's core 1 and the outside
// 0 beyond the band, and is nearer the truth than the hard mask, over the
// frame and inside the band, by the figure the scene reaches; a still shot's
// alphas are still.
TEST_F(Card, AWindowOfPhotographedFurBeatsTheMask) {
  auto pipeline = load_edge_light("cuda", {});
  // 2 × EDGE_BAND_PX + 3 is the diameter for a radius of EDGE_BAND_PX + 1, the same one-pixel
  // margin round the band as in the drawn scene's test.
  const cv::Mat band_disc =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * EDGE_BAND_PX + 3, 2 * EDGE_BAND_PX + 3));
  const std::map<std::string, double> most = {
      {"fur_over_coffee", 0.45}, {"suit_over_garage", 0.66}, {"small_over_rocket", 0.8}};
  for (const std::string& name : scene_library::matting_scene_names()) {
    // A scene the library lists but the table lacks makes `at` throw, so a new scene needs a bound
    // here before this test can pass.
    const double bound = most.at(name);
    for (const double step : {0.0, 2.0}) {
      const scene_library::Scene clip(
          scene_library::matting_scene(name, {.size = {320, 240}, .frames = 8, .seed = 1}, step));
      const std::size_t target = static_cast<std::size_t>(clip.spec().target);
      Frames frames;
      std::vector<scene_library::Frame> truths;
      for (int i = 0; i < 8; ++i) {
        truths.push_back(clip.frame(i));
        // The mask fed in is the target's visible mask, whereas the score below uses its soft
        // alpha, so the run never sees the truth it is judged by.
        frames.frames.push_back({truths.back().image, truths.back().visible[target]});
      }
      const InferenceArgs args{.chunk_size = 8, .overlap = 2, .mask_feedback = true, .boundary_blend = true,
                               .plate_size = {240, 320}};
      const std::map<long long, cv::Mat> alphas = by_position(run(*pipeline, frames, args), 8);
      ASSERT_EQ(alphas.size(), 8U) << name;
      double mean = 0;
      for (const auto& [position, alpha] : alphas) {
        const scene_library::Frame& f = truths[static_cast<std::size_t>(position)];
        const cv::Mat& mask = f.visible[target];
        cv::Mat core;
        cv::Mat reach;
        cv::erode(mask, core, band_disc);
        cv::dilate(mask, reach, band_disc);
        const double ratio = scene_library::sad_ratio(alpha, f.alpha[target]);
        mean += ratio / 8.0;
        EXPECT_LT(ratio, bound) << name << ", " << step << " px a frame, frame " << position;
        // The ring has to meet the scene's own bound, a stricter demand than the 1.0 asked of the
        // drawn scene's ring.
        EXPECT_LT(scene_library::sad_ratio(alpha, f.alpha[target], reach & ~core), bound)
            << name << ", " << step << ", " << position;
        double low = 0;
        double high = 0;
        cv::minMaxLoc(alpha, &low, &high);
        EXPECT_GE(low, 0.0) << name << ", " << step << ", " << position;
        EXPECT_LE(high, 1.0) << name << ", " << step << ", " << position;
        EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & core), 0) << name << ", " << step << ", " << position;
        EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & ~reach), 0) << name << ", " << step << ", " << position;
      }
      // The mean is printed for the reader and not checked; the bound applies to each frame, so
      // one bad frame cannot hide in a good average.
      std::cout << name << ": mean SAD ratio " << mean << " over 8 frames moving " << step << " px a frame\n";
      if (step == 0.0) {
        for (long long i = 1; i < 8; ++i) {
          EXPECT_LT(cv::norm(alphas.at(i), alphas.at(i - 1), cv::NORM_L1) / (320.0 * 240.0), 0.005)
              << name << ", " << i;
        }
      }
    }
  }
}

TEST_F(Card, LoadSaysWhatItIsAndAWindowTooBigForTheCardFails) {
  std::vector<std::pair<std::string, std::optional<double>>> said;
  auto pipeline = load_edge_light("cuda", [&](const std::string& m, std::optional<double> s) { said.emplace_back(m, s); });
  EXPECT_FALSE(pipeline->accelerated);
  EXPECT_EQ(pipeline->_accelerator, nullptr);
  EXPECT_EQ(pipeline->vae_decode_chunk, VAE_DECODE_CHUNK);
  ASSERT_EQ(said.size(), 2U);
  EXPECT_TRUE(said[0].first.starts_with("Edge Light stand-in: classical, no weights")) << said[0].first;
  EXPECT_NE(said[0].first.find("simulated"), std::string::npos) << said[0].first;
  EXPECT_EQ(said.back().second, 1.0);
  EXPECT_TRUE(prebuilt());
  // The first pipeline is released before the card is made small and reset, so the second load
  // starts without it.
  pipeline.reset();

  ::setenv(std::string(runtime::SIMULATED_CARD_BYTES_ENV).c_str(), std::to_string(24 << 20).c_str(), 1);
  runtime::testing::reset_card();
  pipeline = load_edge_light("cuda", {});
  Frames frames;
  for (int i = 0; i < 4; ++i) frames.frames.push_back({textured(600, 800), disc(600, 800, {400, 300}, 100)});
  const InferenceArgs args{.chunk_size = 4, .overlap = 0, .plate_size = {600, 800}};
  // The load on the 24 MiB card has to succeed, since an exception there would end the test early.
  // The shortage must surface from the run, as its own error type.
  EXPECT_THROW(run(*pipeline, frames, args), runtime::OutOfMemoryError);
}

// ---- the window feed ----------------------------------------------------------

TEST(WindowFeed, PullsOneWindowAheadAtMostTotalTimesAndSaysWhenTheLastWindowWentIn) {
  Frames frames;
  // Each frame's pixels hold its index, so the checks below can tell which frame they were given.
  for (int i = 0; i < 10; ++i) frames.frames.push_back({cv::Mat(2, 2, CV_8UC1, cv::Scalar(i)), cv::Mat()});
  std::atomic<int> last_calls{0};
  std::atomic<long long> pulled_at_last{-1};
  wf::PrefetchFeed feed(10, frames.pull(), {.on_last_window = [&] { ++last_calls; }});
  // Neighbouring windows share one frame, 3 and then 6. They add up to twelve frames, yet the
  // source may be pulled ten times at most, so a shared frame has to be kept from one window for
  // the next.
  feed.start({{0, 4}, {3, 7}, {6, 10}});
  EXPECT_EQ(feed.window_count(), 3);
  const std::vector<wf::FeedFrame> first = feed.take(0);
  ASSERT_EQ(first.size(), 4U);
  EXPECT_EQ(first[3].frame.at<unsigned char>(0, 0), 3);
  // Ahead to the second window's end, not beyond.
  for (int i = 0; i < 200 && feed.pulled() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits up to a second for the seventh pull. This extra pause gives a feed that
  // runs too far ahead the time to show it, since stopping at seven would otherwise pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(feed.pulled(), 7);
  EXPECT_EQ(feed.take(1).front().frame.at<unsigned char>(0, 0), 3);
  EXPECT_EQ(last_calls, 0);
  EXPECT_EQ(feed.take(2).size(), 4U);
  EXPECT_EQ(last_calls, 1);
  EXPECT_EQ(frames.pulls, 10);
  // A window can be taken once; asking for it again throws and does not hand over old frames.
  EXPECT_THROW(feed.take(2), RuntimeError);
}

TEST(WindowFeed, APullThatFailsIsThrownWhereItsFrameIsWanted) {
  long long pulls = 0;
  wf::PrefetchFeed feed(6, [&]() -> wf::FeedFrame {
    // The fourth pull fails, on frame 3, the first of the second window. The feed may meet the
    // error while it works ahead, yet the first window must still come out whole. The error then
    // keeps its type and message when the second is taken.
    if (pulls == 3) throw ValueError("the source ended");
    ++pulls;
    return {cv::Mat(1, 1, CV_8UC1), cv::Mat()};
  });
  feed.start({{0, 3}, {3, 6}});
  EXPECT_EQ(feed.take(0).size(), 3U);
  try {
    feed.take(1);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the source ended");
  }
}

TEST(WorkProgress, CountsPublishedFramesAndPassesDecodeShares) {
  std::vector<std::pair<long long, std::string>> frames;
  std::vector<double> fractions;
  wf::WorkProgress progress(
      2, [&](long long done, const std::string& name) { frames.emplace_back(done, name); },
      [&](double f) { fractions.push_back(f); });
  progress.prepared();
  progress.window_started(0, 1);
  progress.on_status(0.5);
  // A share above 1 is passed on as 1.0, so the shares recorded are 0.5 and 1.0, followed by a
  // closing 1.0.
  progress.on_status(1.5);
  progress.published("a.png");
  progress.published("b.png");
  progress.finished();
  EXPECT_EQ(progress.frames_prepared(), 1);
  EXPECT_EQ(frames, (std::vector<std::pair<long long, std::string>>{{1, "a.png"}, {2, "b.png"}}));
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0, 1.0}));
}

}  // namespace
}  // namespace twk::models::edge_light
