// The image head's cut from pins: GrabCut's iterated graph cut with colour
// models, where each plus pin's region keeps a colour model of its own (one
// dark pin is not outvoted by four skin pins), the first backdrop model is
// learnt from the sure backdrop alone, later ones mostly from what lies away
// from the object, and colours are read from a lightly smoothed picture so
// that grain does not decide what noise cannot tell apart.

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "models/sam3/classical.hpp"
#include "models/sam3/flow_graph.hpp"

namespace twk::models::sam3::classical {
namespace {

constexpr std::uint64_t MODEL_SEED = 0x5eed;
constexpr int OBJECT_PARTS = 8;
constexpr int BACKDROP_PARTS = 8;
constexpr int PIN_PARTS = 3;
constexpr int MOST_PARTS = std::max({OBJECT_PARTS, BACKDROP_PARTS, PIN_PARTS});
// Colour models learn from at most this many pixels, taken evenly.
constexpr int MOST_SAMPLES = 6000;
// Each row's lattice starts this many pixels on from the row above's, so
// that the samples do not line up in columns.
constexpr int LATTICE_ROW_SHIFT = 7;
// Variance (levels²) every model part keeps, so a flat drawn colour does not
// make a part infinitely sure.
constexpr double LEAST_VARIANCE = 4;
// GrabCut's weight of a neighbour pair against the colour models.
constexpr double SMOOTHNESS = 50;
constexpr double SURE = 1e9;
// Round the object, within this share of the picture's longer side, lie the
// object's own parts the last cut missed: there the backdrop model learns
// from one pixel in NEAR_SPARSENESS² only, so they do not teach it the
// object's colours and hold themselves out, round after round.
constexpr double NEAR_REACH = 1.0 / 32;
constexpr int NEAR_SPARSENESS = 4;

struct Part {
  cv::Vec3d mean;
  cv::Matx33d inverse;
  double log_weight = 0;  // log weight - log sqrt((2 pi)^3 det)
};

// A Gaussian mixture of colour, fitted by k-means and the parts' statistics.
class ColourModel {
 public:
  ColourModel(const cv::Mat& colours, int parts) {
    if (colours.rows == 0) return;
    const int k = std::min(parts, colours.rows);
    cv::Mat labels;
    const std::uint64_t saved = cv::theRNG().state;
    cv::theRNG().state = MODEL_SEED;
    cv::Mat centres;
    cv::kmeans(colours, k, labels, cv::TermCriteria(cv::TermCriteria::MAX_ITER, 10, 0), 1, cv::KMEANS_PP_CENTERS,
               centres);
    cv::theRNG().state = saved;
    for (int c = 0; c < k; ++c) add_part(colours, labels, c);
  }

  // -log of each pixel's likelihood (CV_32F) on a CV_32FC3 picture.
  cv::Mat costs(const cv::Mat& picture) const {
    cv::Mat out(picture.size(), CV_32F, cv::Scalar(SURE));
    if (parts_.empty()) return out;
    cv::parallel_for_(cv::Range(0, picture.rows), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec3f* colour = picture.ptr<cv::Vec3f>(y);
        float* cost = out.ptr<float>(y);
        for (int x = 0; x < picture.cols; ++x) cost[x] = static_cast<float>(cost_of(colour[x]));
      }
    });
    return out;
  }

 private:
  double cost_of(const cv::Vec3f& colour) const {
    double terms[MOST_PARTS];
    double best = -std::numeric_limits<double>::infinity();
    const std::size_t count = parts_.size();
    for (std::size_t i = 0; i < count; ++i) {
      const cv::Vec3d d = cv::Vec3d(colour[0], colour[1], colour[2]) - parts_[i].mean;
      terms[i] = parts_[i].log_weight - 0.5 * d.dot(parts_[i].inverse * d);
      best = std::max(best, terms[i]);
    }
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += std::exp(terms[i] - best);
    return -(best + std::log(sum));
  }

  void add_part(const cv::Mat& colours, const cv::Mat& labels, int c) {
    cv::Mat mine;
    for (int r = 0; r < colours.rows; ++r) {
      if (labels.at<int>(r) == c) mine.push_back(colours.row(r));
    }
    if (mine.rows == 0) return;
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(mine, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    cv::Matx33d sigma(covariance);
    for (int d = 0; d < 3; ++d) sigma(d, d) += LEAST_VARIANCE;
    Part part;
    part.mean = cv::Vec3d(mean.at<double>(0), mean.at<double>(1), mean.at<double>(2));
    part.inverse = sigma.inv();
    part.log_weight = std::log(static_cast<double>(mine.rows) / colours.rows) -
                      0.5 * std::log(std::pow(2 * CV_PI, 3) * std::max(cv::determinant(sigma), 1e-12));
    parts_.push_back(part);
  }

  std::vector<Part> parts_;
};

// The colours of `picture` (CV_32FC3) where `where` is set, about
// MOST_SAMPLES rows of 3 at most. The pixels taken are those of a fixed
// lattice of the picture, not every so many of the set ones: a pixel more or
// less set (a pin a pixel further on) then changes no other pixel's turn.
cv::Mat colours_at(const cv::Mat& picture, const cv::Mat& where) {
  const int count = cv::countNonZero(where);
  const int step = std::max(1, count / MOST_SAMPLES);
  cv::Mat out(0, 3, CV_32F);
  for (int y = 0; y < picture.rows; ++y) {
    const uchar* w = where.ptr<uchar>(y);
    const cv::Vec3f* p = picture.ptr<cv::Vec3f>(y);
    for (int x = 0; x < picture.cols; ++x) {
      if (w[x] == 0 || (x + LATTICE_ROW_SHIFT * y) % step != 0) continue;
      out.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(&p[x][0])));
    }
  }
  return out;
}

// The neighbour pair weight's contrast scale: one over twice the mean
// squared colour step between neighbours.
double contrast_scale(const cv::Mat& picture) {
  double sum = 0;
  double pairs = 0;
  for (int y = 0; y < picture.rows; ++y) {
    const cv::Vec3f* row = picture.ptr<cv::Vec3f>(y);
    const cv::Vec3f* below = y + 1 < picture.rows ? picture.ptr<cv::Vec3f>(y + 1) : nullptr;
    for (int x = 0; x < picture.cols; ++x) {
      if (x + 1 < picture.cols) sum += cv::norm(row[x] - row[x + 1], cv::NORM_L2SQR), ++pairs;
      if (below) sum += cv::norm(row[x] - below[x], cv::NORM_L2SQR), ++pairs;
    }
  }
  return sum > 0 ? pairs / (2 * sum) : 0;
}

// Neighbours a pixel is paired with; each pair once, from its first pixel.
const cv::Point STEPS[] = {{1, 0}, {0, 1}, {1, 1}, {-1, 1}};

// What stays from round to round, over the area the cut may change.
struct Energy {
  cv::Rect area;
  cv::Mat labels;    // GC_* values
  cv::Mat pin_cost;  // CV_32F, the cost of each pixel's colour under the best pin model
  cv::Mat weights[4];  // CV_32F, each pixel's pair weight with its neighbour by STEPS[k] (0 where none)
  cv::Mat outside;     // CV_32F, the pair weights a pixel has with the backdrop round the area
};

// GrabCut's pair weights: strong between like neighbours, weak across edges.
void pair_weights(Energy& e, const cv::Mat& picture) {
  const double beta = contrast_scale(picture);
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  for (cv::Mat& w : e.weights) w = cv::Mat::zeros(e.area.size(), CV_32F);
  e.outside = cv::Mat::zeros(e.area.size(), CV_32F);
  const auto weight = [&](const cv::Point& a, const cv::Point& b, const cv::Point& step) {
    return static_cast<float>(SMOOTHNESS / std::hypot(step.x, step.y) *
                              std::exp(-beta * cv::norm(picture.at<cv::Vec3f>(a) - picture.at<cv::Vec3f>(b),
                                                        cv::NORM_L2SQR)));
  };
  for (int y = 0; y < e.area.height; ++y) {
    for (int x = 0; x < e.area.width; ++x) {
      const cv::Point at(x + e.area.x, y + e.area.y);
      for (int k = 0; k < 4; ++k) {
        for (const int sign : {1, -1}) {
          const cv::Point other = at + sign * STEPS[k];
          if (!whole.contains(other)) continue;
          if (e.area.contains(other)) {
            if (sign == 1) e.weights[k].at<float>(y, x) = weight(at, other, STEPS[k]);
          } else {
            e.outside.at<float>(y, x) += weight(at, other, STEPS[k]);
          }
        }
      }
    }
  }
}

// One graph cut of the area under the costs of the object's and the
// backdrop's colours (CV_32F over the area): the object's mask over the area.
cv::Mat cut(const Energy& e, const cv::Mat& object_cost, const cv::Mat& backdrop_cost) {
  const int width = e.area.width;
  FlowGraph graph(e.area.area(), 4 * e.area.area());
  for (int y = 0; y < e.area.height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uchar label = e.labels.at<uchar>(y, x);
      const int i = y * width + x;
      // The source is the object: a pixel cut to the backdrop pays its
      // object cost, and the reverse; all round the area is backdrop.
      if (label == cv::GC_FGD) {
        graph.add_terminal(i, SURE, e.outside.at<float>(y, x));
      } else if (label == cv::GC_BGD) {
        graph.add_terminal(i, 0, SURE);
      } else {
        graph.add_terminal(i, backdrop_cost.at<float>(y, x),
                           std::min(object_cost.at<float>(y, x), e.pin_cost.at<float>(y, x)) +
                               e.outside.at<float>(y, x));
      }
      for (int k = 0; k < 4; ++k) {
        const float w = e.weights[k].at<float>(y, x);
        if (w > 0) graph.add_edge(i, (y + STEPS[k].y) * width + x + STEPS[k].x, w, w);
      }
    }
  }
  graph.max_flow();
  cv::Mat out(e.area.size(), CV_8UC1);
  for (int i = 0; i < e.area.area(); ++i) out.ptr<uchar>()[i] = graph.on_source_side(i) ? 255 : 0;
  return out;
}

// Where the backdrop model learns after a cut: the sure backdrop and all
// else that is not object, sparsely near the object (0/255).
cv::Mat backdrop_to_learn(const cv::Mat& object, const cv::Mat& sure_backdrop) {
  cv::Mat distance;
  cv::distanceTransform(~object, distance, cv::DIST_L2, 3);
  cv::Mat learn = (distance > NEAR_REACH * std::max(object.cols, object.rows)) | sure_backdrop;
  for (int y = 0; y < learn.rows; y += NEAR_SPARSENESS) {
    for (int x = 0; x < learn.cols; x += NEAR_SPARSENESS) {
      if (object.at<uchar>(y, x) == 0) learn.at<uchar>(y, x) = 255;
    }
  }
  return learn;
}

// The picture round the area the cut may change, within half the area's
// longer side of it (0/255): what stands beside the object, not the far side
// of the frame, is what the cut must tell it from.
cv::Mat round_area(const cv::Rect& area, const cv::Size& size) {
  const int grow = std::max(area.width, area.height) / 2;
  cv::Mat out = cv::Mat::zeros(size, CV_8UC1);
  out((area - cv::Point(grow, grow) + cv::Size(2 * grow, 2 * grow)) & cv::Rect(0, 0, size.width, size.height))
      .setTo(255);
  return out;
}

}  // namespace

std::vector<cv::Mat> pin_cut_rounds(const cv::Mat& bgr, const cv::Mat& labels, const std::vector<cv::Mat>& regions,
                                    const std::vector<int>& rounds) {
  const bool has_object = cv::countNonZero((labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD)) > 0;
  const bool has_backdrop = cv::countNonZero((labels == cv::GC_BGD) | (labels == cv::GC_PR_BGD)) > 0;
  if (!has_object) return std::vector<cv::Mat>(rounds.size(), cv::Mat::zeros(bgr.size(), CV_8UC1));
  if (!has_backdrop) return std::vector<cv::Mat>(rounds.size(), cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255)));
  cv::Mat smooth, picture;
  cv::GaussianBlur(bgr, smooth, cv::Size(3, 3), 0);
  smooth.convertTo(picture, CV_32FC3);
  Energy e;
  e.area = cv::boundingRect(labels != cv::GC_BGD);
  e.labels = labels(e.area);
  const cv::Mat seen = picture(e.area);
  pair_weights(e, picture);
  e.pin_cost = cv::Mat(e.area.size(), CV_32F, cv::Scalar(SURE));
  for (const cv::Mat& region : regions) {
    cv::min(e.pin_cost, ColourModel(colours_at(picture, region), PIN_PARTS).costs(seen), e.pin_cost);
  }
  cv::Mat object = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  // The first backdrop is learnt from what is surely backdrop: the pixels
  // still to be told would teach it the object's own colours.
  const cv::Mat sure_backdrop = labels == cv::GC_BGD;
  const cv::Mat near_backdrop = sure_backdrop & round_area(e.area, labels.size());
  cv::Mat backdrop = cv::countNonZero(near_backdrop) > 0 ? near_backdrop : ~object;
  std::vector<cv::Mat> out;
  int done = 0;
  for (const int round : rounds) {
    for (; done < round; ++done) {
      const cv::Mat object_cost = ColourModel(colours_at(picture, object), OBJECT_PARTS).costs(seen);
      const cv::Mat backdrop_cost = ColourModel(colours_at(picture, backdrop), BACKDROP_PARTS).costs(seen);
      cut(e, object_cost, backdrop_cost).copyTo(object(e.area));
      backdrop = backdrop_to_learn(object, sure_backdrop);
    }
    out.push_back(object.clone());
  }
  return out;
}

}  // namespace twk::models::sam3::classical
