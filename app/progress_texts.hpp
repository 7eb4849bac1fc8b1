#pragma once
// Stands for the application's backend.progress_texts module: the named texts
// of the progress phases shown to the operator.

#include <string>
#include <string_view>

namespace twk::app::progress_texts {

// The status while the segmentation host makes a model resident.
inline constexpr std::string_view WAKING_TRACKER = "Waking the tracker...";

// "Warming up <engine label>", the stage line of a load.
std::string warming_up_for(std::string_view engine);
// "<engine label> at work", the stage line a run starts with.
std::string engine_at_work(std::string_view engine);

}  // namespace twk::app::progress_texts
