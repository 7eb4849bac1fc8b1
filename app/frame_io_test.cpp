/*
 * Tests the PNG bit depth reader and the frame count marker against real files in temporary
 * folders. The pictures are written by OpenCV, while the damaged files are written as raw text, so
 * both good and bad input pass through the disk.
 */
#include "app/frame_io.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::frame_io {
namespace {

namespace stdfs = std::filesystem;

TEST(PngBitDepth, ReadsTheHeaderAndNamesFilesThatAreNoPng) {
  fs::TempDir dir("twk-frame-io-");
  const stdfs::path eight = dir.path() / "a.png";
  const stdfs::path sixteen = dir.path() / "b.png";
  ASSERT_TRUE(cv::imwrite(eight.string(), cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3))));
  ASSERT_TRUE(cv::imwrite(sixteen.string(), cv::Mat(3, 3, CV_16UC1, cv::Scalar(900))));
  EXPECT_EQ(png_file_bit_depth(eight), 8);
  EXPECT_EQ(png_file_bit_depth(sixteen), 16);

  // Starts like a PNG signature but is only 14 bytes long, so a check of the first few bytes alone
  // would not catch it.
  fs::write_atomic(dir.path() / "c.png", "\x89PNG but short");
  try {
    png_file_bit_depth(dir.path() / "c.png");
    FAIL() << "a short file was read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "not a PNG file: '" + (dir.path() / "c.png").string() + "'");
  }
  EXPECT_THROW(png_file_bit_depth(dir.path() / "gone.png"), FileNotFoundError);
}

TEST(Png8ContractMarker, ValidOnlyForTheFrameCountItRecords) {
  fs::TempDir dir("twk-frame-io-");
  // With no marker written yet, even a count of zero must not pass.
  EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 0));
  write_png8_contract_marker(dir.path(), 12);
  EXPECT_TRUE(png8_contract_marker_valid(dir.path(), 12));
  EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 11));
  // Each text replaces the good marker: the right count under another format, an array instead of
  // an object, and broken JSON. All must read as invalid, not throw.
  for (const char* text : {R"({"format": "png16", "frames": 12})", R"([12])", "{broken"}) {
    fs::write_atomic(dir.path() / PNG8_CONTRACT_MARKER, text);
    EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 12)) << text;
  }
}

}  // namespace
}  // namespace twk::app::frame_io
