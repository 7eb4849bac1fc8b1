#pragma once
// Stands for the application's card_residency module: the card-memory shortage
// watch of long engine requests. There is no graphics card here, so the guard
// never finds a shortage.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace twk::app::card_residency {

class ShortageGuard {
 public:
  // `child_pid`: the engine host's process id, none while there is none;
  // `report`: takes each finding. Without a card neither is ever called.
  ShortageGuard(const std::function<std::optional<pid_t>()>& child_pid,
                const std::function<void(const Json&)>& report);

  // A line worth logging about the card, or none.
  std::optional<std::string> poll();
  void progress(long long current);
  void end();
};

}  // namespace twk::app::card_residency
