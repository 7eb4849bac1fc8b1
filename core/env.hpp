#pragma once
// Settings read from the process environment, read alike everywhere. A setting
// that is set but does not read as its kind meets the reaction its caller
// chose: the default with a warning, or a refusal.

#include <optional>
#include <string>
#include <string_view>

namespace twk::env {

// What a set value that does not read as the wanted kind does.
struct OnBad {
  // True: ValueError "Invalid NAME='text': why". False: the warning
  // "Invalid NAME='text'; using DEFAULT" on `logger`, then the default.
  bool refuse = false;
  std::string_view logger = "core.env";
};

// The variable's text; none when it is unset.
std::optional<std::string> get(std::string_view name);
// The variable's text, or `fallback` when it is unset.
std::string text(std::string_view name, std::string_view fallback);

// A switch: false for "0", "false", "off" and "no" (any case, blanks around),
// true for any other text, the empty one too; `fallback` when unset.
bool switch_on(std::string_view name, bool fallback);

// A whole number (core/values' to_int: blanks around, "1_000"); `fallback` when
// unset. The warning shows the default as a whole number.
long long integer(std::string_view name, long long fallback, const OnBad& on_bad = {});

// A number (core/values' to_float: "inf", "nan" too); `fallback` when unset. The
// warning shows the default with three decimals.
double number(std::string_view name, double fallback, const OnBad& on_bad = {});

}  // namespace twk::env
