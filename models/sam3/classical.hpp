#pragma once
// The classical default that stands for the SAM 3 models' segmentation: masks
// come from the pixels and the prompts alone, with OpenCV.
//
// Phrases ground a documented lexicon and nothing else. The phrase is
// lower-cased and split into words. Colour words (red, orange, yellow, green,
// cyan, blue, purple, pink, brown, white, black, grey, gray) select ranges of
// hue, saturation and value; "bright" and "dark" narrow the value; without a
// colour word, "foreground" or "object" selects the salient region (GrabCut
// from the central rectangle). Other words are ignored, and a phrase without
// a lexicon word finds nothing. The selected pixels, opened and closed, split
// into 8-connected components of at least MIN_COMPONENT pixels, one detection
// each, in scan order from the top of the picture; a detection's score is the
// share of its pixels that match strongly (well inside the ranges, or kept by
// a second, shorter GrabCut).

#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "models/sam3/package.hpp"

namespace at {
class Tensor;
}

namespace twk::models::sam3::classical {

inline constexpr int MIN_COMPONENT = 64;
// The longest side GrabCut works at; larger pictures are scaled down and the
// masks scaled back.
inline constexpr int WORK_SIDE = 640;

struct Detection {
  cv::Mat mask;  // 8-bit 0/1 at the picture's size
  double score = 0;
  cv::Rect box;  // the component's bounds in pixels
};

// The phrase's lexicon words, in order (repeats kept).
std::vector<std::string> lexicon_words(std::string_view phrase);

// The detections of `phrase` on an 8-bit RGB picture.
std::vector<Detection> ground_phrase(const cv::Mat& rgb, std::string_view phrase);

// Shared by the head and the mask edits.
// A 2-D mask (bool, 8-bit above 0, float above 0.5) as 8-bit 0/1, and back as booleans.
cv::Mat as_mat(const at::Tensor& mask);
at::Tensor as_tensor(const cv::Mat& mask);
// An HxWx3 8-bit RGB tensor as a picture of its own.
cv::Mat rgb_of(const at::Tensor& picture);
cv::Point pixel_of(const Pin& pin, const cv::Size& size);
bool holds(const cv::Mat& mask, const Pin& pin);
// The 8-connected pieces of `mask` that hold one of the pins, as 0/255.
cv::Mat pieces_at(const cv::Mat& mask, const std::vector<Pin>& pins);
double iou(const cv::Mat& a, const cv::Mat& b);
// The radius of a pin's disc on a picture of `size`.
int pin_radius(const cv::Size& size);
// Where the cut may find an object pinned without a rectangle, within the
// picture: the plus pins' bounds grown by their spread (by a quarter of
// the picture's longer side round a lone pin, at most), and across the line
// the plus pins spread along no further than a pin's disc beyond the minus
// pins that lie either side of them (the whole picture without plus pins).
cv::Rect pins_reach(const std::vector<Pin>& plus, const std::vector<Pin>& minus, const cv::Size& size);
// GrabCut's object (0/255) from an initial labelling of GC_* values.
cv::Mat grabcut_mask(const cv::Mat& bgr, cv::Mat labels, int iterations);
// A pin's region reaches this share of the picture's longer side round it.
inline constexpr double REGION_REACH = 0.1;
// Marks pins on a GrabCut labelling (8-bit BGR picture, pins in its pixels).
// Each pin brings the pixels joined to it of like colour, within REGION_REACH
// of it (a plus pin's only where the labelling is not sure backdrop): each
// plus pin's region probable object and its disc sure object,
// each minus pin's region and disc sure background; where a plus and a minus
// pin's regions meet the labelling stays as it was. Answers each plus pin's
// region with its disc (0/255), in the pins' order.
std::vector<cv::Mat> mark_pins(cv::Mat& labels, const cv::Mat& bgr, const std::vector<Pin>& plus,
                               const std::vector<Pin>& minus);
// The image head's two stops of the cut from pins; a video prompt's mask is the last.
inline const std::vector<int> PIN_CUT_ROUNDS = {2, 4};
// The object (0/255) after each of the given numbers of rounds (ascending) of
// a graph cut of the labelling, with a colour model of its own for each plus
// pin's region, the first backdrop model learnt from the sure backdrop round
// the area the labelling leaves open, and
// colours read from the lightly smoothed picture.
std::vector<cv::Mat> pin_cut_rounds(const cv::Mat& bgr, const cv::Mat& labels, const std::vector<cv::Mat>& regions,
                                    const std::vector<int>& rounds);

}  // namespace twk::models::sam3::classical
