/*
 * Checks published alpha frames by reading the files back: their exact bytes, their stored depth
 * and their values after conversion. Counting the folder's entries shows that neither a success
 * nor a refusal leaves extra files behind. Bad channels or sizes throw, while a failed write
 * returns false.
 */
#include "app/image/alpha_publish.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::alpha_publish {
namespace {

namespace stdfs = std::filesystem;

// Hidden files are counted too, so a staging file would show whatever its name.
std::size_t entries(const stdfs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// The jobs recognise an empty frame by its bytes alone, so what is published
// must be the very encoding they compare with.
TEST(PublishAlphaFrame, ZeroFrameHasTheBytesOfADefaultEncoding) {
  fs::TempDir dir;
  const cv::Mat zeros = cv::Mat::zeros(1080, 1920, CV_16UC1);
  const stdfs::path target = dir.path() / "layer_1_001001.png";
  ASSERT_TRUE(publish_alpha_frame(target, zeros, std::pair<long long, long long>{1080, 1920}));
  std::vector<unsigned char> expected;
  // Encoded without parameters, so other compression settings in the publisher would change the
  // bytes even with equal pixels.
  ASSERT_TRUE(cv::imencode(".png", zeros, expected));
  EXPECT_EQ(fs::read_file(target), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(entries(dir.path()), 1u);  // no staging file left
}

TEST(PublishAlphaFrame, StoresEightAndSixteenBitsAsTheyAreAndFloatsAsSixteen) {
  fs::TempDir dir;
  cv::Mat floats(2, 3, CV_32FC1, cv::Scalar(0.5));
  floats.at<float>(0, 0) = 1.5f;  // clamped
  floats.at<float>(0, 1) = -1.0f;
  ASSERT_TRUE(publish_alpha_frame(dir.path() / "f.png", floats));
  // Without IMREAD_UNCHANGED the picture would be converted to 8-bit colour and the depth check
  // would mean nothing.
  const cv::Mat back = cv::imread((dir.path() / "f.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_16UC1);
  EXPECT_EQ(back.at<unsigned short>(0, 0), 65535);
  EXPECT_EQ(back.at<unsigned short>(0, 1), 0);
  // 0.5 * 65535 = 32767.5, which rounds to 32768.
  EXPECT_EQ(back.at<unsigned short>(1, 2), 32768);
  ASSERT_TRUE(publish_alpha_frame(dir.path() / "b.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(7))));
  EXPECT_EQ(cv::imread((dir.path() / "b.png").string(), cv::IMREAD_UNCHANGED).type(), CV_8UC1);
}

TEST(PublishAlphaFrame, RefusesWhatIsNoPlateSizedAlpha) {
  fs::TempDir dir;
  const stdfs::path target = dir.path() / "a.png";
  // An empty cv::Mat reports one channel and 8 bits, so it passes the channel check and comes back
  // as a failed write, not an exception.
  EXPECT_FALSE(publish_alpha_frame(target, cv::Mat()));
  EXPECT_THROW(publish_alpha_frame(target, cv::Mat::zeros(4, 4, CV_8UC3)), ValueError);
  // The height matches and only the width differs, 4 against 5.
  EXPECT_THROW(publish_alpha_frame(target, cv::Mat::zeros(4, 4, CV_16UC1),
                                   std::pair<long long, long long>{4, 5}),
               ValueError);
  // The missing folder is not created, and the failure is returned, not thrown.
  EXPECT_FALSE(publish_alpha_frame(dir.path() / "missing" / "a.png", cv::Mat::zeros(4, 4, CV_8UC1)));
  EXPECT_EQ(entries(dir.path()), 0u);
}

}  // namespace
}  // namespace twk::app::alpha_publish
