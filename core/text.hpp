#pragma once
// Text helpers over UTF-8. Case mapping and character classes are Unicode-aware
// (ICU), because layer, object and project names are typed by operators in any
// language.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twk::text {

// The quoted form a dynamic language prints for a text: single quotes unless the
// text holds a single quote and no double quote, with \\, \n, \r, \t, \xNN, \uNNNN
// and \UNNNNNNNN escapes for what is not printable.
std::string repr(std::string_view s);

// Strip Unicode whitespace at both ends, or the given ASCII characters.
std::string trim(std::string_view s);
std::string trim(std::string_view s, std::string_view chars);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);

// Reads the code point at `i` and moves `i` past it; an ill-formed sequence reads
// as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends a code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Where the first ill-formed UTF-8 sequence of `s` starts (a byte offset), or none
// when `s` is valid UTF-8 (encoded surrogates and overlong forms are ill-formed).
std::optional<std::size_t> invalid_utf8_at(std::string_view s);

// Decoding; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// \w of a Unicode regular expression: letters, digits (all scripts), underscore.
bool is_word_char(char32_t c);
bool is_space(char32_t c);

bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive

std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Split on `sep` exactly (empty fields kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Split on runs of whitespace (no empty fields).
std::vector<std::string> split_ws(std::string_view s);

// Sort key in which digit runs compare as numbers and the rest case-folded:
// "frame2" < "frame10".
class NaturalKey {
 public:
  struct Part {
    bool is_number;
    std::string text;  // digits without leading zeros, or the folded text
    bool operator==(const Part&) const = default;
  };
  explicit NaturalKey(std::vector<Part> parts) : parts_(std::move(parts)) {}
  std::strong_ordering operator<=>(const NaturalKey& other) const;
  bool operator==(const NaturalKey& other) const = default;

 private:
  std::vector<Part> parts_;
};
NaturalKey natural_sort_key(std::string_view s);
bool natural_less(std::string_view a, std::string_view b);

}  // namespace twk::text
