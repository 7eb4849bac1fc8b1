#pragma once
// Stands for the application's import-recipe module: how an imported clip's
// master frames are made (their colour handling and size).

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::import_recipe {

// The clip metadata key the recipe is stored under.
inline constexpr std::string_view CLIP_JSON_KEY = "import";

struct ImportRecipe {
  // How stills become the 8-bit master: "auto" (linear for float stills),
  // "srgb" or "linear".
  std::string color = "auto";
  // The master's longest side in pixels; none keeps the stills' size.
  std::optional<int> max_size;

  Json to_json() const;
  // Any value (null for none); what is missing or unreadable reads as the default.
  static ImportRecipe from_json(const Json& value);
  bool operator==(const ImportRecipe&) const = default;
};

}  // namespace twk::app::import_recipe
