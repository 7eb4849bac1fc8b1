/*
 * Answers no for each model, without looking at its id.
 */
#include "app/acceleration.hpp"

namespace twk::app::acceleration {

bool may_build(std::string_view /*model_id*/) { return false; }

}  // namespace twk::app::acceleration
