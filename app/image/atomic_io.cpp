#include "app/image/atomic_io.hpp"

#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"

namespace twk::app::atomic_io {

bool atomic_imwrite(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  try {
    if (!cv::imencode(path.extension().string(), image, bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  const std::filesystem::path staging =
      path.parent_path() / (path.stem().string() + std::string(STAGING_MARK) +
                            hash::uuid4_hex().substr(0, 6) + path.extension().string());
  try {
    fs::write_atomic(path,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     staging);
  } catch (const Error&) {
    return false;
  }
  return true;
}

void atomic_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(source, target, ec);
  if (ec) throw OSError("cannot move " + source.string() + " over " + target.string() + ": " + ec.message(), ec);
}

}  // namespace twk::app::atomic_io
