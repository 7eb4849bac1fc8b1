#pragma once
// Stands for the application's backend.frame_margin module: the margin of
// plate pixels kept around a frame the models see, per side.

namespace cv {
class Mat;
}

namespace twk::app::frame_margin {

struct Margin {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  // True when any side has a margin.
  explicit operator bool() const noexcept { return left || top || right || bottom; }
  bool operator==(const Margin&) const = default;
};

inline constexpr Margin NO_MARGIN{};

// A new picture of the padded size holding `picture` (HxW or HxWx3, 8 bits a
// channel) inside the margin, whose pixels repeat the picture's nearest edge
// pixel, so what touches an edge goes on into the margin. NO_MARGIN gives an
// unchanged copy. ValueError for another kind of picture, an empty one or a
// negative side.
cv::Mat pad(const cv::Mat& picture, const Margin& margin);

}  // namespace twk::app::frame_margin
