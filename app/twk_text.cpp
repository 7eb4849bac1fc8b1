/*
 * Fills placeholders by plain text replacement, one name after another in the map's key order.
 */
#include "app/twk_text.hpp"

namespace twk::app::twk_text {

std::string tr(std::string_view text, const std::map<std::string, std::string>& values,
               std::string_view /*note*/) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + name + "}";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop endless.
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

std::string not_text(std::string_view text) { return std::string(text); }

}  // namespace twk::app::twk_text
