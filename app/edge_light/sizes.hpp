#pragma once
// Stands for the sizes module of the application's Edge Light engine package,
// as far as a run request and the letterbox windows need it.

#include <algorithm>
#include <cmath>
#include <string_view>

namespace twk::app::edge_light {

// The run-request key that asks an engine to run at a lower input size so the
// span fits the card.
inline constexpr std::string_view LOWER_TO_FIT_PARAM = "lower_to_fit";

// The model works on inputs whose sides are multiples of INPUT_STEP; a box is
// scaled up until its short side reaches MIN_INPUT_SHORT_SIDE and down until
// its long side is at most MAX_INPUT_LONG_SIDE.
inline constexpr long long INPUT_STEP = 32;
inline constexpr double MIN_INPUT_SHORT_SIDE = 400.0;
inline constexpr double MAX_INPUT_LONG_SIDE = 2048.0;

// The input a box of `width` x `height` pixels is fitted into, and the factor
// the box is scaled by to fill it (before the sides are rounded up to the step).
struct ModelInput {
  long long width = 0;
  long long height = 0;
  double scale = 1.0;
};

inline ModelInput model_input(long long width, long long height) {
  const double w = static_cast<double>(std::max(width, 1LL));
  const double h = static_cast<double>(std::max(height, 1LL));
  double scale = std::max(1.0, MIN_INPUT_SHORT_SIDE / std::min(w, h));
  scale = std::min(scale, MAX_INPUT_LONG_SIDE / std::max(w, h));
  auto stepped = [](double side) {
    const auto whole = static_cast<long long>(std::ceil(side));
    return std::max((whole + INPUT_STEP - 1) / INPUT_STEP * INPUT_STEP, INPUT_STEP);
  };
  return {stepped(w * scale), stepped(h * scale), scale};
}

}  // namespace twk::app::edge_light
