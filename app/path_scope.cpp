/*
 * Matches the scope as plain text, then requires the path to end there or continue with the
 * separator.
 */
#include "app/path_scope.hpp"

namespace twk::app::path_scope {

bool is_within(std::string_view path, std::string_view scope, std::string_view sep) {
  if (!path.starts_with(scope)) return false;
  std::string_view rest = path.substr(scope.size());
  return rest.empty() || rest.starts_with(sep);
}

}  // namespace twk::app::path_scope
