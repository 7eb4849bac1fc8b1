#include "app/export_versioning.hpp"

#include <charconv>

#include <fmt/format.h>

namespace twk::app::export_versioning {

std::string version_tag(long long n) { return fmt::format("v{:03d}", n); }

std::optional<long long> parse_version_tag(std::string_view name) {
  if (name.size() < 4 || name.front() != 'v') return std::nullopt;
  std::string_view digits = name.substr(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  // Only the exact spelling counts, so "v0001" is not a second name of 1.
  if (version_tag(n) != name) return std::nullopt;
  return n;
}

}  // namespace twk::app::export_versioning
