/*
 * Produces review frames either by copying an existing file's bytes without decoding them, or by
 * encoding a picture.
 */
#include "app/image/matte_review/review_maps.hpp"

#include <system_error>

#include "app/image/atomic_io.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::matte_review::review_maps {

bool carry_base(const std::string& mematte, const std::filesystem::path& recover) {
  if (mematte.empty()) return false;
  const std::filesystem::path base(mematte);
  if (text::lower(base.extension().string()) != text::lower(recover.extension().string())) return false;
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(base, missing)) return false;
  try {
    fs::write_atomic(recover, fs::read_file(base));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool write_recover(const std::filesystem::path& recover, const cv::Mat& picture) {
  if (picture.depth() != CV_32F && picture.depth() != CV_64F) {
    return atomic_io::atomic_imwrite(recover, picture);
  }
  cv::Mat sixteen;
  // Scales 1.0 to 65535; convertTo saturates, so values outside 0..1 end at the nearest limit
  // rather than wrapping round.
  picture.convertTo(sixteen, CV_16U, 65535.0);
  return atomic_io::atomic_imwrite(recover, sixteen);
}

}  // namespace twk::app::matte_review::review_maps
