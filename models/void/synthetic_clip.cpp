/*
 * Builds a test clip whose true background is known, scores pictures against such a truth, and
 * writes frames out as movies. Each frame's square is stamped into both a plate and an object
 * mask, and the quad mask is derived from that object mask. The scores pool their sums over all
 * frames before dividing, so a frame with a larger mask weighs more. Three of them count channel
 * values through one shared helper, while the share of differing pixels counts whole pixels. Of
 * the two writers, one encodes in process and the other hands numbered pictures to an ffmpeg
 * child.
 */
#include "models/void/synthetic_clip.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::models::void_runtime {
namespace {

// Smooth stripes of three frequencies, one per channel.
cv::Mat texture(int width, int height) {
  cv::Mat out(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The three channels stay within 68 to 188, 78 to 178 and 88 to 168, so the casts below
      // round but never clip.
      const double b = 128 + 60 * std::sin(x / 7.0) * std::cos(y / 11.0);
      const double g = 128 + 50 * std::sin((x + y) / 13.0);
      const double r = 128 + 40 * std::cos(x / 5.0 - y / 9.0);
      out.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(b), cv::saturate_cast<uchar>(g),
                                 cv::saturate_cast<uchar>(r)};
    }
  }
  return out;
}

}  // namespace

SyntheticClip synthetic_clip(const SyntheticClipOptions& options) {
  const cv::Mat background = texture(options.width, options.height);
  const double margin = 8.0;
  // With the defaults this is (672 - 64 - 16) / 19, about 31.2 px a frame: the square starts at x
  // = 8 and ends at x = 600, 8 px short of the right side. A single frame has no step to divide by
  // and gets 0.
  const double speed = options.speed.value_or(
      options.frames > 1 ? (options.width - options.square - 2 * margin) / (options.frames - 1) : 0.0);
  const int y = (options.height - options.square) / 2;
  SyntheticClip clip;
  for (int t = 0; t < options.frames; ++t) {
    const int x = static_cast<int>(std::lround(margin + speed * t));
    // The square must lie wholly inside the picture, since OpenCV throws on a view past its edge;
    // a given speed has to respect that.
    const cv::Rect square(x, y, options.square, options.square);
    cv::Mat plate = background.clone();
    plate(square).setTo(cv::Scalar(128, 128, 128));
    cv::Mat path = cv::Mat::zeros(options.height, options.width, CV_8U);
    path(square).setTo(255);
    const cv::Mat mask = quad_mask_of(path);
    // Copies only the header: all entries share one pixel buffer, so writing into one changes
    // every frame's truth.
    clip.background.push_back(background);
    clip.plate.push_back(plate);
    clip.quad_masks.push_back(mask);
    clip.path.push_back(path);
  }
  return clip;
}

cv::Mat quad_mask_of(const cv::Mat& object, int band) {
  const cv::Mat set = object != 0;
  cv::Mat grown;
  // The kernel reaches `band` px each way, corners included: band 4 gives 9 x 9, and a 64 px
  // square grows to 72 px.
  cv::dilate(set, grown, cv::getStructuringElement(cv::MORPH_RECT, {2 * band + 1, 2 * band + 1}));
  cv::Mat quad(object.size(), CV_8U, cv::Scalar(QUAD_KEEP));
  // `grown` covers the object too, so the object's level has to be painted after this one.
  quad.setTo(QUAD_AFFECTED, grown);
  quad.setTo(QUAD_OBJECT, set);
  return quad;
}

namespace {

// Adds the channel values of `values` where `where` is set to `sum`, and
// their count to `samples`.
void add_where(cv::Mat values, const cv::Mat& where, double& sum, double& samples) {
  // Passing by value copies just the header, so this zeroes the caller's pixels; callers hand over
  // pictures they no longer need.
  values.setTo(0, where == 0);
  const cv::Scalar sums = cv::sum(values);
  for (int c = 0; c < values.channels(); ++c) sum += sums[c];
  samples += static_cast<double>(cv::countNonZero(where)) * values.channels();
}

}  // namespace

double masked_psnr(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& truth,
                   const std::vector<cv::Mat>& masks) {
  double squared = 0;
  double samples = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    cv::Mat a, b;
    // Signed floating point keeps negative differences, which 8-bit subtraction would clip to 0.
    frames[t].convertTo(a, CV_64F);
    truth[t].convertTo(b, CV_64F);
    const cv::Mat difference = a - b;
    add_where(difference.mul(difference), masks[t], squared, samples);
  }
  if (samples == 0) throw ValueError("masked_psnr: the masks select no pixel");
  const double mse = squared / samples;
  // Equal pictures would divide by zero, hence infinity; a mean squared error of 1 gives about
  // 48.1 dB.
  return mse == 0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double flicker(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& where) {
  double change = 0;
  double samples = 0;
  // Written as t + 1 because size() - 1 would wrap round on an empty clip.
  for (std::size_t t = 0; t + 1 < frames.size(); ++t) {
    cv::Mat difference;
    cv::absdiff(frames[t + 1], frames[t], difference);
    add_where(difference, where[t], change, samples);
  }
  return samples == 0 ? 0.0 : change / samples;
}

double share_apart(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& other,
                   const std::vector<cv::Mat>& masks, double levels) {
  double apart = 0;
  double samples = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    cv::Mat a, b;
    frames[t].convertTo(a, CV_32F);
    other[t].convertTo(b, CV_32F);
    const cv::Mat difference = a - b;
    const cv::Mat squared = difference.mul(difference);
    cv::Mat distance;
    cv::transform(squared, distance, cv::Matx<float, 1, 3>(1, 1, 1));
    // Comparing squares saves the root. The test is strict: a difference of (3, 4, 0) sums to 25
    // and does not count at 5 levels.
    const cv::Mat far = distance > levels * levels;
    apart += cv::countNonZero(far & masks[t]);
    samples += cv::countNonZero(masks[t]);
  }
  return samples == 0 ? 0.0 : apart / samples;
}

double grain(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& clean,
             const std::vector<cv::Mat>& masks) {
  double squared = 0;
  double samples = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    cv::Mat a, b, blurred;
    frames[t].convertTo(a, CV_64F);
    clean[t].convertTo(b, CV_64F);
    const cv::Mat added = a - b;
    // The blur runs before masking, so pixels just outside the mask still affect those inside. An
    // even shift in level cancels out in the subtraction below.
    cv::GaussianBlur(added, blurred, {0, 0}, 1.0);
    const cv::Mat high = added - blurred;
    add_where(high.mul(high), masks[t], squared, samples);
  }
  if (samples == 0) throw ValueError("grain: the masks select no pixel");
  return std::sqrt(squared / samples);
}

void write_movie_file(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double fps) {
  cv::VideoWriter writer;
  // The empty test comes first because the later arguments read the first frame, whose size and
  // channel count set the format for all.
  if (frames.empty() || !writer.open(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                                     fps, frames.front().size(), frames.front().channels() == 3)) {
    throw RuntimeError("cannot write the movie " + path.string());
  }
  for (const cv::Mat& frame : frames) writer.write(frame);
}

void write_lossless_movie(const std::filesystem::path& path, const std::vector<cv::Mat>& frames, double fps) {
  if (frames.empty()) throw RuntimeError("cannot write the movie " + path.string() + ": no frame");
  const fs::TempDir pictures("twk-void-movie-");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The five-digit names must match the %05d pattern given to ffmpeg: frame 12 becomes
    // 00012.png.
    const std::filesystem::path picture = pictures.path() / fmt::format("{:05d}.png", i);
    if (!cv::imwrite(picture.string(), frames[i])) throw RuntimeError("cannot write the movie " + path.string());
  }
  process::Child ffmpeg = process::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-framerate", fmt::format("{}", fps), "-i",
       (pictures.path() / "%05d.png").string(), "-c:v", "libx264rgb", "-crf", "0", "-preset", "veryfast", "-pix_fmt",
       "rgb24", path.string()});
  // The pictures must stay on disk until ffmpeg has exited, so the wait happens while `pictures`
  // is still in scope.
  if (ffmpeg.wait() != 0) throw RuntimeError("cannot write the movie " + path.string());
}

}  // namespace twk::models::void_runtime
