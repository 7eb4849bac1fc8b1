#pragma once
// Stands for the application's deletion module: what deleting one layer takes,
// as the session hands it over before any file is touched.

#include <string>

namespace twk::app::deletion {

struct LayerFootprint {
  long long object_id = 0;
  std::string artifact_uid;
  bool is_group = false;
  bool operator==(const LayerFootprint&) const = default;
};

template <class L>
LayerFootprint footprint_of(const L& layer) {
  return {layer.object_id, layer.artifact_uid, layer.is_group};
}

}  // namespace twk::app::deletion
