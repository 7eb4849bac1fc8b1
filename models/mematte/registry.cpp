/*
 * Turns a requested variant name into one of the known ones, ignoring case and surrounding spaces,
 * or throws.
 */
#include "models/mematte/registry.hpp"

#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::models::mematte {

std::string normalize_variant(const std::optional<Json>& value) {
  if (!value || value->is_null()) return std::string(DEFAULT_VARIANT);
  const std::string name = text::lower(text::trim(values::str(*value)));
  // Checked after the trim, so a name of spaces alone also takes the default.
  if (name.empty()) return std::string(DEFAULT_VARIANT);
  if (std::ranges::find(VARIANTS, name) == VARIANTS.end()) {
    std::vector<std::string> known(VARIANTS.begin(), VARIANTS.end());
    throw ValueError("unknown MEMatte variant " + values::repr(*value) + "; have: " + text::join(known, ", "));
  }
  return name;
}

}  // namespace twk::models::mematte
