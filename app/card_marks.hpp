#pragma once
// Stands for the application's card_marks module: breadcrumbs of what a host
// was doing on the card, kept in memory so that a crash report can say which
// command was running and how far it got.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::app::card_marks {

// How many breadcrumbs are kept; older ones make room.
inline constexpr std::size_t KEEP = 64;

struct Mark {
  std::string command;
  Json id;
  std::string phase;  // "begins", "returned"
};

// Records that `command` of request `id` reached `phase`. Any thread may call.
void command(std::string_view cmd, const Json& id, std::string_view phase);

// The breadcrumbs kept, oldest first.
std::vector<Mark> recent();

}  // namespace twk::app::card_marks
