#pragma once
// The classical solve of a matte's edge band that MEMatte's fast variant and
// Edge Light's per-frame step share: the mask the band was made from, fitted
// on the frame's colour lines by a guided filter of the mask guided by the
// frame, with a window of a few pixels.
//
// Why the mask and not the colours alone: where the two sides' colours
// overlap, a colour split of the band pushes whole runs of pixels to the wrong
// side, and a filter after it cannot bring them back. The guided filter moves
// the mask only where a window's colours follow it, so the edge softens along
// the frame's own edges, strands next to the mask come in, and the mask's
// answer stays wherever colour cannot tell.

#include <opencv2/core.hpp>

namespace twk::models::band_matte {

// The guided filter's radius and regulariser (on colours in 0..1), chosen by
// measurement against known alphas of the scene library's photographed
// figures from 320x240 to 1920x1080: a window of five pixels follows a soft
// edge or a strand without reaching across the figure, and the regulariser
// lets a window's colour line follow differences of a few levels.
inline constexpr int GUIDE_RADIUS = 2;
inline constexpr double GUIDE_EPS = 1e-4;

// The widest half-width of band that keeps the core of `mask` (8-bit, on
// above 127) solid: a third of the largest distance from an off pixel inside
// the mask, at least one pixel; no limit for a mask with nothing on. A band
// configured wider narrows to it on a thin figure.
int widest_band(const cv::Mat& mask);

// The frame (grey, BGR or BGRA; 8-bit, 16-bit or float in 0..1) as the guide
// the solve takes: three float channels in 0..1, written into `guide`.
void to_guide(const cv::Mat& image, cv::Mat& guide);

// The alpha of `trimap` (8-bit: 255 foreground, 0 background, anything else
// unknown) over `guide` (float BGR in 0..1, the trimap's size), into `alpha`
// (float, allocated when it is not the trimap's size and type). Exactly 1 and
// 0 where the trimap knows. `prior` (8-bit; empty for none) is the mask the
// band softens, 255 on; without a prior, an unknown pixel is on when the
// known foreground is nearer than the background.
void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha);

}  // namespace twk::models::band_matte
