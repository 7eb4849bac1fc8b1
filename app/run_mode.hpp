#pragma once
// Stands for the application's backend.run_mode module: how a matting job treats
// the results a layer already has.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::run_mode {

// Keep what is there and compute only the frames without a current result.
inline constexpr std::string_view CONTINUE = "continue";
// Compute every frame again, replacing what is there.
inline constexpr std::string_view REGENERATE = "regenerate";

inline constexpr std::array<std::string_view, 2> RUN_MODES{CONTINUE, REGENERATE};

// The hint shown when a continued run finds nothing left to compute.
inline constexpr std::string_view REDO_MATTE_HINT =
    "Choose Regenerate to compute the matte again.";

// The mode a job runs in: none gives CONTINUE; a known mode is given back in
// its own spelling whatever its case and surrounding blanks. ValueError naming
// the value for any other.
std::string normalize_run_mode(const std::optional<std::string_view>& mode);

}  // namespace twk::app::run_mode
