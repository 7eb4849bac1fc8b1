#pragma once
// Stands for the sizes module of the application's Edge Light engine package,
// as far as a run request needs it.

#include <string_view>

namespace twk::app::edge_light {

// The run-request key that asks an engine to run at a lower input size so the
// span fits the card.
inline constexpr std::string_view LOWER_TO_FIT_PARAM = "lower_to_fit";

}  // namespace twk::app::edge_light
