/*
 * Reads a JSON value as a double and bounds it: 1.7 gives 1.0.
 */
#include "app/matte_review/recover.hpp"

#include <algorithm>
#include <cmath>

#include "core/values.hpp"

namespace twk::app::matte_review {

double clamp_strength(const Json& value) {
  double v = values::to_float(value);
  // Tested before the clamp, whose comparisons are false for NaN and would let it through.
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace twk::app::matte_review
