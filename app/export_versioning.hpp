#pragma once
// Stands for the application's export-versioning module: the "v001" names of
// versions.

#include <optional>
#include <string>
#include <string_view>

namespace twk::app::export_versioning {

// "v" and the number with at least three digits: 1 gives "v001", 1234 "v1234".
std::string version_tag(long long n);

// The number `version_tag` spells as `name`; none for every other name
// ("v1", "v0001", "V001", "v001a").
std::optional<long long> parse_version_tag(std::string_view name);

}  // namespace twk::app::export_versioning
