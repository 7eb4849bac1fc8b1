/*
 * Decodes a mask picture and reduces it to one 8-bit channel, giving none when decoding throws or
 * yields nothing.
 */
#include "app/frame_io.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace twk::app::frame_io {

std::optional<cv::Mat> read_mask_u8(const std::filesystem::path& path) {
  cv::Mat image;
  try {
    image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (image.empty()) return std::nullopt;
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  // A two-channel picture matches neither conversion and ends here.
  if (image.channels() != 1) return std::nullopt;
  switch (image.depth()) {
    case CV_8U:
      return image;
    case CV_16U:
      // 65535 / 257 is exactly 255, so full white stays full white.
      image.convertTo(image, CV_8U, 1.0 / 257.0);
      return image;
    default:
      image.convertTo(image, CV_8U, 255.0);
      return image;
  }
}

}  // namespace twk::app::frame_io
