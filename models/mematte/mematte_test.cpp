// The classical MEMatte backend on pixels with a known answer (a drawn disc,
// the drawn hair scene and the library's photographed matting scenes), its
// variants and its card memory.

#include <iostream>
#include <map>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "app/trimap.hpp"
#include "core/errors.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/presets.hpp"
#include "models/scene_library/scene.hpp"
#include "models/mematte/processor.hpp"
#include "models/mematte/registry.hpp"
#include "models/runtime/card.hpp"

namespace twk::models::mematte {
namespace {

using ::testing::HasSubstr;

// A disc with a 12 px ramp over two textured colours, and its alpha.
struct Scene {
  cv::Mat image;
  cv::Mat truth;
};

Scene scene(int side = 512, double radius = 150.0) {
  cv::Mat truth(side, side, CV_32FC1);
  const double c = side / 2.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double d = std::hypot(x - c, y - c);
      truth.at<float>(y, x) = static_cast<float>(std::clamp((radius + 6.0 - d) / 12.0, 0.0, 1.0));
    }
  }
  cv::Mat noise(side, side, CV_32FC3);
  cv::RNG(11).fill(noise, cv::RNG::NORMAL, 0.0, 0.04);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
  const cv::Mat fg = cv::Mat(side, side, CV_32FC3, cv::Scalar(0.2, 0.3, 0.85)) + noise;
  const cv::Mat bg = cv::Mat(side, side, CV_32FC3, cv::Scalar(0.7, 0.45, 0.15)) - noise;
  cv::Mat a3;
  cv::merge(std::vector<cv::Mat>{truth, truth, truth}, a3);
  cv::Mat image = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
  image.convertTo(image, CV_8UC3, 255.0);
  return {image, truth};
}

double sad(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1); }

TEST(Registry, VariantsByName) {
  EXPECT_EQ(normalize_variant(std::nullopt), "classical-guided");
  EXPECT_EQ(normalize_variant(Json(nullptr)), "classical-guided");
  EXPECT_EQ(normalize_variant(Json("")), "classical-guided");
  EXPECT_EQ(normalize_variant(Json(" Classical-InfoFlow ")), "classical-infoflow");
  try {
    normalize_variant(Json("vitb"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown MEMatte variant 'vitb'; have: classical-guided, classical-infoflow");
  }
}

TEST(Processor, TrimapOfAMaskAndExactKnownRegions) {
  MEMatteProcessor proc("cuda", "classical-guided", 2, 3);
  cv::Mat mask = cv::Mat::zeros(1, 60, CV_8UC1);
  mask.colRange(10, 50).setTo(200);
  const cv::Mat trimap = proc._trimap_for(mask);
  std::vector<int> row(trimap.begin<unsigned char>(), trimap.end<unsigned char>());
  std::vector<int> expected(60, 0);
  for (int x = 7; x < 53; ++x) expected[static_cast<std::size_t>(x)] = x >= 12 && x < 48 ? 255 : 128;
  EXPECT_EQ(row, expected);
  // A strip thin against the band keeps a core: the band narrows to a third
  // of its half-width.
  cv::Mat thin = cv::Mat::zeros(1, 60, CV_8UC1);
  thin.colRange(20, 38).setTo(255);
  const cv::Mat thin_trimap = MEMatteProcessor("cuda", "classical-guided", 10, 10)._trimap_for(thin);
  EXPECT_EQ(cv::countNonZero(thin_trimap == 255), 18 - 2 * 3);
  EXPECT_EQ(cv::countNonZero(thin_trimap == 128), 4 * 3);
  // A frame of any depth: 1 and 0 exactly where the trimap knows.
  cv::Mat image(1, 60, CV_16UC1, cv::Scalar(30000));
  const cv::Mat alpha = proc._infer_single(image, trimap);
  ASSERT_EQ(alpha.type(), CV_32FC1);
  for (int x = 0; x < 60; ++x) {
    const float a = alpha.at<float>(0, x);
    if (row[x] == 255) {
      EXPECT_EQ(a, 1.0F) << x;
    }
    if (row[x] == 0) {
      EXPECT_EQ(a, 0.0F) << x;
    }
    EXPECT_TRUE(a >= 0.0F && a <= 1.0F) << x;
  }
  EXPECT_THROW(proc._infer_single(cv::Mat(2, 60, CV_8UC3), trimap), ValueError);
}

TEST(Processor, EachVariantBeatsTheMaskItWasGivenByHalf) {
  const Scene s = scene();
  cv::Mat mask = s.truth > 0.5F;
  cv::Mat mask_alpha;
  mask.convertTo(mask_alpha, CV_32F, 1.0 / 255.0);
  const double mask_sad = sad(mask_alpha, s.truth);
  for (const std::string_view variant : VARIANTS) {
    MEMatteProcessor proc("cuda", std::string(variant), 8, 8);
    const cv::Mat alpha = proc.run_object({s.image}, {mask}, "quality").front();
    EXPECT_LT(sad(alpha, s.truth), 0.5 * mask_sad) << variant << ": mask SAD " << mask_sad;
  }
}

// Strands finer than a pixel, soft leaves and textured colours, with the band
// the defaults make: each variant's alpha is nearer the truth than the hard
// mask it came from, inside the band too, and exact where the trimap knows.
// The two sides' colours lie well apart here, so the information flow, which
// follows the soft leaves' edges wider than the filter's windows, takes the
// infoflow variant well past the guided one.
TEST(Processor, EachVariantHelpsOnHairAndSoftLeaves) {
  const std::map<std::string_view, double> most = {{GUIDED, 0.45}, {INFOFLOW, 0.35}};
  const scene_library::DrawnScene s = scene_library::drawn_scene({320, 240});
  for (const std::string_view variant : VARIANTS) {
    MEMatteProcessor proc("cuda", std::string(variant));
    const cv::Mat trimap = proc._trimap_for(s.mask);
    const cv::Mat alpha = proc._infer_single(s.image, trimap, std::nullopt, s.mask);
    EXPECT_LT(scene_library::sad_ratio(alpha, s.truth), most.at(variant)) << variant;
    EXPECT_LT(scene_library::sad_ratio(alpha, s.truth, trimap == app::trimap::UNKNOWN), 1.0) << variant;
    EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & (trimap == app::trimap::FOREGROUND)), 0) << variant;
    EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & (trimap == app::trimap::BACKGROUND)), 0) << variant;
  }
}

// At the tests' size each variant's alpha on the library's photographed
// stills (fur over a cup, a suit in colours pulled toward the background's, a
// small body over a lit rocket, each with strands and soft leaves; the suit
// and the small body through JPEG), with the band the defaults make, is nearer
// the truth than the hard mask it came from, inside the band and over the
// frame, by the figure it reaches there, and it stays in 0..1 and exact where
// the trimap knows.
TEST(Processor, OnThePhotographedStillsEachVariantBeatsTheMask) {
  const std::map<std::pair<std::string, std::string_view>, double> most = {
      {{"fur_over_coffee", GUIDED}, 0.45},   {{"fur_over_coffee", INFOFLOW}, 0.42},
      {{"suit_over_garage", GUIDED}, 0.65},  {{"suit_over_garage", INFOFLOW}, 0.64},
      {{"small_over_rocket", GUIDED}, 0.78}, {{"small_over_rocket", INFOFLOW}, 0.74},
  };
  for (const std::string& name : scene_library::matting_scene_names()) {
    const scene_library::Scene clip(scene_library::matting_scene(name, {.size = {320, 240}, .frames = 1, .seed = 1}));
    const scene_library::Frame frame = clip.frame(0);
    const std::size_t target = static_cast<std::size_t>(clip.spec().target);
    const cv::Mat& mask = frame.visible[target];
    const cv::Mat& truth = frame.alpha[target];
    for (const std::string_view variant : VARIANTS) {
      const double bound = most.at({name, variant});
      MEMatteProcessor proc("cuda", std::string(variant));
      const cv::Mat trimap = proc._trimap_for(mask);
      const cv::Mat alpha = proc._infer_single(frame.image, trimap, std::nullopt, mask);
      const double ratio = scene_library::sad_ratio(alpha, truth);
      std::cout << name << ", " << variant << ": SAD ratio " << ratio << "\n";
      EXPECT_LT(ratio, bound) << name << ", " << variant;
      EXPECT_LT(scene_library::sad_ratio(alpha, truth, trimap == app::trimap::UNKNOWN), bound)
          << name << ", " << variant;
      double low = 0;
      double high = 0;
      cv::minMaxLoc(alpha, &low, &high);
      EXPECT_GE(low, 0.0) << name << ", " << variant;
      EXPECT_LE(high, 1.0) << name << ", " << variant;
      EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & (trimap == app::trimap::FOREGROUND)), 0) << name << ", " << variant;
      EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & (trimap == app::trimap::BACKGROUND)), 0) << name << ", " << variant;
    }
  }
}

// At full HD the guided variant keeps its figures on the same stills and on
// the drawn hair scene: the strands stay finer than a pixel there while the
// bodies grow, so the band is mostly the bodies' crisp rims and soft leaves.
TEST(Processor, AtFullHdTheGuidedVariantBeatsTheMaskOnEveryStill) {
  const std::map<std::string, double> most = {
      {"fur_over_coffee", 0.45}, {"suit_over_garage", 0.52}, {"small_over_rocket", 0.64}};
  MEMatteProcessor proc("cuda", std::string(GUIDED));
  for (const std::string& name : scene_library::matting_scene_names()) {
    const double bound = most.at(name);
    const scene_library::Scene clip(scene_library::matting_scene(name, {.size = {1920, 1080}, .frames = 1, .seed = 1}));
    const scene_library::Frame frame = clip.frame(0);
    const std::size_t target = static_cast<std::size_t>(clip.spec().target);
    const cv::Mat& mask = frame.visible[target];
    const cv::Mat trimap = proc._trimap_for(mask);
    const cv::Mat alpha = proc._infer_single(frame.image, trimap, std::nullopt, mask);
    const double ratio = scene_library::sad_ratio(alpha, frame.alpha[target]);
    std::cout << name << " at full HD: SAD ratio " << ratio << "\n";
    EXPECT_LT(ratio, bound) << name;
    EXPECT_EQ(cv::countNonZero((alpha != 1.0F) & (trimap == app::trimap::FOREGROUND)), 0) << name;
    EXPECT_EQ(cv::countNonZero((alpha != 0.0F) & (trimap == app::trimap::BACKGROUND)), 0) << name;
  }
  const scene_library::DrawnScene s = scene_library::drawn_scene({1920, 1080});
  const cv::Mat alpha = proc._infer_single(s.image, proc._trimap_for(s.mask), std::nullopt, s.mask);
  EXPECT_LT(scene_library::sad_ratio(alpha, s.truth), 0.45);
}

// A walker about 30 px wide over photographed ground with the default band
// (10 px each way, as wide as its limbs): every frame with a mask gets an
// alpha, the mask's core stays solid and the softness keeps to the edge.
TEST(Processor, ASmallWalkerKeepsASolidCoreAndATightEdge) {
  const scene_library::Scene clip(
      scene_library::tracking_scene("walker_past_lookalikes", {.size = {256, 192}, .frames = 60, .seed = 1}));
  const std::size_t target = static_cast<std::size_t>(clip.spec().target);
  MEMatteProcessor proc("cuda", std::string(GUIDED));
  const cv::Mat eleven = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 11));
  double soft = 0, near_edge = 0;
  for (int i = 0; i < 60; ++i) {
    const scene_library::Frame frame = clip.frame(i);
    const cv::Mat& mask = frame.visible[target];
    if (cv::countNonZero(mask) == 0) continue;
    const cv::Mat alpha = proc.run_object({frame.image}, {mask}, "walker").front();
    EXPECT_GT(cv::countNonZero(alpha > 0.5F), 0) << "frame " << i;
    cv::Mat core;
    cv::erode(mask, core, eleven);
    if (cv::countNonZero(core) > 0) {
      EXPECT_GE(cv::mean(alpha, core)[0], 0.95) << "frame " << i;
    }
    cv::Mat edge, from_edge;
    cv::morphologyEx(mask, edge, cv::MORPH_GRADIENT, cv::Mat());
    cv::distanceTransform(~edge, from_edge, cv::DIST_L2, cv::DIST_MASK_5);
    const cv::Mat softened = (alpha > 0.02F) & (alpha < 0.98F);
    soft += cv::countNonZero(softened);
    near_edge += cv::countNonZero(softened & (from_edge <= 5.0F));
  }
  ASSERT_GT(soft, 0);
  EXPECT_GE(near_edge / soft, 0.8);
}

TEST(Processor, BuildsOnTheCpuThenHoldsCardMemory) {
  std::vector<std::string> lines;
  MEMatteProcessor proc("cuda", "classical-guided");
  proc.build_status = [&](const std::string& message, std::optional<double>) { lines.push_back(message); };
  const std::int64_t before = runtime::memory_allocated();
  proc.prebuild();
  EXPECT_TRUE(proc.built());
  EXPECT_FALSE(proc.on_card());
  proc._ensure_loaded();
  EXPECT_TRUE(proc.on_card());
  EXPECT_GT(runtime::memory_allocated(), before);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("classical"));
  EXPECT_THAT(lines[1], HasSubstr("simulated"));
  proc.unload();
  EXPECT_EQ(runtime::memory_allocated(), before);
}

TEST(Processor, TheInfoFlowVariantSkipsATrimapWithNothingToSolve) {
  MEMatteProcessor proc("cuda", "classical-infoflow", 4, 4);
  cv::Mat image(32, 32, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat all_unknown(32, 32, CV_8UC1, cv::Scalar(app::trimap::UNKNOWN));
  const cv::Mat alpha = proc._infer_single(image, all_unknown);
  EXPECT_EQ(alpha.size(), image.size());
  cv::Mat all_fg(32, 32, CV_8UC1, cv::Scalar(app::trimap::FOREGROUND));
  EXPECT_EQ(cv::countNonZero(proc._infer_single(image, all_fg) != 1.0F), 0);
}

TEST(Processor, ConfigureKeepsWhatIsNotGiven) {
  MEMatteProcessor proc("cuda", "classical-guided");
  EXPECT_EQ(proc._trimap_erode_px, DEFAULT_ERODE_PX);
  proc.configure(Json(6.9), std::nullopt, std::nullopt);
  EXPECT_EQ(proc._trimap_erode_px, 6);
  EXPECT_EQ(proc._trimap_dilate_px, DEFAULT_DILATE_PX);
  EXPECT_ANY_THROW(proc.configure(Json("wide"), std::nullopt, std::nullopt));
  proc.configure(std::nullopt, std::nullopt, Json(256));
  EXPECT_EQ(proc.max_internal_size, 256);
  const Scene s = scene(512, 150.0);
  const cv::Mat mask = s.truth > 0.5F;
  const cv::Mat alpha = proc.run_object({s.image}, {mask}, "small").front();
  EXPECT_EQ(alpha.size(), s.image.size());
  EXPECT_EQ(alpha.at<float>(256, 256), 1.0F);
  EXPECT_EQ(alpha.at<float>(0, 0), 0.0F);
}

}  // namespace
}  // namespace twk::models::mematte
