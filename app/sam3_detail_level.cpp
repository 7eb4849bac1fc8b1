/*
 * Holds one process-wide level behind a mutex; whatever is set passes through normalize() first,
 * so current() returns one of LEVELS.
 */
#include "app/sam3_detail_level.hpp"

#include <algorithm>
#include <mutex>

namespace twk::app::sam3_detail_level {
namespace {

struct Toolbar {
  std::mutex mutex;
  std::string level{DEFAULT};
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Toolbar& toolbar() {
  static Toolbar state;
  return state;
}

}  // namespace

bool is_level(std::string_view name) {
  return std::find(LEVELS.begin(), LEVELS.end(), name) != LEVELS.end();
}

std::string normalize(const std::optional<std::string>& value) {
  return value && is_level(*value) ? *value : std::string(DEFAULT);
}

// Returns a copy made under the lock, so a later set_current() cannot change it.
std::string current() {
  std::lock_guard lock(toolbar().mutex);
  return toolbar().level;
}

void set_current(std::string_view level) {
  std::string name = normalize(std::string(level));
  std::lock_guard lock(toolbar().mutex);
  toolbar().level = std::move(name);
}

}  // namespace twk::app::sam3_detail_level
