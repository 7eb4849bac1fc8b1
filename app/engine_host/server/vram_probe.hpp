#pragma once
// Stands for the application's VRAM probe: free and total graphics memory as
// the driver's management library reads them. This machine has no such
// library, so the probe reads the card layer and says so in its source.
// Built into twk_engine_host, the application target that may reach the card
// layer.

#include <optional>

#include "core/json.hpp"

namespace twk::app::vram_probe {

inline constexpr double GIB = 1073741824.0;

// {"source": "runtime", "free_gb", "total_gb"} from the card layer, or
// {"source": "none"} without a card. Only a reading whose source is "nvml"
// comes from the driver's own count.
Json vram_snapshot();

namespace testing {
// Makes vram_snapshot answer `snapshot`; none: the card layer again.
void answer(std::optional<Json> snapshot);
}  // namespace testing

}  // namespace twk::app::vram_probe
