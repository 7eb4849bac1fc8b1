/*
 * Looks names up in two fixed lists by exact match, so anything unlisted, empty or differently
 * cased counts as needing the card.
 */
#include "app/card_free.hpp"

#include <algorithm>

namespace twk::app::card_free {

bool is_card_free_engine(std::string_view name) {
  return std::ranges::find(CARD_FREE_ENGINES, name) != CARD_FREE_ENGINES.end();
}

bool is_card_free_host_command(std::string_view command) {
  return std::ranges::find(CARD_FREE_HOST_COMMANDS, command) != CARD_FREE_HOST_COMMANDS.end();
}

}  // namespace twk::app::card_free
