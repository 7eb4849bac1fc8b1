// The records' pictures, and the anchor masks a keyframe keeps and a crop box
// is measured from.

#include <gtest/gtest.h>

#include "backend/session_pictures/session_pictures.hpp"
#include "core/errors.hpp"

namespace twk::session_pictures {
namespace {

using seg_session::ObjectMeta;
using seg_session::Rect;

SegSession one_layer() {
  SegSession session;
  session.layers.emplace_back(1, "A", "#FF0000");
  session.layers[0].member_obj_ids = {1};
  session.objects.insert_or_assign(1, ObjectMeta(1));
  return session;
}

// Size and type are compared first because cv::norm needs matching pictures; two empty ones count
// as equal without reaching it.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

TEST(RecordPictures, KeepSizeTypeAndPixels) {
  cv::Mat plate(6, 8, CV_16UC3);
  cv::randu(plate, 0, 65535);
  // A whole 16-bit plate, a view into it whose rows have gaps between them, a float picture and an
  // empty one.
  const cv::Mat pictures[] = {plate, plate(cv::Rect(2, 1, 4, 3)), cv::Mat(3, 5, CV_32FC1, cv::Scalar(0.25)),
                              cv::Mat()};
  for (const cv::Mat& mat : pictures) {
    const Picture picture = to_picture(mat);
    EXPECT_EQ(picture.empty(), mat.empty());
    EXPECT_EQ(picture.bytes.size(), mat.total() * mat.elemSize());
    const cv::Mat back = to_mat(picture);
    EXPECT_TRUE(same_pixels(back, mat)) << mat.rows << "x" << mat.cols << " type " << mat.type();
    if (!mat.empty()) {
      // A different data pointer shows that the pixels were copied and not shared.
      EXPECT_NE(back.data, mat.data);
    }
  }
  // Four pixels need at least four bytes whatever their type, so three cannot fill the picture.
  EXPECT_THROW(to_mat(Picture{.rows = 2, .cols = 2, .bytes = {1, 2, 3}}), ValueError);
}

TEST(CropBoxes, MeasuredFromTheAnchorMask) {
  SegSession session = one_layer();
  cv::Mat mask = cv::Mat::zeros(1080, 1920, CV_8UC1);
  mask(cv::Rect(480, 270, 960, 540)).setTo(255);
  EXPECT_TRUE(record_anchor_mask(session, 1, 7, mask));
  EXPECT_EQ(session.layers[0].crop_boxes.at(7), (Rect{0.25, 0.25, 0.75, 0.75}));
  EXPECT_TRUE(same_pixels(to_mat((*session.layers[0].keyframes.find(7))->mask_cache), mask));
  // The box is unchanged, so the second recording reports false.
  EXPECT_FALSE(record_anchor_mask(session, 1, 7, mask));

  cv::Mat dot = cv::Mat::zeros(3, 3, CV_8UC1);
  // A value of 1 already counts as foreground here, unlike the thumbnails' threshold of 127. The
  // box ends at 1/3, which the session holds as 0.33333.
  dot.at<unsigned char>(0, 0) = 1;
  EXPECT_TRUE(restore_frame_crop_box(session, 1, 8, dot));
  EXPECT_EQ(session.layers[0].crop_boxes.at(8), (Rect{0.0, 0.0, 0.33333, 0.33333}));
  // Without a mask the frame's box is removed; the next call finds none left to remove and returns
  // false. Frame 7 keeps its box throughout.
  EXPECT_TRUE(restore_frame_crop_box(session, 1, 8));
  EXPECT_FALSE(restore_frame_crop_box(session, 1, 8));
  EXPECT_EQ(session.layers[0].crop_boxes.size(), 1u);

  EXPECT_FALSE(record_anchor_mask(session, 1, 9, cv::Mat::zeros(4, 4, CV_8UC1)));
  EXPECT_FALSE(record_anchor_mask(session, 5, 9, mask));
  // The blank mask is turned away before a keyframe is looked up or made, so the failed call
  // leaves no empty keyframe behind.
  EXPECT_FALSE(session.layers[0].keyframes.contains(9));
}

}  // namespace
}  // namespace twk::session_pictures
