#pragma once
// The machine's load as a benchmark reports it beside a speed: other work on
// the machine slows a run, and a speed-up over threads means little without it.

#include <fstream>

namespace twk::bench {

// The load average over the last minute, as /proc/loadavg gives it.
inline double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

}  // namespace twk::bench
