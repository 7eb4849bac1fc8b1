/*
 * Normalises path text part by part without looking at the disk, and turns a Json null into an
 * empty optional.
 */
#include "cli/matte_host/values_text.hpp"

#include "core/text.hpp"

namespace twk::matte_host {

std::string path_text(const std::string& text) {
  if (text.empty()) return ".";
  std::vector<std::string> parts;
  for (const std::string& part : text::split(text, "/")) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  const std::string joined = text::join(parts, "/");
  // "//" leaves no parts and reads "/", while "./" reads ".".
  if (text.front() == '/') return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::optional<Json> unless_null(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace twk::matte_host
