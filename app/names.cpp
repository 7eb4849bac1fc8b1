#include "app/names.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/values.hpp"

namespace twk::app::names {

std::string name(std::string_view tag, long long number) {
  return fmt::format("{}_{}", tag, number);
}

std::string name(std::string_view tag, long long number, std::string_view tag2, long long number2,
                 const FileOptions& file) {
  return fmt::format("{}_{}_{}_{}_{:06d}.{}", tag, number, tag2, number2, file.frame, file.ext);
}

std::optional<long long> parse_trailing(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::size_t start = stem.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(stem[start - 1]))) --start;
  if (start == stem.size() || start == 0 || stem[start - 1] != '_') return std::nullopt;
  return values::to_int(stem.substr(start));
}

std::string seq_name(const std::filesystem::path& folder, long long number, std::string_view ext) {
  std::string tag = folder.lexically_normal().filename().string();
  if (tag.empty()) tag = folder.lexically_normal().parent_path().filename().string();
  if (tag.empty()) tag = "frame";
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return fmt::format("{}_{:06d}.{}", tag, number, ext);
}

}  // namespace twk::app::names
