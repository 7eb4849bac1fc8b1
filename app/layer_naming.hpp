#pragma once
// Stands for the application's layer-naming module: numbered names for layers,
// folders and project folders ("Group 1", "SCT_0030_2").

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace twk::app::layer_naming {

struct NameParts {
  std::string base;
  std::optional<long long> number;  // none: the name ends in no number
};

// A final whole number after a blank or an underscore: "SCT 0030 1" and
// "SCT_0030_1" give "SCT 0030" / "SCT_0030" and 1; "Hero" gives no number.
NameParts split_name(std::string_view name);

struct UniqueNameOptions {
  std::string_view fallback = "Layer";  // the base of an empty name
  bool exact_base = false;              // false: a trailing number leaves the base first
  // Between base and number; none: "_" for a base joined with underscores, else " ".
  std::optional<std::string_view> separator;
  bool ignore_case = false;  // names that differ only in case count as one
};

// The base, the separator and the lowest whole number from 1 whose name is not taken.
std::string unique_layer_name(std::string_view base, const std::set<std::string>& taken,
                              const UniqueNameOptions& options = {});

// A chosen name: unchanged while free, else numbered into its series.
std::string resolve_explicit_name(std::string_view name, const std::set<std::string>& taken);

// Why a typed name may not be used, or none. Names reach the compositing
// package as channels (word characters kept, other runs joined by "_", case
// folded): a name whose channel another taken name already exports under is
// refused; a name merely in use is not (it gets numbered).
std::optional<std::string> name_conflict(std::string_view name, const std::set<std::string>& taken);

// The export channel a name gives.
std::string export_channel(std::string_view name);

}  // namespace twk::app::layer_naming
