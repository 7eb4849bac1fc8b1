// The second pass's runtime pieces on known answers: NPY files, the picture
// helpers, the noise warp following the picture's motion, and the refinement.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/models.hpp"
#include "models/void/npy.hpp"
#include "models/void/second_pass.hpp"
#include "models/void/synthetic_clip.hpp"
#include "models/void/video_io.hpp"

namespace twk::models::void_runtime {
namespace {

TEST(Npy, ArraysComeBackWithTheirTypeAndShape) {
  for (const c10::ScalarType type : {c10::kHalf, c10::kFloat, c10::kByte, c10::kBool, c10::kLong}) {
    const at::Tensor array = at::arange(24).view({2, 3, 4}).remainder(7).to(type);
    const std::string bytes = npy::encode(array);
    EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
    EXPECT_EQ(bytes.find('\n') + 1, 128u) << "the header ends on a 64-byte boundary";
    const at::Tensor back = npy::decode(bytes);
    EXPECT_EQ(back.scalar_type(), type);
    EXPECT_TRUE(at::equal(back, array)) << c10::toString(type);
  }
  // A one-axis shape is written as Python writes a tuple of one.
  EXPECT_NE(npy::encode(at::zeros({5})).find("'shape': (5,), }"), std::string::npos);
}

TEST(Npy, FortranOrderIsReadAndBrokenFilesAreRefused) {
  // A (2, 3) float32 array stored column by column.
  std::string header = "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }";
  header.append(63 - (10 + header.size()) % 64, ' ');
  header.push_back('\n');
  std::string bytes = std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(header.size()) + '\0' + header;
  const float column_major[] = {1, 4, 2, 5, 3, 6};
  bytes.append(reinterpret_cast<const char*>(column_major), sizeof column_major);
  EXPECT_TRUE(at::equal(npy::decode(bytes), at::tensor({1.f, 2.f, 3.f, 4.f, 5.f, 6.f}).view({2, 3})));

  const std::string good = npy::encode(at::ones({4}));
  EXPECT_THROW(npy::decode("not npy at all"), ValueError);
  EXPECT_THROW(npy::decode(good.substr(0, good.size() - 1)), ValueError);
  std::string complex_type = good;
  complex_type.replace(complex_type.find("<f4"), 3, "<c8");
  EXPECT_THROW(npy::decode(complex_type), ValueError);
}

TEST(PictureHelpers, FramesAreBroughtToTheLengthAndSizeAsked) {
  const at::Tensor frames = at::arange(3).view({3, 1});
  EXPECT_TRUE(at::equal(temporal_padding(frames, 5, 5, 0), at::tensor({0, 1, 2, 2, 2}).view({5, 1})));
  EXPECT_TRUE(at::equal(temporal_padding(frames, 2, 2, 0), at::tensor({0, 1}).view({2, 1})));
  EXPECT_TRUE(at::equal(temporal_padding(frames, 3, 3, 0), frames));

  // A 100x50 picture held in a 40x40 box becomes 80x40, then its middle 40x40.
  cv::Mat picture(50, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(cv::Rect(40, 0, 20, 50)).setTo(cv::Scalar(255, 255, 255));
  const std::vector<cv::Mat> held = resize_images_to_hold({picture}, 40, 40);
  EXPECT_EQ(held.front().size(), cv::Size(80, 40));
  const std::vector<cv::Mat> cropped = crop_images(held, 40, 40, "center");
  ASSERT_EQ(cropped.front().size(), cv::Size(40, 40));
  EXPECT_EQ(cropped.front().at<cv::Vec3b>(20, 20)[0], 255);
  EXPECT_EQ(cropped.front().at<cv::Vec3b>(20, 2)[0], 0);
  // A crop larger than the picture is filled with zeros.
  EXPECT_EQ(crop_images({picture}, 60, 100).front().at<cv::Vec3b>(2, 50)[0], 0);
  EXPECT_EQ(as_numpy_array(cropped).sizes(), (std::vector<std::int64_t>{1, 40, 40, 3}));
  EXPECT_THROW(as_numpy_array({picture, cropped.front()}), ValueError);
}

// A ProRes 4444 movie of three frames of one 8-bit RGB colour, its YUV made
// with `matrix` in limited range and tagged so.
void write_tagged_movie(const std::filesystem::path& movie, const std::string& colour, const std::string& matrix) {
  const std::string tags = "color_primaries=bt709:color_trc=bt709:colorspace=" + matrix + ":range=tv";
  process::Child ffmpeg = process::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
       "color=c=" + colour + ":s=64x32:r=4", "-frames:v", "3", "-vf",
       "scale=out_range=tv:out_color_matrix=" + matrix + ",setparams=" + tags + ",format=yuv444p10le", "-c:v",
       "prores_ks", "-profile:v", "4", "-colorspace", matrix, "-color_range", "tv", "-movflags", "+write_colr",
       movie.string()});
  ASSERT_EQ(ffmpeg.wait(), 0) << movie;
}

TEST(Movies, AreDecodedWithTheColourMatrixTheyAreTaggedWithAndRgbOnesAsTheyAre) {
  const fs::TempDir dir("twk-void-movies-");
  // Saturated, where BT.601 and BT.709 are furthest apart.
  const cv::Vec3b orange_bgr(20, 140, 250);
  for (const std::string matrix : {"bt709", "smpte170m"}) {
    const std::filesystem::path movie = dir.path() / (matrix + ".mov");
    write_tagged_movie(movie, "0xFA8C14", matrix);
    const std::vector<cv::Mat> frames = decode_movie(movie);
    ASSERT_EQ(frames.size(), 3u) << matrix;
    ASSERT_EQ(frames[0].type(), CV_8UC3);
    const cv::Vec3b got = frames[0].at<cv::Vec3b>(16, 32);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], orange_bgr[c], 1) << matrix << " channel " << c;
    EXPECT_EQ(decode_movie(movie, 2).size(), 2u);
  }
  // An 8-bit RGB movie, as the clean-up stages its plates, comes back to the level.
  cv::Mat levels(16, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) levels.col(x).setTo(cv::Scalar(x, 255 - x, (x * 7) % 256));
  const std::filesystem::path picture = dir.path() / "levels.png";
  ASSERT_TRUE(cv::imwrite(picture.string(), levels));
  const std::filesystem::path rgb_movie = dir.path() / "levels.mp4";
  process::Child ffmpeg = process::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                          picture.string(), "-c:v", "libx264rgb", "-crf", "0", "-pix_fmt", "rgb24",
                                          rgb_movie.string()});
  ASSERT_EQ(ffmpeg.wait(), 0);
  const std::vector<cv::Mat> decoded = decode_movie(rgb_movie);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(cv::norm(decoded[0], levels, cv::NORM_INF), 0);

  EXPECT_THROW(decode_movie(dir.path() / "none.mov"), FileNotFoundError);
  const std::filesystem::path text = dir.path() / "text.mov";
  std::ofstream(text) << "not a movie";
  try {
    decode_movie(text);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot read the movie " + text.string() + ": ")) << e.what();
  }
}

// (N, H, W, 3) 8-bit RGB frames of a texture moving `speed` pixels a frame to the right.
at::Tensor moving_texture(int frames, int speed) {
  const SyntheticClip clip = synthetic_clip({.frames = 1, .width = 320, .height = 192, .square = 8, .speed = 0});
  std::vector<cv::Mat> moved;
  for (int t = 0; t < frames; ++t) {
    cv::Mat shifted;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, speed * t, 0, 1, 0);
    cv::warpAffine(clip.background[0], shifted, shift, clip.background[0].size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT);
    cv::cvtColor(shifted, shifted, cv::COLOR_BGR2RGB);
    moved.push_back(shifted);
  }
  return as_numpy_array(moved);
}

double correlation(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.to(at::kFloat).flatten() - a.to(at::kFloat).mean();
  const at::Tensor y = b.to(at::kFloat).flatten() - b.to(at::kFloat).mean();
  return (x * y).sum().item<double>() / std::sqrt((x * x).sum().item<double>() * (y * y).sum().item<double>());
}

TEST(NoiseWarp, TheNoiseMovesWithThePicture) {
  at::manual_seed(7);
  std::int64_t drawn = 0;
  const SlotGuard<Tqdm> bar(rp().tqdm, [&drawn](std::int64_t total) {
    EXPECT_EQ(total, 2);
    return std::function<void()>([&drawn] { ++drawn; });
  });
  // 16 pixels a frame at full size are 8 on the flow's half-size grid: two latent cells of 4.
  const NoiseWarpResult result = own_get_noise_from_video(moving_texture(3, 16), {.noise_channels = 4});
  EXPECT_EQ(drawn, 2);
  const at::Tensor noises = result.numpy_noises.to(at::kFloat);
  ASSERT_EQ(noises.sizes(), (std::vector<std::int64_t>{3, 24, 40, 4}));
  EXPECT_EQ(result.numpy_noises.scalar_type(), c10::kHalf);
  EXPECT_NEAR(noises.std().item<double>(), 1.0, 0.1);
  // Frame 1 is frame 0 moved two cells to the right (away from the edges).
  const at::Tensor before = noises[0].slice(0, 4, 20).slice(1, 6, 30);
  const at::Tensor after = noises[1].slice(0, 4, 20).slice(1, 8, 32);
  EXPECT_GT(correlation(before, after), 0.8);
  EXPECT_LT(std::abs(correlation(before, noises[1].slice(0, 4, 20).slice(1, 6, 30))), 0.3);
}

TEST(NoiseWarp, StillPicturesKeepTheirNoise) {
  at::manual_seed(3);
  const NoiseWarpResult result = own_get_noise_from_video(moving_texture(2, 0), {.noise_channels = 2});
  EXPECT_GT(correlation(result.numpy_noises[0], result.numpy_noises[1]), 0.95);
}

TEST(Refinement, LatentsOfAnotherGridAreRefused) {
  Pipeline pipeline;
  PipelineCall call{.height = 64, .width = 96, .num_inference_steps = 1};
  call.video = at::zeros({1, 3, 9, 64, 96});
  call.mask_video = at::ones({1, 1, 9, 64, 96});
  call.latents = at::zeros({1, 3, 16, 8, 12});
  EXPECT_NO_THROW(pipeline("p", call));
  call.latents = at::zeros({1, 2, 16, 8, 12});
  try {
    pipeline("p", call);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "latents must be (1, T, C, H, W) = (1, 3, 16, 8, 12), got (1, 2, 16, 8, 12)");
  }
  call.latents = at::zeros({3, 16, 8, 12});
  EXPECT_THROW(pipeline("p", call), ValueError);
}

TEST(Refinement, WhatOtherFramesShowRepairsTheRegionAndNothingElseChanges) {
  // A still texture under sensor noise with two removed squares, as a first
  // pass left them: one moving 8 px a frame, filled flat grey on the even
  // frames and right (the background, with its noise) on the odd ones, whose
  // background the other frames show; one standing still, never seen
  // behind, holding a made-up pattern that differs on frame 4 (what a mask
  // that missed part of an object leaves).
  constexpr int frames = 9;
  const SyntheticClip clip = synthetic_clip({.frames = 1, .width = 160, .height = 96, .square = 8, .speed = 0});
  const cv::Mat& texture = clip.background[0];
  const cv::Rect still(120, 30, 20, 20);
  cv::RNG rng(9);
  std::vector<cv::Mat> plate, masks, wrong, right, kept, truth;
  for (int t = 0; t < frames; ++t) {
    const cv::Rect square(16 + 8 * t, 40, 24, 24);
    cv::Mat noise(texture.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 3.0);
    cv::Mat frame;
    cv::add(texture, noise, frame, cv::noArray(), CV_8UC3);
    if (t % 2 == 0) frame(square).setTo(cv::Scalar::all(128));
    frame(still).setTo(t == 4 ? cv::Scalar(0, 0, 255) : cv::Scalar(200, 40, 40));
    plate.push_back(frame);
    cv::Mat mask(96, 160, CV_8U, cv::Scalar(QUAD_KEEP));
    mask(square).setTo(QUAD_OBJECT);
    mask(still).setTo(QUAD_OBJECT);
    masks.push_back(mask);
    cv::Mat inside = cv::Mat::zeros(96, 160, CV_8U);
    inside(square).setTo(255);
    wrong.push_back(t % 2 == 0 ? inside : cv::Mat::zeros(96, 160, CV_8U));
    right.push_back(t % 2 == 0 ? cv::Mat::zeros(96, 160, CV_8U) : inside);
    kept.push_back(~inside);
    truth.push_back(texture);
  }
  Pipeline pipeline;
  int calls = 0;
  PipelineCall call{.num_frames = frames, .height = 96, .width = 160, .num_inference_steps = 6};
  call.video = as_videos(plate);
  call.mask_video = as_videos(masks);
  call.latents = at::randn({1, 3, 16, 12, 20});
  call.callback_on_step_end = [&calls](Pipeline&, std::int64_t step, double, const CallbackKwargs& kwargs) {
    EXPECT_EQ(step, calls);
    ++calls;
    return kwargs;
  };
  const at::Tensor videos = pipeline("p", call).videos;
  EXPECT_EQ(calls, 6);
  ASSERT_EQ(videos.sizes(), call.video.sizes());
  std::vector<cv::Mat> out;
  for (int t = 0; t < frames; ++t) out.push_back(picture_of(videos, t));
  // The wrong fill takes the background the other frames show.
  const double before = masked_psnr(plate, truth, wrong);
  const double after = masked_psnr(out, truth, wrong);
  EXPECT_GT(after, 35.0);
  EXPECT_GT(after, before + 15.0) << before << " -> " << after;
  // With the plate's grain, not the flat median of several frames' noise.
  const double repaired_grain = grain(out, truth, wrong);
  const double plate_grain = grain(plate, truth, right);
  EXPECT_GE(repaired_grain, 0.8 * plate_grain) << repaired_grain << " against the plate's " << plate_grain;
  // The right one is left with its noise: it lies as near the other frames'
  // background as they lie to each other.
  EXPECT_LE(share_apart(out, plate, right, 0), 0.05);
  // The still square and everything outside the moving one are as given:
  // nothing of frame 4's pattern spreads to the other frames.
  EXPECT_EQ(masked_psnr(out, plate, kept), std::numeric_limits<double>::infinity());
}

// A clip read and given back a frame at a time comes out as the whole video's
// refinement, while the call holds no more than the fill's window and a
// batch of frames however long the shot; a clip that ends early, or a frame
// of another size, is refused.
TEST(Refinement, AStreamedClipComesOutAsTheWholeVideoHoldingOnlyItsWindow) {
  constexpr int frames = 90;
  constexpr int window = 15;
  const SyntheticClip clip = synthetic_clip({.frames = frames, .width = 96, .height = 64, .square = 12});
  Pipeline pipeline;
  PipelineCall call{.num_frames = window, .height = 64, .width = 96, .num_inference_steps = 4};
  call.latents = at::zeros({1, (frames - 1) / 4 + 1, 16, 8, 12});
  call.video = as_videos(clip.plate);
  call.mask_video = as_videos(clip.quad_masks);
  const PipelineOutput whole = pipeline("p", call);
  EXPECT_EQ(whole.most_held, frames);

  std::size_t read = 0;
  std::vector<cv::Mat> streamed;
  int steps = 0;
  PipelineCall streaming = call;
  streaming.video = at::Tensor();
  streaming.mask_video = at::Tensor();
  streaming.callback_on_step_end = [&](Pipeline&, std::int64_t, double, const CallbackKwargs& kwargs) {
    ++steps;
    return kwargs;
  };
  streaming.clip = StreamedClip{
      .frames = frames,
      .next = [&]() -> std::optional<std::pair<cv::Mat, cv::Mat>> {
        if (read == clip.plate.size()) return std::nullopt;
        const std::size_t t = read++;
        return std::pair{clip.plate[t], clip.quad_masks[t]};
      },
      .take = [&](const at::Tensor& frame, const cv::Mat& levels) {
        EXPECT_EQ(cv::norm(levels, clip.quad_masks[streamed.size()], cv::NORM_INF), 0.0);
        streamed.push_back(picture_of(frame, 0));
      }};
  const PipelineOutput out = pipeline("p", streaming);
  EXPECT_FALSE(out.videos.defined());
  EXPECT_EQ(steps, 4);
  ASSERT_EQ(streamed.size(), static_cast<std::size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    ASSERT_EQ(cv::norm(streamed[static_cast<std::size_t>(t)], picture_of(whole.videos, t), cv::NORM_INF), 0.0)
        << "frame " << t;
  }
  EXPECT_LE(out.most_held, TemporalFillStream::held_bound(window));

  read = 0;
  streamed.clear();
  streaming.clip->frames = frames + 1;
  streaming.latents = at::zeros({1, frames / 4 + 1, 16, 8, 12});
  try {
    pipeline("p", streaming);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the clip ended after 90 of its 91 frame(s)");
  }
  streaming.clip->frames = 1;
  streaming.latents = at::zeros({1, 1, 16, 8, 12});
  streaming.clip->next = [] { return std::optional<std::pair<cv::Mat, cv::Mat>>({cv::Mat(64, 95, CV_8UC3), cv::Mat(64, 95, CV_8U)}); };
  EXPECT_THROW(pipeline("p", streaming), ValueError);
}

}  // namespace
}  // namespace twk::models::void_runtime
