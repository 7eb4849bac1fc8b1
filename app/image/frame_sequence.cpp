/*
 * Decodes the named frames one after another and returns them in the order given. With a frame
 * store, each frame is looked up first under a key made of the file's identity and the options,
 * and a miss is decoded and put there. EXR values are turned into display values as part of
 * decoding, so the store receives finished frames; an option that changes pixels must therefore
 * also be in the key.
 */
#include "app/image/frame_sequence.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/file_identity.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::frame_sequence {
namespace {

constexpr double DEFAULT_KNEE = 0.8;

// The knee of a roll-off setting, or none when there is no roll-off.
std::optional<double> rolloff_knee(const Json& setting) {
  // Null and an empty map leave here, before the type check; a non-empty string goes on to it and
  // is refused.
  if (!values::truthy(setting)) return std::nullopt;
  if (!setting.is_object()) {
    throw TypeError("highlight_rolloff must be a map, not " + json::dumps(setting));
  }
  const Json* knee = json::find(setting, "knee");
  const double value = knee == nullptr || knee->is_null() ? DEFAULT_KNEE : values::to_float(*knee);
  // Written as a negation so that NaN is refused too. The default of 0.8 passes, so knee is not
  // null when the message below uses it.
  if (!(value > 0.0 && value < 1.0)) {
    throw ValueError(fmt::format("highlight_rolloff knee must lie between 0 and 1, not {}",
                                 json::dumps(*knee)));
  }
  return value;
}

float srgb_encode(float linear) {
  if (linear <= 0.0031308f) return 12.92f * linear;
  return 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

// Above the knee the curve leaves with slope 1 and approaches 1 without reaching it.
float roll_off(float value, float knee) {
  if (value <= knee) return value;
  const float room = 1.0f - knee;
  // With a knee of 0.8, room is 0.2 and a value of 1.0 becomes 0.8 + 0.2 * tanh(1), about 0.952.
  return knee + room * std::tanh((value - knee) / room);
}

// Scene-linear EXR values to float display values in 0..1.
cv::Mat exr_to_display(cv::Mat frame, const LoadOptions& options, std::optional<double> knee) {
  if (frame.depth() != CV_32F) frame.convertTo(frame, CV_32F);
  const float k = static_cast<float>(knee.value_or(0.0));
  // One channel per element, so forEach visits every value of every pixel.
  frame.reshape(1).forEach<float>([&](float& v, const int*) {
    // NaN, minus infinity and negative values become 0 and plus infinity becomes 1 before either
    // curve sees them.
    float out = std::isfinite(v) ? std::max(v, 0.0f) : (v > 0 ? 1.0f : 0.0f);
    if (options.gamma_correct_exr) out = srgb_encode(out);
    // The knee comes after the encoding, so with gamma_correct_exr it is measured in display
    // values, not linear ones.
    if (knee) out = roll_off(out, k);
    v = std::min(out, 1.0f);
  });
  return frame;
}

cv::Mat decode(const std::filesystem::path& path, const LoadOptions& options,
               std::optional<double> knee) {
  cv::Mat frame;
  // A failed read shows either as an exception or as an empty picture; both become an OSError
  // naming the file.
  try {
    frame = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    throw OSError("could not read frame " + path.string() + ": " + e.msg);
  }
  if (frame.empty()) throw OSError("could not read frame " + path.string());
  if (options.is_exr_sequence) return exr_to_display(std::move(frame), options, knee);
  if (options.as_float32 && frame.depth() != CV_32F) {
    // 65535 in 16 bits and 255 in 8 bits both become 1.0; other depths are converted without
    // scaling.
    const double scale = frame.depth() == CV_16U ? 1.0 / 65535.0
                         : frame.depth() == CV_8U ? 1.0 / 255.0
                                                  : 1.0;
    frame.convertTo(frame, CV_32F, scale);
  }
  return frame;
}

// The store's key: the file as it is now and every option that shapes the frame.
std::optional<std::string> store_key(const std::filesystem::path& path, const LoadOptions& options) {
  const std::optional<fs::FileIdentity> id = file_identity::file_key(path);
  // Without an identity there is no key, so the frame bypasses the store and goes straight to
  // decode.
  if (!id) return std::nullopt;
  return fmt::format("{}|{}:{}:{}:{}|{:d}{:d}{:d}|{}", path.string(), id->device, id->inode,
                     id->size, id->mtime_ns, options.as_float32, options.is_exr_sequence,
                     options.gamma_correct_exr, json::dumps(options.highlight_rolloff));
}

}  // namespace

void enable_openexr() { ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0); }

std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names,
    const LoadOptions& options) {
  // Read before any file is opened, so a bad setting fails without decoding. Outside EXR sequences
  // the setting is not looked at.
  const std::optional<double> knee =
      options.is_exr_sequence ? rolloff_knee(options.highlight_rolloff) : std::nullopt;
  std::vector<std::pair<std::string, cv::Mat>> frames;
  frames.reserve(names.size());
  for (const std::string& name : names) {
    const std::filesystem::path path = frames_dir / name;
    const std::optional<std::string> key =
        options.frame_store ? store_key(path, options) : std::nullopt;
    std::optional<cv::Mat> frame = key ? options.frame_store->get(*key) : std::nullopt;
    if (!frame) {
      frame = decode(path, options, knee);
      if (key) options.frame_store->put(*key, *frame);
    }
    frames.emplace_back(name, std::move(*frame));
  }
  return frames;
}

}  // namespace twk::app::frame_sequence
