// The noise-warp package's replaceable names on known answers.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>

#include "models/void/models.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

TEST(ScatterAddImage, AddsEachPixelAtTheFloorOfItsPositionAndDropsWhatLandsOutside) {
  const Tensor image = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 2, 2});
  const Tensor x = at::tensor({0.2f, 1.7f, 1.1f, 5.0f}).view({2, 2});
  const Tensor y = at::tensor({0.0f, 0.9f, 1.5f, 1.0f}).view({2, 2});
  const Tensor canvas = rp().torch_scatter_add_image(image, x, y, 2, 2);
  EXPECT_TRUE(at::equal(canvas, at::tensor({1.0f, 2.0f, 0.0f, 3.0f}).view({1, 2, 2}))) << canvas;
  // Two pixels on one place add up; a negative position is outside.
  const Tensor onto =
      rp().torch_scatter_add_image(image, at::zeros({2, 2}), at::tensor({0.f, 0.f, 0.f, -0.5f}).view({2, 2}), 1, 1);
  EXPECT_EQ(onto.item<float>(), 6.0f);
  EXPECT_THROW(rp().torch_scatter_add_image(image, at::zeros({3, 2}), at::zeros({3, 2}), 2, 2), ValueError);

  // Noise carried along a flow, many pixels meeting on one place and some
  // landing outside: the sums are the tensor runtime's index_add's to the bit.
  at::manual_seed(5);
  const Tensor noise = at::randn({4, 30, 40});
  const Tensor far_x = at::rand({30, 40}) * 50.0 - 5.0;
  const Tensor far_y = at::rand({30, 40}) * 12.0 - 2.0;
  const Tensor column = far_x.floor().to(at::kLong).flatten();
  const Tensor row = far_y.floor().to(at::kLong).flatten();
  const Tensor inside = ((column >= 0) & (column < 40) & (row >= 0) & (row < 8)).nonzero().flatten();
  Tensor expected = at::zeros({4, 8 * 40});
  expected.index_add_(1, (row * 40 + column).index_select(0, inside), noise.reshape({4, -1}).index_select(1, inside));
  EXPECT_TRUE(at::equal(rp().torch_scatter_add_image(noise, far_x, far_y, 8, 40), expected.view({4, 8, 40})));
}

TEST(RaftOpticalFlow, TheFlowOfAShiftedPictureIsTheShift) {
  const SyntheticClip clip = synthetic_clip({.frames = 1, .width = 160, .height = 96, .square = 8, .speed = 0});
  cv::Mat moved;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, -1);
  cv::warpAffine(clip.background[0], moved, shift, clip.background[0].size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const auto as_tensor = [](const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return at::from_blob(rgb.data, {rgb.rows, rgb.cols, 3}, at::kByte).permute({2, 0, 1}).to(at::kFloat).div(255);
  };
  const std::unique_ptr<RaftOpticalFlow> raft = rp().raft_optical_flow->construct(std::nullopt, "large");
  EXPECT_EQ(raft->version, "large");
  const Tensor flow = raft->flow(as_tensor(clip.background[0]), as_tensor(moved));
  ASSERT_EQ(flow.sizes(), (std::vector<std::int64_t>{2, 96, 160}));
  const Tensor middle = flow.slice(1, 16, 80).slice(2, 16, 144);
  EXPECT_NEAR(middle[0].mean().item<float>(), 2.0f, 0.3f);
  EXPECT_NEAR(middle[1].mean().item<float>(), -1.0f, 0.3f);
}

// The flows between frames are found side by side on the cores the run
// has, while the noise is carried along them in order: the same noise comes
// out on one core as on several, and it moves with the picture.
TEST(GetNoiseFromVideo, TheNoiseIsTheSameOnOneCoreAsOnSeveralAndMovesWithThePicture) {
  constexpr int frames = 40;  // more steps than the flows found at once
  const SyntheticClip clip = synthetic_clip({.frames = 1, .width = 160, .height = 96, .square = 8, .speed = 0});
  Tensor video = at::empty({frames, 96, 160, 3}, at::kByte);
  for (int t = 0; t < frames; ++t) {
    // The picture slides 2 px right a frame.
    cv::Mat moved, rgb;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2 * t, 0, 1, 0);
    cv::warpAffine(clip.background[0], moved, shift, {160, 96}, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::cvtColor(moved, rgb, cv::COLOR_BGR2RGB);
    video[t].copy_(at::from_blob(rgb.data, {96, 160, 3}, at::kByte));
  }
  const NoiseFromVideo options{.noise_channels = 4, .resize_frames = 1.0, .resize_flow = 1, .downscale_factor = 1};
  const int kept = cv::getNumThreads();
  std::vector<Tensor> noises;
  for (const int threads : {1, 4}) {
    cv::setNumThreads(threads);
    at::manual_seed(11);
    noises.push_back(rp().get_noise_from_video(video, options).numpy_noises.to(at::kFloat));
  }
  cv::setNumThreads(kept);
  ASSERT_EQ(noises[0].sizes(), (std::vector<std::int64_t>{frames, 96, 160, 4}));
  EXPECT_TRUE(at::equal(noises[0], noises[1]));
  // Away from the edges the last frame's noise is the first's moved by the
  // picture's motion far more than it is anything else.
  const Tensor first = noises[0][0].slice(0, 16, 80).slice(1, 16, 60);
  const int moved = 2 * (frames - 1);
  const Tensor carried = noises[0][frames - 1].slice(0, 16, 80).slice(1, 16 + moved, 60 + moved);
  const double alike =
      (first * carried).mean().item<double>() / (first.std().item<double>() * carried.std().item<double>());
  EXPECT_GE(alike, 0.5);
}

TEST(NoiseWarpPackage, AReplacedNameIsWhatCallersReachUntilItsGuardGoes) {
  {
    const SlotGuard<ScatterAddImage> guard(rp().torch_scatter_add_image,
                                           [](const Tensor& image, const Tensor&, const Tensor&, std::int64_t,
                                              std::int64_t) { return image; });
    const Tensor image = at::ones({1, 1, 1});
    EXPECT_TRUE(at::equal(rp().torch_scatter_add_image(image, at::full({1, 1}, 9.f), at::zeros({1, 1}), 1, 1), image));
  }
  using Own = Tensor (*)(const Tensor&, const Tensor&, const Tensor&, std::int64_t, std::int64_t);
  ASSERT_NE(rp().torch_scatter_add_image.target<Own>(), nullptr);
  EXPECT_EQ(*rp().torch_scatter_add_image.target<Own>(), &own_torch_scatter_add_image);
}

}  // namespace
}  // namespace twk::models::void_runtime
