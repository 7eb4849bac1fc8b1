/*
 * Keeps one JSON value for the whole process, replaced by each new report. Writer and reader take
 * the same mutex, and the reader gets its own copy.
 */
#include "app/acceleration_off.hpp"

#include <mutex>

namespace twk::app::acceleration_off {
namespace {

struct Record {
  std::mutex mutex;
  Json last;
};

Record& record() {
  static Record instance;
  return instance;
}

}  // namespace

void received(const Json& fallbacks) {
  std::lock_guard lock(record().mutex);
  record().last = fallbacks;
}

Json last_received() {
  std::lock_guard lock(record().mutex);
  return record().last;
}

}  // namespace twk::app::acceleration_off
