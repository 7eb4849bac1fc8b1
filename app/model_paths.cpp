/*
 * Answers lookups for one model key, "sam3", and raises KeyError for any other; the environment is
 * passed through unchanged.
 */
#include "app/model_paths.hpp"

#include "core/errors.hpp"
#include "core/process.hpp"

namespace twk::app::model_paths {

std::map<std::string, std::string> apply_path_env() { return process::current_environment(); }

ModelSpec spec_for(std::string_view key) {
  if (key == "sam3") return {.rel_path = "sam3", .sentinel = "sam3.1.safetensors"};
  throw KeyError(key);
}

}  // namespace twk::app::model_paths
