/*
 * Checks an alpha frame's channels and size, brings other depths to 16 bits, and hands the write
 * to atomic_imwrite, whose result it returns.
 */
#include "app/image/alpha_publish.hpp"

#include <fmt/format.h>

#include "app/image/atomic_io.hpp"
#include "core/errors.hpp"

namespace twk::app::alpha_publish {

bool publish_alpha_frame(const std::filesystem::path& path, const cv::Mat& alpha,
                         const std::optional<std::pair<long long, long long>>& plate_size) {
  if (alpha.channels() != 1) {
    throw ValueError(fmt::format("an alpha frame has one channel, not {}: {}", alpha.channels(), path.string()));
  }
  // The pair is height, then width, matching rows and cols.
  if (plate_size && (alpha.rows != plate_size->first || alpha.cols != plate_size->second)) {
    throw ValueError(fmt::format("the alpha for {} is ({}, {}), the plate ({}, {})", path.filename().string(),
                                 alpha.rows, alpha.cols, plate_size->first, plate_size->second));
  }
  if (alpha.depth() == CV_8U || alpha.depth() == CV_16U) return atomic_io::atomic_imwrite(path, alpha);
  cv::Mat sixteen;
  // 0.5 becomes 32767.5, stored as 32768; 1.5 is held at 65535 and -1.0 at 0.
  alpha.convertTo(sixteen, CV_16U, 65535.0);  // saturates outside 0..1
  return atomic_io::atomic_imwrite(path, sixteen);
}

}  // namespace twk::app::alpha_publish
