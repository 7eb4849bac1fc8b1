#pragma once
// Stands for the application's allocator settings module: the configuration
// text of the card's caching allocator, handed over before the tensor runtime
// first touches the card.

#include <string_view>

namespace twk::app::allocator_env {

inline constexpr std::string_view ALLOC_CONF_ENV = "PYTORCH_CUDA_ALLOC_CONF";

// Sets PYTORCH_CUDA_ALLOC_CONF to `text` unless the environment already holds
// one: an operator's own setting wins.
void configure_allocator(std::string_view text);

}  // namespace twk::app::allocator_env
