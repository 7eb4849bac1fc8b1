/*
 * Hands the text to setenv with overwrite off, so even an existing empty value stays.
 */
#include "app/allocator_env.hpp"

#include <cstdlib>
#include <string>

namespace twk::app::allocator_env {

void configure_allocator(std::string_view text) {
  ::setenv(std::string(ALLOC_CONF_ENV).c_str(), std::string(text).c_str(), /*overwrite=*/0);
}

}  // namespace twk::app::allocator_env
