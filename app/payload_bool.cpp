/*
 * Reads on/off words through switch_value; the other two functions only choose its input and
 * default.
 */
#include "app/payload_bool.hpp"

#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace twk::app::payload_bool {

bool switch_value(std::optional<std::string_view> value, bool default_value) {
  if (!value) return default_value;
  const std::string word = text::lower(text::trim(*value));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return default_value;
}

bool says_on(std::string_view text) { return switch_value(text, false); }

bool env_switch(std::string_view name, bool default_value) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable and an unrecognised word both end at the default.
  if (value == nullptr) return switch_value(std::nullopt, default_value);
  return switch_value(std::string_view(value), default_value);
}

}  // namespace twk::app::payload_bool
