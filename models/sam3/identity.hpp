#pragma once
// Whether a mask the tracker would publish is still its object: the object's
// look (the colours of each of its bands top to bottom, its area), against
// which each mask is held. The look starts from the prompted frame and is
// learnt again, slowly, from sightings sure on every count (alike, of the
// usual size, moving as the object moves): one that slid a little onto a
// neighbour would otherwise teach it the neighbour. A mask that took in a
// neighbour is larger than the object has been, and a mask that slid onto
// somebody else shows other colours in its bands, even somebody dressed
// alike; either is no sighting of the object. A mask smaller than the object
// is not held against it here: something in front may hide part of it.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::models::sam3::identity {

// The bands the object's box is cut into, top to bottom.
inline constexpr int BANDS = 3;
// A mask at least this alike to the object's look may be the object.
// Somebody else in clothes of the object's colours, but not the same
// clothes, is less alike.
inline constexpr double SAME = 0.88;
// A mask found again, among the pieces of a window that may hold other
// people, must be this alike: more than the carried mask of a frame before.
inline constexpr double SAME_AGAIN = 0.92;

struct Look {
  std::array<std::vector<float>, BANDS> bands;  // each band's colour shares (empty where it showed nothing)
  double area = 0;                              // pixels of the working grid
};

// The look of the pixels of `mask` (0/255) on `bgr` (8-bit BGR, the same size).
Look look_of(const cv::Mat& bgr, const cv::Mat& mask);

// How alike a mask's look is to the object's, 0..1: its bands' colour
// overlap (where both show) with the prompted look and with the learnt one,
// the lesser, so that a look learnt a little off at a time cannot drift
// away from the prompt's; down by how far it is larger than the learnt area.
double likeness(const Look& prompted, const Look& learnt, const Look& seen);

// The object's look learnt again from a sure sighting's, by `rate` (0..1).
void learn(Look& object, const Look& seen, double rate);

}  // namespace twk::models::sam3::identity
