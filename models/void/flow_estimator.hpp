#pragma once
// The dense-flow estimators the clean-up's passes keep per thread. Making
// one, with its buffers, costs more than its estimate, so each thread keeps
// one for each of the last picture sizes (and presets) it estimated; but one
// that last estimated pictures of another size answers a few hundredths of a
// pixel differently, so an estimator is only used again on its own size, and
// a fill never depends on which frames a thread did before.

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

namespace twk::models::void_runtime {

// This thread's estimator for pictures of `size` with DIS preset `preset`.
cv::DISOpticalFlow& kept_estimator(cv::Size size, int preset);

}  // namespace twk::models::void_runtime
