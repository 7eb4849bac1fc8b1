#pragma once
// Private to seg_session: how the record readers take values apart the way
// the application's own reader does, so a hand-edited document reads alike on
// both sides.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace twk::seg_session::detail {

// The text a value prints as: a text unchanged, numbers in decimal, true /
// false / null as True / False / None.
std::string text_form(const Json& value);

// The elements a value yields when walked: an array its items, an object its
// keys, a text its characters. TypeError for anything else.
std::vector<Json> iterate(const Json& value);

// The stored value under `key`, or null when the key is missing.
const Json& value_or_null(const Json& object, std::string_view key);

}  // namespace twk::seg_session::detail
