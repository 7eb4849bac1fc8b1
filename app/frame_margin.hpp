#pragma once
// Stands for the application's backend.frame_margin module: the margin of
// plate pixels kept around a frame the models see, per side.

namespace twk::app::frame_margin {

struct Margin {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  // True when any side has a margin.
  explicit operator bool() const noexcept { return left || top || right || bottom; }
  bool operator==(const Margin&) const = default;
};

inline constexpr Margin NO_MARGIN{};

}  // namespace twk::app::frame_margin
