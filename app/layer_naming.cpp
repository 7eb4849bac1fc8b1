/*
 * Splits, numbers and checks names. unique_layer_name gets its stem from split_name and counts up
 * until a candidate is free, and resolve_explicit_name turns to it only when the chosen name is in
 * use. name_conflict instead compares the channels from export_channel, which different names can
 * share. No state is kept, so a caller must add a returned name to its set before asking for
 * another.
 */
#include "app/layer_naming.hpp"

#include <cstddef>

#include "core/text.hpp"

#include <fmt/format.h>

namespace twk::app::layer_naming {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

NameParts split_name(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && is_digit(name[start - 1])) --start;
  // At most 18 digits are accepted below, which always fit a long long, so std::stoll cannot
  // overflow.
  const std::size_t digits = name.size() - start;
  // Longer digit runs are no series number but part of the name.
  if (digits == 0 || digits > 18 || start == 0) return {std::string(name), std::nullopt};
  const char sep = name[start - 1];
  if (sep != ' ' && sep != '_') return {std::string(name), std::nullopt};
  // The separator is dropped and leading zeros are lost: "x_007" gives "x" and 7.
  return {std::string(name.substr(0, start - 1)), std::stoll(std::string(name.substr(start)))};
}

std::string unique_layer_name(std::string_view base, const std::set<std::string>& taken,
                              const UniqueNameOptions& options) {
  std::string stem = options.exact_base ? std::string(base) : split_name(base).base;
  // Splitting can also empty the stem: " 1" leaves nothing before its blank, so it becomes "Layer
  // 1" by default.
  if (stem.empty()) stem = std::string(options.fallback);
  std::string_view sep = " ";
  if (options.separator) {
    sep = *options.separator;
  } else if (stem.find('_') != std::string::npos && stem.find(' ') == std::string::npos) {
    sep = "_";
  }
  std::set<std::string> folded;
  if (options.ignore_case) {
    for (const std::string& name : taken) folded.insert(text::casefold(name));
  }
  for (long long n = 1;; ++n) {
    std::string candidate = stem;
    candidate += sep;
    candidate += std::to_string(n);
    const bool used = options.ignore_case ? folded.count(text::casefold(candidate)) > 0
                                          : taken.count(candidate) > 0;
    if (!used) return candidate;
  }
}

std::string resolve_explicit_name(std::string_view name, const std::set<std::string>& taken) {
  if (!taken.contains(std::string(name))) return std::string(name);
  return unique_layer_name(name, taken);
}

std::string export_channel(std::string_view name) {
  std::string channel;
  // A run of other characters is only noted, and its "_" is added when the next word character
  // arrives. Leading and trailing runs thus leave none: "  Hero  Left! " gives "hero_left".
  bool gap = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t c = text::next_code_point(name, i);
    if (!text::is_word_char(c)) {
      gap = true;
      continue;
    }
    if (gap && !channel.empty()) channel += '_';
    gap = false;
    text::append_utf8(channel, c);
  }
  return text::casefold(channel);
}

std::optional<std::string> name_conflict(std::string_view name, const std::set<std::string>& taken) {
  const std::string channel = export_channel(name);
  if (channel.empty()) return std::nullopt;
  for (const std::string& other : taken) {
    if (other != name && export_channel(other) == channel) {
      return fmt::format("\"{}\" would export as the same channel as layer \"{}\" ({})", name,
                         other, channel);
    }
  }
  return std::nullopt;
}

}  // namespace twk::app::layer_naming
