/*
 * Encodes the picture in memory before the disk is touched, so an unknown extension or a failed
 * encode leaves the target as it was; encoder and write errors alike come back as false.
 */
#include "app/image/atomic_io.hpp"

#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::atomic_io {

bool atomic_imwrite(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  try {
    if (!cv::imencode(path.extension().string(), image, bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  try {
    fs::write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace twk::app::atomic_io
