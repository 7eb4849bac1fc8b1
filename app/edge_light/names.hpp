#pragma once
// Stands for the names module of the application's Edge Light engine package.

#include <string_view>

namespace twk::app::edge_light {

// The engine id of Edge Light in every stored record.
inline constexpr std::string_view ENGINE = "edge_light";
// The engine's name in the operator's messages.
inline constexpr std::string_view LABEL = "Edge Light";

}  // namespace twk::app::edge_light
