#pragma once
// Time measured on the steady clock, which no change of the wall clock moves.

#include <chrono>

namespace twk::clock {

// Seconds from `start` until now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace twk::clock
