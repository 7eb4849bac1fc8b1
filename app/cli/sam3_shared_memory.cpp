/*
 * Sets the shared-memory flag in the model's settings, while the per-session switch answers false
 * for every state and wish.
 */
#include "app/cli/sam3_shared_memory.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_shared_memory {

bool install(models::sam3::Sam3VideoModel& model) {
  model.settings["shared_memory_frames"] = true;
  return true;
}

bool enable(models::sam3::InferenceState* /*state*/, bool /*wanted*/) { return false; }

}  // namespace twk::app::cli::sam3_shared_memory
