// The records' pictures as cv::Mat and back.

#include <algorithm>

#include "backend/session_pictures/session_pictures.hpp"
#include "core/errors.hpp"

namespace twk::session_pictures {

Picture to_picture(const cv::Mat& mat) {
  // A view into a larger picture has gaps between its rows: copy it whole first.
  const cv::Mat whole = mat.isContinuous() ? mat : mat.clone();
  Picture picture{.rows = whole.rows, .cols = whole.cols, .type = whole.type()};
  picture.bytes.assign(whole.data, whole.data + whole.total() * whole.elemSize());
  return picture;
}

cv::Mat to_mat(const Picture& picture) {
  cv::Mat mat(picture.rows, picture.cols, picture.type);
  if (picture.bytes.size() != mat.total() * mat.elemSize()) {
    throw ValueError("the picture's pixels do not fill its size");
  }
  std::copy(picture.bytes.begin(), picture.bytes.end(), mat.data);
  return mat;
}

}  // namespace twk::session_pictures
