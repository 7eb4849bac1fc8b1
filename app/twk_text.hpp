#pragma once
// Stands for the application's translation module: texts shown to the operator,
// in the active language (here always the source language).

#include <map>
#include <string>
#include <string_view>

namespace twk::app::twk_text {

// `text` in the active language with every "{name}" filled from `values`. The
// translator's `note` never appears in the result.
std::string tr(std::string_view text, const std::map<std::string, std::string>& values = {},
               std::string_view note = {});

// `text` marked as one never to translate (a name, a key, a label of the
// diagnostics), given back as it is.
std::string not_text(std::string_view text);

}  // namespace twk::app::twk_text
