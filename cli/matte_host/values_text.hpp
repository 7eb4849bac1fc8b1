#pragma once
// How request values read as text and paths, the way the parent writes and
// reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::matte_host {

// A path's text with repeated separators and "." parts dropped and no trailing
// separator ("out//a/./b/" reads "out/a/b"); ".." is kept.
std::string path_text(const std::string& text);

// A request value read through its message's table as given: none for null,
// which the host reads as a key left out.
std::optional<Json> unless_null(const Json& value);

}  // namespace twk::matte_host
