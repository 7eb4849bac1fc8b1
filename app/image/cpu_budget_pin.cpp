#include "app/image/cpu_budget_pin.hpp"

#include <opencv2/core.hpp>

namespace twk::app::cpu_budget {

void pin_library_threads() { cv::setNumThreads(1); }

}  // namespace twk::app::cpu_budget
