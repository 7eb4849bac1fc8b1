/*
 * Switches the external frame guard on by setting both its entry in the model's settings and the
 * model's support flag, with the key checked at compile time.
 */
#include "app/cli/sam3_frame_guard.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_frame_guard {

static_assert(EXTERNAL_FRAME_GUARD_KEY == models::sam3::FRAME_GUARD_ENTRY,
              "the tracker looks for the guard under the guard's own key");

bool install_external_frame_guard(models::sam3::Sam3VideoModel& model) {
  model.settings[std::string(EXTERNAL_FRAME_GUARD_KEY)] = true;
  model.supports_external_frame_guard = true;
  return true;
}

}  // namespace twk::app::cli::sam3_frame_guard
