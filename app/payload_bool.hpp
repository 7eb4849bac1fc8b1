#pragma once
// Stands for the application's payload_bool module: on/off switches read from
// the environment.

#include <optional>
#include <string_view>

namespace twk::app::payload_bool {

// A switch's value as it is spelled: 1, true, yes or on is on; 0, false, no or
// off is off (blanks trimmed, any letter case); anything else, or none, is
// `default_value`.
bool switch_value(std::optional<std::string_view> value, bool default_value);

// Whether the text says on: 1, true, yes or on (blanks trimmed, any letter
// case); every other text, the empty one too, does not.
bool says_on(std::string_view text);

// The environment variable `name` read as switch_value reads it.
bool env_switch(std::string_view name, bool default_value);

}  // namespace twk::app::payload_bool
