// The temporal window and run-length rules.

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {

// The result is 4k+1 with k odd: 22 frames round up to 25, whose k of 6 is even, so 29 comes back,
// while 21 stays 21.
long long padded_length(long long n_real) {
  long long win = values::floor_div(n_real - 1 + 3, 4) * 4 + 1;
  if (win < n_real) win += 4;
  if (values::floor_mod(values::floor_div(win, 4), 2LL) == 0) win += 4;
  return win;
}

long long fit_temporal_window(long long n_real, long long ceiling) {
  // An empty run has nothing to pad and gets the ceiling.
  if (n_real <= 0) return ceiling;
  const long long padded = padded_length(n_real);
  return ceiling < padded ? ceiling : padded;
}

}  // namespace twk::inpaint_jobs::detail
