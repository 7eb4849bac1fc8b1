#pragma once
// Stands for the application's CorridorKey pipeline module, as far as a job's
// parameters go: the defaults of a CorridorKey run.

#include <string_view>

namespace twk::app::pipeline_corridorkey {

inline constexpr double DESPILL_DEFAULT = 0.5;
// Which of the layer's hints the keyer reads, and how far it trusts them.
inline constexpr std::string_view HINT_DEFAULT = "all";
inline constexpr double HINT_QUALITY_DEFAULT = 0.5;
// The window size that lets the run choose its own.
inline constexpr long long WINDOW_AUTO = 0;

}  // namespace twk::app::pipeline_corridorkey
