/*
 * Checks the PNG, EXR and marker functions against real files, each test in a temporary folder of
 * its own. OpenCV itself writes or reads back the pictures, so the header reader and the EXR
 * writer are held to an independent codec.
 */
#include "app/image/frame_io.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <iterator>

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
  // The depth is per channel: three 8-bit channels give 8, not 24.
  EXPECT_EQ(png_file_bit_depth(eight), 8);
  EXPECT_EQ(png_file_bit_depth(sixteen), 16);

  // Begins like a PNG signature and then breaks off, so matching the first few bytes is not
  // enough.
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
  // A folder without a record is not valid even for 0 frames.
  EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 0));
  write_png8_contract_marker(dir.path(), 12);
  EXPECT_TRUE(png8_contract_marker_valid(dir.path(), 12));
  EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 11));
  for (const char* text : {R"({"format": "png16", "frames": 12})", R"([12])", "{broken"}) {
    fs::write_atomic(dir.path() / PNG8_CONTRACT_MARKER, text);
    EXPECT_FALSE(png8_contract_marker_valid(dir.path(), 12)) << text;
  }
}

TEST(WriteExr, WritesFloatsReadBackExactlyAndSaysWhenItCannot) {
  ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
  fs::TempDir dir("twk-frame-io-");
  // The three values are exact binary fractions, so narrowing them from 64-bit to 32-bit floats
  // loses nothing and the difference can be exactly 0. 4.5 and -0.125 also show that nothing is
  // clipped to 0..1.
  cv::Mat frame(2, 3, CV_64FC3, cv::Scalar(0.25, 4.5, -0.125));
  const stdfs::path path = dir.path() / "out_001001.exr";
  ASSERT_TRUE(write_exr(path, frame));
  const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_32FC3);
  EXPECT_EQ(cv::norm(back, cv::Mat(frame.size(), CV_32FC3, cv::Scalar(0.25, 4.5, -0.125)), cv::NORM_INF), 0.0);
  // A single entry means that no temporary file stayed behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);

  EXPECT_FALSE(write_exr(dir.path() / "missing" / "a.exr", frame));
  EXPECT_FALSE(write_exr(dir.path() / "empty.exr", cv::Mat()));
}

}  // namespace
}  // namespace twk::app::frame_io
