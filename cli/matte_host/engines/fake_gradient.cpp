/*
 * Answers each frame from the source with a drawn grey ramp instead of a computed matte. load only
 * raises the flag that run demands. run then pulls frames until the source is dry and, for each
 * one, waits the asked time, draws the ramp, writes it as a PNG and reports it. The picture
 * depends on the frame's size and index alone, so its pixels play no part.
 */
#include "cli/matte_host/engines/fake_gradient.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/image/atomic_io.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

// The pacing a test asks for stays within a minute a frame, so that no run
// outlasts its time-out; the wait is cut into slices so a stop is heard.
constexpr double MAX_FRAME_MS = 60000.0;
constexpr std::chrono::milliseconds WAIT_SLICE{20};

// The stop check runs before each slice and once more after the last. Its result is ignored, so a
// stop can end the wait only by throwing.
void wait_frame(const RunArgs& args) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(args.frame_ms));
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    if (args.check_stop) args.check_stop();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, WAIT_SLICE));
  }
  if (args.check_stop) args.check_stop();
}

}  // namespace

Json FakeGradientEngine::load(const Json& /*params*/) {
  _loaded = true;
  return {{"engine", NAME}, {"weights", nullptr}};
}

cv::Mat gradient_picture(int height, int width, long long index) {
  cv::Mat ramp(1, width, CV_8UC1);
  const double step = width > 1 ? 255.0 / (width - 1) : 0.0;
  for (int x = 0; x < width; ++x) ramp.at<unsigned char>(0, x) = static_cast<unsigned char>(x * step);
  // The truncating cast can leave the last column at 254 when the product falls just short of 255.
  if (width > 1) ramp.at<unsigned char>(0, width - 1) = 255;
  // With width 5 and index 2 the shift is 6 mod 5 = 1, so column 0 takes ramp column 4 (255) and
  // column 1 takes ramp column 0.
  const long long shift = values::floor_mod(3 * index, static_cast<long long>(width));
  cv::Mat row(1, width, CV_8UC1);
  for (int x = 0; x < width; ++x) {
    row.at<unsigned char>(0, x) =
        ramp.at<unsigned char>(0, static_cast<int>(values::floor_mod(x - shift, width)));
  }
  cv::Mat picture;
  cv::repeat(row, height, 1, picture);
  return picture;
}

long long FakeGradientEngine::run(const RunArgs& args) {
  if (!_loaded) throw EngineError("run before load");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(args.frame_ms >= 0.0 && args.frame_ms <= MAX_FRAME_MS)) {
    throw EngineError(fmt::format("frame_ms must be a number from 0 to {}, got {}", MAX_FRAME_MS,
                                  values::str(Json(args.frame_ms))));
  }
  long long written = 0;
  while (std::optional<FrameItem> item = args.source->next()) {
    if (args.frame_ms != 0.0) wait_frame(args);
    const cv::Mat picture = gradient_picture(item->frame.rows, item->frame.cols, item->index);
    const stdfs::path path = _alpha_out_path(args.out_dir, item->name, "png");
    if (!app::atomic_io::atomic_imwrite(path, picture)) {
      throw EngineError("could not write " + path.string());
    }
    ++written;
    args.on_frame(item->index + 1, item->name);
  }
  return written;
}

}  // namespace twk::matte_host
