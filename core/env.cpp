/*
 * Looks a variable up anew on each call and hands its text back as a string, a switch or a number.
 * Both numeric readers go through one template, which returns the fallback for an unset variable
 * and answers a failed conversion with an exception or a warning.
 */
#include "core/env.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::env {
namespace {

template <class T, class Convert>
T read(std::string_view name, T fallback, const OnBad& on_bad, std::string_view shown,
       Convert convert) {
  const std::optional<std::string> raw = get(name);
  if (!raw) return fallback;
  try {
    // Only a ValueError counts as unreadable text; any other exception from `convert` goes
    // straight to the caller.
    return convert(std::string_view(*raw));
  } catch (const ValueError& e) {
    if (on_bad.refuse) {
      throw ValueError(fmt::format("Invalid {}={}: {}", name, text::repr(*raw), e.what()));
    }
    // `shown` is the default already formatted by the caller, so 2.5 appears as 2.500.
    log::get(on_bad.logger)->warn("Invalid {}={}; using {}", name, text::repr(*raw), shown);
    return fallback;
  }
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string text(std::string_view name, std::string_view fallback) {
  return get(name).value_or(std::string(fallback));
}

bool switch_on(std::string_view name, bool fallback) {
  const std::optional<std::string> raw = get(name);
  if (!raw) return fallback;
  const std::string word = text::lower(text::trim(*raw));
  return !(word == "0" || word == "false" || word == "off" || word == "no");
}

long long integer(std::string_view name, long long fallback, const OnBad& on_bad) {
  return read(name, fallback, on_bad, std::to_string(fallback),
              [](std::string_view raw) { return values::to_int(raw); });
}

double number(std::string_view name, double fallback, const OnBad& on_bad) {
  return read(name, fallback, on_bad, fmt::format("{:.3f}", fallback),
              [](std::string_view raw) { return values::to_float(raw); });
}

}  // namespace twk::env
