/*
 * Answers each request for an image tower plan with a null pointer, so callers must be able to go
 * on without one.
 */
#include "app/cli/tower_plan.hpp"

namespace twk::app::cli::tower_plan {

std::shared_ptr<Plan> existing(const std::string&, const std::string&, std::int64_t, const Json&) {
  return nullptr;
}

std::shared_ptr<Plan> built(models::nn::Module&, const std::string&, const Say&, std::int64_t,
                            const Json&) {
  return nullptr;
}

}  // namespace twk::app::cli::tower_plan
