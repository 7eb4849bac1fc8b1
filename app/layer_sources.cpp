/*
 * Classifies a layer by its source text and reads that text from a stored record.
 */
#include "app/layer_sources.hpp"

#include "core/errors.hpp"

namespace twk::app::layer_sources {

bool is_sam_source(std::string_view source) { return source == DEFAULT_SOURCE; }

bool is_merged_source(std::string_view source) { return source == MERGED_SOURCE; }

bool is_external_source(std::string_view source) { return source == EXTERNAL_SOURCE; }

bool is_soft_source(std::string_view source) {
  return source == EXTERNAL_SOURCE || source == MERGED_SOURCE;
}

bool binds_own_mask_dir(std::string_view source, const std::optional<std::string>& masks_dir_str) {
  // An empty folder text counts as unbound, just like an absent one.
  return is_soft_source(source) && masks_dir_str && !masks_dir_str->empty();
}

std::string source_in(const Json& record) {
  auto it = record.find("source");
  // A null is treated like a missing key; other texts are returned unchecked, even ones that match
  // no known source.
  if (it == record.end() || it->is_null()) return std::string(DEFAULT_SOURCE);
  if (!it->is_string()) throw TypeError("layer source must be a text, not " + json::dumps(*it));
  return it->get<std::string>();
}

}  // namespace twk::app::layer_sources
