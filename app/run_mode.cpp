/*
 * Turns an optional mode text into one of the known spellings by trimming and lowercasing it
 * before the comparison.
 */
#include "app/run_mode.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::app::run_mode {

std::string normalize_run_mode(const std::optional<std::string_view>& mode) {
  if (!mode) return std::string(CONTINUE);
  const std::string key = text::lower(text::trim(*mode));
  for (const std::string_view known : RUN_MODES) {
    if (key == known) return std::string(known);
  }
  // Quotes the text as it was given, not the trimmed lowercase key.
  throw ValueError("Unknown run mode " + text::repr(*mode) + " (expected \"continue\" or \"regenerate\")");
}

}  // namespace twk::app::run_mode
