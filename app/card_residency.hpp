#pragma once
// Stands for the application's card_residency module: the card-memory shortage
// watch of long engine requests. There is no graphics card here, so the guard
// never finds a shortage.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// The card memory one process holds: a reading is (bytes resident on the card,
// bytes spilled off it into shared system memory). There is no graphics card
// here, so there is never a reading.
class ProcessCardMemory {
 public:
  explicit ProcessCardMemory(pid_t pid);
  std::optional<std::pair<std::int64_t, std::int64_t>> read() const;
  pid_t pid;
};

}  // namespace twk::app::card_residency
