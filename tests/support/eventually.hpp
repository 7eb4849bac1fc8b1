#pragma once
// Waiting in tests for what another thread or process brings about.

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace twk::test_support {

// Polls `done` until it holds or `patience` has passed; the last look decides. A
// test that fails this way fails, never hangs.
template <class F>
bool eventually(F done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Whether this process's child has ended, whole, as its parent sees it: ready
// to be reaped, not reaped here.
inline bool child_ended(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

}  // namespace twk::test_support
