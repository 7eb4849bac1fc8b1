#pragma once
// Stands for the application's layer-artifact module: the durable identity a
// layer (and a tracked instance) stamps on every result it owns.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::layer_artifacts {

// A new identity: 32 lower-case hexadecimal digits of a random UUID.
std::string new_layer_uid();

// The identity to keep for a stored or assigned one: a text is kept with its
// surrounding blanks removed; an empty text, null or any other kind of value
// gets a fresh identity.
std::string normalize_layer_uid(const Json& value);

}  // namespace twk::app::layer_artifacts
