/*
 * Turns the object presence guard on through a flag in the model's settings, and answers that it
 * is enabled without consulting any state.
 */
#include "app/cli/sam3_object_score_guard.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_object_score_guard {

bool guard_enabled() { return true; }

bool install_object_presence_guard(models::sam3::Sam3VideoModel& model, OnSuppress /*on_suppress*/) {
  model.settings["object_presence_guard"] = true;
  return true;
}

}  // namespace twk::app::cli::sam3_object_score_guard
