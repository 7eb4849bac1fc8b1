#pragma once
// The floor an engine's own test holds for a figure of its answer. A
// benchmark that measures the engine refuses (SkipWithError) an answer past
// it, so an engine made faster by being made worse shows in the run itself
// rather than as a better speed.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string_view>

namespace twk::bench {

// A figure that must reach `least` (an IoU, a PSNR).
inline void refuse_below(benchmark::State& state, std::string_view figure, double value, double least) {
  if (value >= least) return;
  state.SkipWithError(fmt::format("{} {:.3f} is below its test's floor {}", figure, value, least).c_str());
}

// A figure that must stay under `most` (a SAD ratio).
inline void refuse_above(benchmark::State& state, std::string_view figure, double value, double most) {
  if (value < most) return;
  state.SkipWithError(fmt::format("{} {:.3f} is not under its test's bound {}", figure, value, most).c_str());
}

}  // namespace twk::bench
