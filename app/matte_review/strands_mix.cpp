/*
 * Takes the worker count from the shared CPU budget and names no extra rollback folders.
 */
#include "app/matte_review/strands_mix.hpp"

#include "app/cpu_budget.hpp"

namespace twk::app::matte_review::strands_mix {

int frame_workers(long long frames) { return cpu_budget::workers(cpu_budget::ALPHA_MAP, frames); }

std::vector<stdfs::path> rollback_folders() { return {}; }

}  // namespace twk::app::matte_review::strands_mix
