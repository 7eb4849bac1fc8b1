/*
 * Both functions hold one mutex for the whole access to a single process-wide JSON array, so a
 * record lands either in this take or in the next.
 */
#include "app/trt_plans.hpp"

#include <mutex>

namespace twk::app::trt_plans {
namespace {

std::mutex fallbacks_mutex;
Json& waiting() {
  static Json held = Json::array();
  return held;
}

}  // namespace

void record(Json fallback) {
  std::lock_guard guard(fallbacks_mutex);
  waiting().push_back(std::move(fallback));
}

Json take_fallbacks() {
  std::lock_guard guard(fallbacks_mutex);
  Json taken = Json::array();
  // The swap leaves the new empty array behind for later records.
  taken.swap(waiting());
  return taken;
}

}  // namespace twk::app::trt_plans
