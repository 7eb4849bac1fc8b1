/*
 * Encodes the image in memory, writes the bytes to a staging file beside the target and renames it
 * over the target, so a reader finds the old file or the whole new one. A failed encode, write or
 * rename returns false.
 */
#include "app/atomic_io.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/hash.hpp"

namespace twk::app::atomic_io {

bool atomic_imwrite(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  try {
    if (!cv::imencode(path.extension().string(), image, bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  // Staging in the target's own folder avoids a rename across file systems, which would fail; the
  // random part keeps concurrent writers apart.
  const std::filesystem::path staging =
      path.parent_path() / (path.stem().string() + std::string(STAGING_MARK) +
                            hash::uuid4_hex().substr(0, 6) + path.extension().string());
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, so that a failed last flush counts too.
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(staging, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(staging, path, ec);
  if (ec) {
    std::filesystem::remove(staging, ec);
    return false;
  }
  return true;
}

}  // namespace twk::app::atomic_io
