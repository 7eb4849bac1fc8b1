#pragma once
// Stands for the application's backend.matting.memory_preflight module: what
// the operator is told when a layer does not fit the card's memory, and the
// setting that says whether such a layer may run at a lower input size.

#include <string>

#include "app/progress_context.hpp"
#include "core/json.hpp"

namespace twk::app::memory_preflight {

// The job parameter that switches the preflight on.
inline constexpr std::string_view PREFLIGHT_PARAM = "memory_preflight";

// Whether a layer that does not fit may run lowered (the default); when not,
// ask_lower takes the lower size out of the report and the job stops.
bool lowering_allowed();
void set_lowering_allowed(bool allowed);

// Tells the operator, through the context's warning, that layer `name` does not
// fit at the size the report asks about, and what follows: the lower input
// size it runs at, or that nothing fits. `report` is the matting host's
// answer ("input", "fitted", "required", "room", "frames"); its "fitted" is
// cleared when lowering is not allowed.
void ask_lower(progress_context::ProgressContext& ctx, const std::string& name, Json& report);

}  // namespace twk::app::memory_preflight
