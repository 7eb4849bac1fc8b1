/*
 * Reads masks and images, writes EXR frames, keeps small marker files for frame folders and reads
 * PNG headers. Both mask readers go through read_one_channel() and differ in the range they
 * return: 0 to 255 as bytes, or floats with full white of an integer file at 1. Most failures come
 * back as an empty optional or false, while png_file_bit_depth() throws. The two header readers
 * parse the leading bytes themselves, so no pixels are decoded.
 */
#include "app/image/frame_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/json_state.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::frame_io {

std::optional<cv::Mat> read_cv_image(const std::string& path, int flags) {
  cv::Mat picture = cv::imread(path, flags);
  if (picture.empty()) return std::nullopt;
  return picture;
}

namespace {

// A mask picture as one channel at its stored depth (colour made grey); none
// when it cannot be read.
std::optional<cv::Mat> read_one_channel(const std::filesystem::path& path) {
  cv::Mat image;
  try {
    image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (image.empty()) return std::nullopt;
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  // After the conversion above the picture has one channel, so this test cannot fire twice. A
  // two-channel picture matches neither and is refused below.
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  if (image.channels() != 1) return std::nullopt;
  return image;
}

}  // namespace

std::optional<cv::Mat> read_mask_u8(const std::filesystem::path& path) {
  std::optional<cv::Mat> read = read_one_channel(path);
  if (!read) return std::nullopt;
  cv::Mat& image = *read;
  switch (image.depth()) {
    case CV_8U:
      return image;
    case CV_16U:
      // 65535 / 257 is exactly 255, so full white stays full white, and 257 becomes 1.
      image.convertTo(image, CV_8U, 1.0 / 257.0);
      return image;
    default:
      // Other depths are taken as fractions of one: 1.0 becomes 255, and values outside 0 to 1
      // saturate at 0 or 255.
      image.convertTo(image, CV_8U, 255.0);
      return image;
  }
}

bool write_exr(const std::filesystem::path& path, const cv::Mat& frame) {
  if (frame.empty()) return false;
  cv::Mat floats;
  frame.convertTo(floats, CV_32F);
  try {
    fs::write_via_staging(path, [&](const std::filesystem::path& staging) {
      // imwrite can report a failure by returning false without throwing; raising an Error here
      // brings that case to the handlers below too.
      if (!cv::imwrite(staging.string(), floats)) throw RuntimeError("cannot encode " + path.string());
    });
  } catch (const Error&) {
    return false;
  } catch (const cv::Exception&) {
    return false;
  }
  return true;
}

std::optional<cv::Mat> read_mask_frame(const std::filesystem::path& path) {
  const std::optional<cv::Mat> read = read_one_channel(path);
  if (!read) return std::nullopt;
  const cv::Mat& image = *read;
  // Integer depths are scaled so that their maximum gives 1 (255 or 65535). Other depths keep
  // their values, so a float above 1 is not clipped.
  double scale = 1.0;
  if (image.depth() == CV_8U) scale = 1.0 / 255.0;
  if (image.depth() == CV_16U) scale = 1.0 / 65535.0;
  cv::Mat alpha;
  image.convertTo(alpha, CV_32F, scale);
  return alpha;
}

bool has_done_marker(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder answer false instead of throwing.
  return std::filesystem::is_regular_file(folder / DONE_MARKER, ec);
}

void write_png8_contract_marker(const std::filesystem::path& folder, int png_count) {
  // The count is stored so that a folder whose number of pictures has since changed no longer
  // matches its marker.
  json_state::write(folder / PNG8_CONTRACT_MARKER, Json{{"format", "png8"}, {"frames", png_count}},
                    {.indent = std::nullopt});
}

bool png8_contract_marker_valid(const std::filesystem::path& folder, int png_count) {
  std::optional<Json> record;
  try {
    record = json_state::read(folder / PNG8_CONTRACT_MARKER);
  } catch (const json_state::UnreadableJSON&) {
    return false;
  }
  // A missing key falls back to a null value, which equals neither the format nor the count, so an
  // incomplete record is invalid rather than an error.
  return record && record->is_object() && record->value("format", Json()) == "png8" &&
         record->value("frames", Json()) == png_count;
}

int png_file_bit_depth(const std::filesystem::path& path) {
  // Signature (8), IHDR length and type (8), width and height (8), bit depth (1).
  constexpr std::array<unsigned char, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::array<char, 25> head{};
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, so EIO stands in when it is zero.
  if (!in) raise_os_error(errno != 0 ? errno : EIO, path);
  in.read(head.data(), head.size());
  // The byte count is checked first, so a truncated file is reported as not a PNG. The depth
  // returned is per channel: an 8-bit RGB file gives 8, not 24.
  const bool is_png = in.gcount() == static_cast<std::streamsize>(head.size()) &&
                      std::memcmp(head.data(), SIGNATURE.data(), SIGNATURE.size()) == 0 &&
                      std::memcmp(head.data() + 12, "IHDR", 4) == 0;
  if (!is_png) throw ValueError("not a PNG file: " + text::repr(path.string()));
  return static_cast<unsigned char>(head[24]);
}

std::optional<std::pair<long long, long long>> probe_image_size(const std::filesystem::path& path) {
  constexpr std::array<unsigned char, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::array<unsigned char, 24> head{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size()) ||
      std::memcmp(head.data(), SIGNATURE.data(), SIGNATURE.size()) != 0 ||
      std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const auto big_endian = [&head](std::size_t at) {
    // Widened before shifting, so a high top byte cannot turn the result negative. Bytes 0, 0, 7,
    // 128 give 7 * 256 + 128 = 1920.
    return (static_cast<long long>(head[at]) << 24) | (static_cast<long long>(head[at + 1]) << 16) |
           (static_cast<long long>(head[at + 2]) << 8) | static_cast<long long>(head[at + 3]);
  };
  const long long width = big_endian(16);
  const long long height = big_endian(20);
  if (width <= 0 || height <= 0) return std::nullopt;
  // Height comes first, the reverse of the order in the file.
  return std::pair<long long, long long>{height, width};
}

}  // namespace twk::app::frame_io
