/*
 * Converts a recipe to JSON and back, checking each key on its own, so one bad value falls back to
 * its default while the other is still read.
 */
#include "app/import_recipe.hpp"

#include <limits>

namespace twk::app::import_recipe {

namespace {

bool known_color(const Json& value) {
  return value.is_string() && (value == "auto" || value == "srgb" || value == "linear");
}

// The value is compared as long long before from_json narrows it to int, so 2147483648 is refused
// instead of wrapping.
bool valid_size(const Json& value) {
  return value.is_number_integer() && value.get<long long>() > 0 &&
         value.get<long long>() <= std::numeric_limits<int>::max();
}

}  // namespace

Json ImportRecipe::to_json() const {
  Json out = Json::object();
  out["color"] = color;
  out["max_size"] = max_size ? Json(*max_size) : Json();
  return out;
}

ImportRecipe ImportRecipe::from_json(const Json& value) {
  ImportRecipe recipe;
  if (!value.is_object()) return recipe;
  if (const auto it = value.find("color"); it != value.end() && known_color(*it)) {
    recipe.color = it->get<std::string>();
  }
  if (const auto it = value.find("max_size"); it != value.end() && valid_size(*it)) {
    recipe.max_size = it->get<int>();
  }
  return recipe;
}

}  // namespace twk::app::import_recipe
