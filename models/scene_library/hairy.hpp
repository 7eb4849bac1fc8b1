#pragma once
// The hairy body both kinds of matting scene draw: a solid ellipse with
// curved strands 1 to 6 drawn pixels wide on its upper half and soft-edged
// leaves half over its lower outline. Drawn at eight times the frame's size
// and reduced by area, so a strand one drawn pixel wide comes out an eighth
// opaque.

#include <opencv2/core.hpp>

namespace twk::models::scene_library {

// The body's alpha over the frame region `area` (float 0..1, `area`'s size).
// `centre` and `axes` (half-axes) are frame pixels; `scale` sizes the strands'
// count and length and the leaves; the same `seed` draws the same hair.
cv::Mat hairy_alpha(cv::Rect area, cv::Point2d centre, cv::Size2d axes, double scale, int seed);

// The frame region the body, its strands and its leaves can reach.
cv::Rect hairy_reach(cv::Point2d centre, cv::Size2d axes, double scale);

}  // namespace twk::models::scene_library
