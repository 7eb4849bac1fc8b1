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

// A request member as given, or none when it is missing or null.
std::optional<Json> given(const Json& params, std::string_view key);

}  // namespace twk::matte_host
