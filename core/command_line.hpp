#pragma once
// What every program's command line shares, over CLI11 (header-only, included
// only by the programs): a path option never takes an option-like word as its
// value, so "--inbox --gpus" is a value left out, not a folder named "--gpus".

#include <CLI/CLI.hpp>

#include <string>

#include "core/text.hpp"

namespace twk::command_line {

// The check of an option whose value is a file's or folder's path: a value that
// begins with "-" is refused, naming it.
inline CLI::Validator not_an_option() {
  return CLI::Validator(
      [](const std::string& value) {
        return value.starts_with('-') ? "needs a path, not the option-like " + text::repr(value) : std::string();
      },
      "");
}

}  // namespace twk::command_line
