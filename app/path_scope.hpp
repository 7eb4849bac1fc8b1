#pragma once
// Stands for the application's path-scope module: whether a path lies inside a
// folder, judged on whole parts.

#include <string_view>

namespace twk::app::path_scope {

// True when `path` is `scope` or lies below it, comparing whole parts between
// `sep`: "alpha/Hard/layer_1" is within "alpha/Hard", "alpha/Hardcopy" is not.
// Letter case counts.
bool is_within(std::string_view path, std::string_view scope, std::string_view sep = "/");

}  // namespace twk::app::path_scope
