#include "app/cli/sam3_frame_guard.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_frame_guard {

bool install_external_frame_guard(models::sam3::Sam3VideoModel& model) {
  model.settings[std::string(EXTERNAL_FRAME_GUARD_KEY)] = true;
  return true;
}

}  // namespace twk::app::cli::sam3_frame_guard
