/*
 * Turns the overlap rule on by setting its flag in the model's settings; repeating the call
 * changes nothing.
 */
#include "app/cli/sam3_overlap_rule.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_overlap_rule {

bool install(models::sam3::Sam3VideoModel& model) {
  model.settings["one_object_overlap_rule"] = true;
  return true;
}

}  // namespace twk::app::cli::sam3_overlap_rule
