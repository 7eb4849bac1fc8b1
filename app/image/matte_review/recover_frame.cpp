/*
 * Blends two alpha pictures row by row into a new one, after checking all sizes and types. The
 * checks come first because the loop reads through raw row pointers. Input that fails them gives a
 * result with no picture and a count of 0.
 */
#include "app/image/matte_review/recover_frame.hpp"

#include <algorithm>

namespace twk::app::matte_review {
namespace {

bool fits(const std::optional<cv::Mat>& picture, const cv::Mat& frame) {
  return !picture || (picture->size() == frame.size() && picture->type() == CV_8UC1);
}

}  // namespace

Recovered recover_frame(const cv::Mat& mematte, const cv::Mat& edge_light,
                        const std::optional<cv::Mat>& hand, const std::optional<cv::Mat>& trimap) {
  Recovered recovered;
  if (mematte.empty() || edge_light.empty() || mematte.size() != edge_light.size() ||
      mematte.type() != CV_32FC1 || edge_light.type() != CV_32FC1 || !fits(hand, mematte) ||
      !fits(trimap, mematte)) {
    return recovered;
  }
  cv::Mat out(mematte.size(), CV_32FC1);
  for (int y = 0; y < mematte.rows; ++y) {
    const float* m = mematte.ptr<float>(y);
    const float* e = edge_light.ptr<float>(y);
    const unsigned char* h = hand ? hand->ptr<unsigned char>(y) : nullptr;
    const unsigned char* t = trimap ? trimap->ptr<unsigned char>(y) : nullptr;
    float* o = out.ptr<float>(y);
    for (int x = 0; x < mematte.cols; ++x) {
      // The weight falls from 1 at m = 0 to 0 at 0.95, and the clamp stops brighter pixels from
      // going negative.
      float w = std::clamp((SOLID_ALPHA - m[x]) / SOLID_ALPHA, 0.0F, 1.0F);
      if ((h != nullptr && h[x] != 0) || (t != nullptr && t[x] == 255)) w = 0.0F;
      // With m = 0.475 and e = 1, w is 0.5 and the result 0.475 + 0.5 * 0.525 = 0.7375.
      o[x] = m[x] + w * (e[x] - m[x]);
      if (o[x] != m[x]) ++recovered.changed;
    }
  }
  recovered.picture = out;
  return recovered;
}

}  // namespace twk::app::matte_review
