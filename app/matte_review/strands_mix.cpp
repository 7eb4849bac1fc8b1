#include "app/matte_review/strands_mix.hpp"

#include "app/cpu_budget.hpp"

namespace twk::app::matte_review::strands_mix {

int frame_workers(long long frames) { return cpu_budget::workers(cpu_budget::ALPHA_MAP, frames); }

}  // namespace twk::app::matte_review::strands_mix
