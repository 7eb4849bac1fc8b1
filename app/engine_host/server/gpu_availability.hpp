#pragma once
// Stands for the application's gpu_availability module: the card as an engine
// host's ping reports it. Built into twk_engine_host, the application target
// that may reach the card layer.

#include "core/json.hpp"

namespace twk::app::gpu_availability {

// The card as the card layer sees it: "cuda_available" (a real card, or the
// simulated one while it is on), and with a card "cuda_device" (its name, which
// says when it is simulated), "cuda_simulated", and "vram_total_gb" and
// "vram_free_gb" (two decimals; left out when the card cannot say).
Json cuda_ping_fields();

}  // namespace twk::app::gpu_availability
