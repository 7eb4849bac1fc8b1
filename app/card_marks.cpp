/*
 * Keeps a bounded queue of breadcrumbs under one mutex. Both functions lock it before touching the
 * queue, and recent returns a copy that later commands do not change.
 */
#include "app/card_marks.hpp"

#include <deque>
#include <mutex>

namespace twk::app::card_marks {
namespace {

std::mutex marks_mutex;
std::deque<Mark>& marks() {
  static std::deque<Mark> held;
  return held;
}

}  // namespace

void command(std::string_view cmd, const Json& id, std::string_view phase) {
  std::lock_guard guard(marks_mutex);
  std::deque<Mark>& held = marks();
  // Making room before the push holds the size at KEEP: the 65th mark drops the first.
  if (held.size() == KEEP) held.pop_front();
  held.push_back({std::string(cmd), id, std::string(phase)});
}

std::vector<Mark> recent() {
  std::lock_guard guard(marks_mutex);
  return {marks().begin(), marks().end()};
}

}  // namespace twk::app::card_marks
