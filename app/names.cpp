/*
 * Spells folder, mask and sequence names and reads numbers back out of them. The two readers
 * differ in strictness: parse_tag refuses zero-padded numbers, while parse_trailing accepts them,
 * since frame fields are padded. seq_glob cuts its tag and suffix from a name seq_name made, so
 * the two agree on how a folder is named.
 */
#include "app/names.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/values.hpp"

namespace twk::app::names {

std::string name(std::string_view tag, long long number) {
  return fmt::format("{}_{}", tag, number);
}

std::string name(std::string_view tag, long long number, const FileOptions& file) {
  return fmt::format("{}_{}_{:06d}.{}", tag, number, file.frame, file.ext);
}

std::string name(std::string_view tag, long long number, std::string_view tag2, long long number2,
                 const FileOptions& file) {
  return fmt::format("{}_{}_{}_{}_{:06d}.{}", tag, number, tag2, number2, file.frame, file.ext);
}

namespace {

// The cast matters: std::isdigit is undefined for a negative char, which a non-ASCII byte can be.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The number spelled at the start of `rest`, ending the name or followed by '_'
// or '.'; none for an empty or zero-padded field.
std::optional<long long> tag_number(std::string_view rest) {
  std::size_t end = 0;
  while (end < rest.size() && is_digit(rest[end])) ++end;
  // "0" passes but "03" does not, because name() writes these numbers without padding.
  if (end == 0 || (end > 1 && rest[0] == '0')) return std::nullopt;
  if (end < rest.size() && rest[end] != '_' && rest[end] != '.') return std::nullopt;
  // Any 18-digit number fits a long long, whose largest value has 19 digits.
  if (end > 18) return std::nullopt;
  return values::to_int(rest.substr(0, end));
}

}  // namespace

std::optional<long long> parse_tag(std::string_view name, std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  // A rejected hit moves the search on by one character: in "mylayer_3_layer_4" the first "layer"
  // follows a 'y', so the second one gives 4.
  for (std::size_t at = name.find(tag); at != std::string_view::npos; at = name.find(tag, at + 1)) {
    const bool starts_part = at == 0 || name[at - 1] == '_';
    const std::size_t after = at + tag.size();
    if (!starts_part || after >= name.size() || name[after] != '_') continue;
    if (auto number = tag_number(name.substr(after + 1))) return number;
  }
  return std::nullopt;
}

std::optional<long long> parse_trailing(std::string_view name) {
  const auto dot = name.rfind('.');
  // Only the last extension is cut, so "plate.1001.png" leaves "plate.1001", whose digits follow a
  // dot and give none.
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::size_t start = stem.size();
  while (start > 0 && is_digit(stem[start - 1])) --start;
  if (start == stem.size() || start == 0 || stem[start - 1] != '_') return std::nullopt;
  return values::to_int(stem.substr(start));
}

std::string seq_name(const std::filesystem::path& folder, long long number, std::string_view ext) {
  std::string tag = folder.lexically_normal().filename().string();
  // A path ending in a slash has an empty filename, so the folder's name is taken from its parent
  // path.
  if (tag.empty()) tag = folder.lexically_normal().parent_path().filename().string();
  if (tag.empty()) tag = "frame";
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return fmt::format("{}_{:06d}.{}", tag, number, ext);
}

std::string seq_glob(const std::filesystem::path& folder, std::string_view ext) {
  // seq_name's name with "*" in place of the number, to find the tag it uses.
  const std::string sample = seq_name(folder, 0, ext);
  // The last underscore belongs to the number field, so a tag such as "layer_2" survives whole.
  const std::string tag = sample.substr(0, sample.rfind('_'));
  const std::string suffix = sample.substr(sample.rfind('.'));
  std::string literal;
  for (const char c : tag) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A one-character class matches just that character: "shot[1]" becomes "shot[[]1[]]".
      literal += '[';
      literal += c;
      literal += ']';
    } else {
      literal += c;
    }
  }
  return literal + "_[0-9][0-9][0-9][0-9][0-9][0-9]" + suffix;
}

}  // namespace twk::app::names
