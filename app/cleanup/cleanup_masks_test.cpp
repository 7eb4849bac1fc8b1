#include "app/cleanup/cleanup_masks.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::cleanup_masks {
namespace {

constexpr long long START = 1001;
const cv::Size SIZE(160, 96);

// A disc of radius 12 whose centre moves 5 px a frame to the right from
// x = 30, on frame `index` (0-based); a leg below it swings its foot up to
// 5 px a frame, so the shape changes too.
cv::Mat walker(long long index) {
  cv::Mat mask = cv::Mat::zeros(SIZE, CV_8U);
  const cv::Point centre(30 + 5 * static_cast<int>(index), 40);
  cv::circle(mask, centre, 12, cv::Scalar(255), cv::FILLED);
  cv::line(mask, centre, centre + cv::Point(static_cast<int>(std::lround(9 * std::sin(0.6 * static_cast<double>(index)))), 30), cv::Scalar(255), 5);
  return mask;
}

stdfs::path name_of(long long index) { return "layer_3_00" + std::to_string(START + index) + ".png"; }

// A mask folder holding walker() for the indexes given.
stdfs::path masks_of(const stdfs::path& folder, const std::vector<long long>& indexes) {
  stdfs::create_directories(folder);
  for (const long long index : indexes) cv::imwrite((folder / name_of(index)).string(), walker(index));
  return folder;
}

// The share of `truth` the mask covers, and the share of the mask that lies
// more than `slack` px from the truth.
std::pair<double, double> fit(const cv::Mat& mask, const cv::Mat& truth, int slack) {
  const double covered = cv::countNonZero(mask & truth) / static_cast<double>(cv::countNonZero(truth));
  cv::Mat near;
  cv::dilate(truth, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * slack + 1, 2 * slack + 1}));
  const double stray = cv::countNonZero(mask & ~near) / static_cast<double>(cv::countNonZero(mask));
  return {covered, stray};
}

TEST(CleanupMasks, OwnMasksAreCopiedAndGapsFollowTheObjectFromBothSidesOrOneAtTheEnds) {
  fs::TempDir tmp;
  // Lost: 0 and 1 (before the first mask), 4 (one frame), 7-9 (three), 12 (after the last).
  const stdfs::path masks = masks_of(tmp.path() / "layer_3", {2, 3, 5, 6, 10, 11});
  std::ofstream(masks / "readme.txt") << "not a mask";
  const stdfs::path target = tmp.path() / "run" / "input" / "masks";

  const PreparedMasks prepared = prepare_cleanup_masks(masks, target, {0, 13}, START);
  EXPECT_EQ(prepared.folder, target);
  EXPECT_EQ(prepared.filled, (std::vector<long long>{1001, 1002, 1005, 1008, 1009, 1010, 1013}));
  for (long long index = 0; index < 13; ++index) {
    const stdfs::path made = target / name_of(index);
    ASSERT_TRUE(stdfs::is_regular_file(made)) << made;
    if (stdfs::exists(masks / name_of(index))) {
      EXPECT_EQ(fs::read_file(made), fs::read_file(masks / name_of(index))) << index;
      continue;
    }
    const auto [covered, stray] = fit(cv::imread(made.string(), cv::IMREAD_GRAYSCALE), walker(index), 8);
    // A copy of the nearest mask would miss what the object moved on and
    // cover what it left. Carried on from one side, the leg's swing is a
    // guess.
    const bool one_side = index < 2 || index > 11;
    EXPECT_GE(covered, one_side ? 0.95 : 0.98) << index;
    EXPECT_LE(stray, 0.1) << index;
  }
  EXPECT_EQ(stdfs::directory_iterator(target)->path().extension(), ".png");
}

TEST(CleanupMasks, EmptyMasksAroundAGapGiveAnEmptyMaskAndOneSideHoldsWhereItIsAlone) {
  fs::TempDir tmp;
  const stdfs::path masks = tmp.path() / "m";
  stdfs::create_directories(masks);
  const cv::Mat empty = cv::Mat::zeros(SIZE, CV_8U);
  cv::imwrite((masks / name_of(0)).string(), empty);
  cv::imwrite((masks / name_of(2)).string(), empty);
  cv::imwrite((masks / name_of(3)).string(), walker(3));
  cv::imwrite((masks / name_of(5)).string(), empty);
  const PreparedMasks prepared = prepare_cleanup_masks(masks, tmp.path() / "out", {0, 6}, START);
  EXPECT_EQ(prepared.filled, (std::vector<long long>{1002, 1005}));
  EXPECT_EQ(cv::countNonZero(cv::imread((tmp.path() / "out" / name_of(1)).string(), cv::IMREAD_GRAYSCALE)), 0);
  // Beside an empty mask, the one mask with the object: where it was, grown.
  const cv::Mat held = cv::imread((tmp.path() / "out" / name_of(4)).string(), cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(cv::countNonZero(walker(3) & ~held), 0);
  EXPECT_LE(fit(held, walker(3), 3).second, 0.0);
}

TEST(CleanupMasks, NothingToFillFromAndAMaskThatDoesNotReadAreRefusedNamingThem) {
  fs::TempDir tmp;
  try {
    prepare_cleanup_masks(tmp.path() / "none", tmp.path() / "out", {0, 3}, START);
    FAIL() << "no masks were accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "no masks in " + (tmp.path() / "none").string() + " to fill the missing frames from");
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "out"));
  const stdfs::path masks = masks_of(tmp.path() / "m", {0});
  fs::write_atomic(masks / name_of(2), "not a picture");
  try {
    prepare_cleanup_masks(masks, tmp.path() / "out", {0, 3}, START);
    FAIL() << "an unreadable mask was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read the mask " + (masks / name_of(2)).string() + " to fill the missing frames from");
  }
}

}  // namespace
}  // namespace twk::app::cleanup_masks
