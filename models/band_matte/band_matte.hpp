#pragma once
// The classical solve of a matte's edge band that MEMatte's fast variant and
// Edge Light's per-frame step share: the mask the band was made from, fitted
// on the frame's colour lines by a guided filter of the mask guided by the
// frame, in two passes (windows of five pixels, then of three on the first
// pass's answer, so a soft edge the first pass found reaches a pixel further).
//
// Why the mask and not the colours alone: where the two sides' colours
// overlap, a colour split of the band pushes whole runs of pixels to the wrong
// side, and a filter after it cannot bring them back. The guided filter moves
// the mask only where a window's colours follow it, so the edge softens along
// the frame's own edges, strands next to the mask come in, and the mask's
// answer stays wherever colour cannot tell.
//
// Before the filter, the band pixels the frame plainly explains take its
// answer, each judged against the first known pixels along sixteen rays round
// it, which reach across the trimap's band however wide it is: where the two
// sides there lie far apart against their own spread and the pixel lies near
// the segment between their colours (nearer the flatter the sides are), the
// share it takes of the foreground, so a ramp as wide as the band comes out
// soft; where its colour is unlike every sample of the side the mask gives it
// and like several of the other side's, the other side (the stray edge of a
// rough mask). Two rules keep what the mask says after each pass:
// - The mask (so changed) is where the matte crosses one half: a pixel it
//   holds on stays at or above one half, one it holds off at or below.
// - The filter also moves pixels that are plainly one side's, wherever
//   texture, noise or compression ringing shifts their colour off the window's
//   colour line. The pixels two to four pixels off the mask's edge that the
//   colours left at the mask's value (a mix they explain is neither side's)
//   are nearly all one side's, so how far the filter moved them is how far it
//   moves such pixels there: a pixel nearby keeps the mask's value unless the
//   filter moved it well beyond that (PLAIN_MOVES times their mean move).

#include <opencv2/core.hpp>

namespace twk::models::band_matte {

// The first pass's radius and the regulariser of both passes (on colours in
// 0..1), chosen by measurement against known alphas of the scene library's
// photographed figures from 320x240 to 1920x1080: a window of five pixels
// follows a soft edge or a strand without reaching across the figure, and the
// regulariser lets a window's colour line follow differences of a few levels.
inline constexpr int GUIDE_RADIUS = 2;
inline constexpr double GUIDE_EPS = 1e-4;
// The second pass's radius: a window of three pixels.
inline constexpr int FINE_RADIUS = 1;
// A move below this many times the mean move of the nearby pixels two to four
// pixels off the edge is the filter's noise, not a mix (about two and a half
// standard deviations of a noise that moves pixels either way).
inline constexpr double PLAIN_MOVES = 3.0;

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
// band softens, 255 on, 0 off, anything between unsure (no side to keep);
// without a prior, an unknown pixel is on when the known foreground is nearer
// than the background.
void solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha);

// The solve, then information-flow matting (OpenCV's alphamat) seeded by the
// trimap's known pixels and the pixels the solve decided (left at 0 or 1),
// but for those near the solve's edge (within a share of the band's
// half-width of it) whose colour lies between the two sides round them where
// the sides lie apart against their own spread: there the colour says how much
// of each side a pixel holds, and the flow, which also pulls on like colours
// across its tile, answers alone, following a soft edge wider than a filter's
// window. Where the sides' colours overlap the flow can tell them apart no
// better than the filter, so what the solve decided stands. The pixels the
// filter left mixed take the mean of the flow's answer and the solve's where
// the sides round them lie apart and their colour between them, as above;
// elsewhere the solve's answer stands. Each pixel stays on the side of one
// half the solve put it (one left at one half stays there); the mixes the
// frame's colours settled before the filter stand.
void solve_with_flow(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& prior, cv::Mat& alpha);

}  // namespace twk::models::band_matte
