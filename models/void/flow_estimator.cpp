/*
 * Keeps up to eight DIS flow estimators per thread, most recently used first, so lookups need no
 * lock and a miss on a full list drops the one unused longest.
 */
#include "models/void/flow_estimator.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>

namespace twk::models::void_runtime {
namespace {

constexpr std::size_t KEPT_ESTIMATORS = 8;

struct Kept {
  cv::Size size;
  int preset = 0;
  cv::Ptr<cv::DISOpticalFlow> estimator;
};

}  // namespace

// The reference stays valid until its entry is evicted, so use it before asking for many other
// sizes.
cv::DISOpticalFlow& kept_estimator(cv::Size size, int preset) {
  thread_local std::deque<Kept> kept;
  const auto found = std::find_if(kept.begin(), kept.end(),
                                  [&](const Kept& held) { return held.size == size && held.preset == preset; });
  if (found != kept.end()) {
    std::rotate(kept.begin(), found, found + 1);
    return *kept.front().estimator;
  }
  if (kept.size() == KEPT_ESTIMATORS) kept.pop_back();
  kept.push_front({size, preset, cv::DISOpticalFlow::create(preset)});
  return *kept.front().estimator;
}

}  // namespace twk::models::void_runtime
