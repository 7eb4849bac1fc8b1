#pragma once
// The classical solve of a matte's edge band that MEMatte's fast variant and
// Edge Light's per-frame step share: a trimap's unknown band split by the
// frame's colours into foreground, background and the pixels truly mixed,
// then softened by a guided filter guided by the frame.
//
// Why two steps: a guided filter only softens what it is given. Fed the mask
// a band was made from, it can keep the strands and leaves the mask holds
// but, reaching as wide as the band, smears every edge over it; so the band
// is first split where the frame says (each pixel against the colours of the
// known foreground and background nearest it), and the filter's reach is a
// few pixels, the width of a real edge, whatever the band's width or the
// frame's size.

#include <opencv2/core.hpp>

namespace twk::models::band_matte {

// The guided filter's radius and regulariser, chosen by measurement on drawn
// scenes with a known alpha from 320x240 to 1920x1080: the regulariser is
// above the variance of a surface's texture inside a window and below that of
// a window across a colour edge.
inline constexpr int GUIDE_RADIUS = 3;
inline constexpr double GUIDE_EPS = 1e-2;
// A pixel's colour mix within this of all foreground or all background is
// taken as all of it: the texture of one surface moves a mix that far, the
// pixels of a real soft edge or a strand lie further in.
inline constexpr float MIXED = 0.3F;
// Below this squared distance between the nearby foreground and background
// colours the frame cannot tell them apart, and the band keeps the prior.
inline constexpr float COLOUR_SPREAD = 4e-3F;

// The frame (grey, BGR or BGRA; 8-bit, 16-bit or float in 0..1) as the guide
// the solve takes: three float channels in 0..1, written into `guide`.
void to_guide(const cv::Mat& image, cv::Mat& guide);

// The alpha of `trimap` (8-bit: 255 foreground, 0 background, anything else
// unknown) over `guide` (float BGR in 0..1, the trimap's size), into `alpha`
// (float, allocated when it is not the trimap's size and type). Exactly 1 and
// 0 where the trimap knows. `prior` (8-bit; empty for none) is what an
// unknown pixel is where the colours cannot tell: on at 255, off at 0; at any
// other value, or without a prior, on when the known foreground is nearer
// than the background.
void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha);

}  // namespace twk::models::band_matte
