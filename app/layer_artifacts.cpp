#include "app/layer_artifacts.hpp"

#include "core/hash.hpp"
#include "core/text.hpp"

namespace twk::app::layer_artifacts {

std::string new_layer_uid() { return hash::uuid4_hex(); }

std::string normalize_layer_uid(const Json& value) {
  if (!value.is_string()) return new_layer_uid();
  std::string uid = text::trim(value.get_ref<const std::string&>());
  return uid.empty() ? new_layer_uid() : uid;
}

}  // namespace twk::app::layer_artifacts
