#pragma once
// Two sides of a comparison measured in turns rather than one after the
// other, so that a change of the machine's load during the run falls on both
// sides alike instead of becoming their ratio. Round r runs the sides in the
// order A B when r is even and B A when it is odd; each side's figure is the
// median of its rounds, and the counters say how many rounds it holds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace twk::bench {

struct Side {
  std::string name;           // the counters' prefix ("service", "link")
  std::function<void()> run;  // one repetition; it checks its own answer and throws when it is wrong
  double items = 1;           // what one repetition processes, for the rate
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// `rounds` rounds of both sides into `state`'s counters: "<name>_sec" and
// "<name>_per_sec" (medians), "<a>_over_<b>" (the ratio of the median
// times), "samples" (rounds per side). A side that throws ends the benchmark
// with its error.
inline void interleaved(benchmark::State& state, int rounds, const Side& a, const Side& b) {
  std::vector<double> seconds_a, seconds_b;
  const auto timed = [](const Side& side) {
    const auto start = std::chrono::steady_clock::now();
    side.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    for (auto _ : state) {
      for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
          seconds_a.push_back(timed(a));
          seconds_b.push_back(timed(b));
        } else {
          seconds_b.push_back(timed(b));
          seconds_a.push_back(timed(a));
        }
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double median_a = median(seconds_a), median_b = median(seconds_b);
  state.counters[a.name + "_sec"] = median_a;
  state.counters[b.name + "_sec"] = median_b;
  state.counters[a.name + "_per_sec"] = a.items / median_a;
  state.counters[b.name + "_per_sec"] = b.items / median_b;
  state.counters[a.name + "_over_" + b.name] = median_a / median_b;
  state.counters["samples"] = static_cast<double>(seconds_a.size());
}

}  // namespace twk::bench
