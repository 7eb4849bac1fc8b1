#pragma once
// The MEMatte variants and defaults, which the matting host's engine and the
// matting jobs read. Every variant here is classical (no weights): its name
// says so.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::models::mematte {

// The mask softened in the trimap's unknown band: changed where the frame
// plainly says, then fitted on the frame's colour lines by a small guided
// filter guided by the frame, keeping the mask where colour cannot tell
// (models/band_matte).
inline constexpr std::string_view GUIDED = "classical-guided";
// The guided variant's alpha with information-flow matting refining the
// pixels its filter left mixed, the two answers averaged, and answering alone
// near the edge where the two sides' colours lie apart and the pixel's lies
// between them; the mixes the frame's colours settled stand (models/band_matte).
inline constexpr std::string_view INFOFLOW = "classical-infoflow";
inline constexpr std::array<std::string_view, 2> VARIANTS = {GUIDED, INFOFLOW};
inline constexpr std::string_view DEFAULT_VARIANT = GUIDED;

// The trimap band around the mask's edge: eroded by DEFAULT_ERODE_PX is sure
// foreground, beyond the dilation by DEFAULT_DILATE_PX sure background.
inline constexpr long long DEFAULT_ERODE_PX = 10;
inline constexpr long long DEFAULT_DILATE_PX = 10;
// The smallest short side MEMatte is ever fed.
inline constexpr long long MIN_SHORT_SIDE = 64;

// The variant a load or job names: DEFAULT_VARIANT for none (absent, null or
// empty); ValueError naming it and the variants for one that is not known.
std::string normalize_variant(const std::optional<Json>& value);

}  // namespace twk::models::mematte
