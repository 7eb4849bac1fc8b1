// The busy/idle record of a session and its stage lines.

#include <chrono>
#include <string>

#include "cli/farm_host/farm_host.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::farm_host::detail {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SessionState::SessionState(Clock clock)
    : _clock(clock ? std::move(clock) : Clock(monotonic_seconds)), _last_activity(_clock()) {}

void SessionState::enter_claim() {
  std::lock_guard lock(_lock);
  ++_running;
}

void SessionState::leave_claim() {
  std::lock_guard lock(_lock);
  if (_running > 0) --_running;
}

void SessionState::mark_claimed() {
  std::lock_guard lock(_lock);
  _last_activity = _clock();
}

void SessionState::mark_done() {
  std::lock_guard lock(_lock);
  if (_running > 0) --_running;
  _last_activity = _clock();
}

std::pair<int, double> SessionState::snapshot() const {
  std::lock_guard lock(_lock);
  return {_running, _clock() - _last_activity};
}

void emit_stage(std::string_view msg) {
  // One write per line, so the plugin never reads half of one.
  std::string line = "STAGE: ";
  line.append(msg);
  line.push_back('\n');
  if (int err = fs::write_all(1, line)) raise_errno("Cannot write a stage line", err);
}

}  // namespace twk::farm_host::detail
