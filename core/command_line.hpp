#pragma once
// What every program's command line shares, over CLI11 (header-only, included
// only by the programs): one way to answer --help and to refuse a usage fault,
// checks that name the value and what it must be, and the one line a program
// ends with when it fails. A path option never takes an option-like word as its
// value, so "--inbox --gpus" is a value left out, not a folder named "--gpus".
//
// A usage fault is refused on standard error with the usage and one line
//   <program>: error: argument --frames: must be a whole number of at least 5, not '0'
// and status 2; --help prints the help on standard output and status 0.

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The check of a folder that must already be there, so that a program makes
// nothing outside the folder it is given.
inline CLI::Validator existing_folder() {
  return CLI::Validator(
      [](const std::string& value) {
        std::error_code ec;
        return std::filesystem::is_directory(value, ec) ? std::string()
                                                        : "must be an existing folder, not " + text::repr(value);
      },
      "");
}

// The check of a file or folder a program makes: its parent must be there.
inline CLI::Validator in_existing_folder() {
  return CLI::Validator(
      [](const std::string& value) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(value, ec).lexically_normal();
        if (!path.has_filename()) path = path.parent_path();  // "out/" as "out"
        return !ec && !value.empty() && std::filesystem::is_directory(path.parent_path(), ec)
                   ? std::string()
                   : "must be in an existing folder, not " + text::repr(value);
      },
      "");
}

// The check of a file a program makes new: one already there (a real
// checkpoint, say) is never written over.
inline CLI::Validator not_there() {
  return CLI::Validator(
      [](const std::string& value) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(value, ec))
                   ? "must name no file yet, not the existing " + text::repr(value)
                   : std::string();
      },
      "");
}

// A whole number from `least` to `most` (by default, the most a T holds; any
// that a T holds from its least), checked
// on the word as given, so that neither CLI11's conversion nor a wrapped-round
// unsigned value gets to it.
template <typename T = long long>
CLI::Validator whole_number(long long least, long long most = static_cast<long long>(std::numeric_limits<T>::max())) {
  return CLI::Validator(
      [least, most](const std::string& value) {
        long long number = 0;
        const char* end = value.data() + value.size();
        const auto [stop, fault] = std::from_chars(value.data(), end, number);
        if (fault == std::errc() && stop == end && number >= least && number <= most) return std::string();
        std::string wanted = "must be a whole number";
        if (most != static_cast<long long>(std::numeric_limits<T>::max())) {
          wanted += " from " + std::to_string(least) + " to " + std::to_string(most);
        } else if (least != static_cast<long long>(std::numeric_limits<T>::min())) {
          wanted += " of at least " + std::to_string(least);
        }
        return wanted + ", not " + text::repr(value);
      },
      "");
}

// A finite number above `bound` (`inclusive`: at least `bound`).
inline CLI::Validator number_above(double bound, bool inclusive = false) {
  return CLI::Validator(
      [bound, inclusive](const std::string& value) {
        char* stop = nullptr;
        const double number = value.empty() ? 0.0 : std::strtod(value.c_str(), &stop);
        const bool read = !value.empty() && stop == value.c_str() + value.size() && std::isfinite(number);
        if (read && (inclusive ? number >= bound : number > bound)) return std::string();
        std::ostringstream wanted;
        wanted << "must be a number " << (inclusive ? "of at least " : "above ") << bound << ", not " << text::repr(value);
        return wanted.str();
      },
      "");
}

// One of the words given.
inline CLI::Validator one_of(std::vector<std::string> words) {
  return CLI::Validator(
      [words](const std::string& value) {
        for (const std::string& word : words) {
          if (value == word) return std::string();
        }
        return "must be one of " + CLI::detail::join(words, ", ") + ", not " + text::repr(value);
      },
      "");
}

// The line that says what was wrong with the command line, from CLI11's fault:
// the checks above already name the option, the value and what it must be.
// An unknown word is named first: CLI11 finds a missing or faulty option before
// it, though the word is often the misspelt option.
inline std::string usage_fault(const CLI::App& app, const CLI::ParseError& e) {
  const std::string what = e.what();
  if (!app.remaining().empty()) {
    std::vector<std::string> words;
    for (const std::string& word : app.remaining()) words.push_back(text::repr(word));
    return "unrecognized argument" + std::string(words.size() > 1 ? "s " : " ") + CLI::detail::join(words, " ");
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) return "argument " + what;
  static const std::regex missing_value(R"(^(\S+): \d+ required \S+ missing$)");
  if (std::smatch match; std::regex_match(what, match, missing_value)) {
    return "argument " + match[1].str() + ": needs a value";
  }
  return what;
}

// Where a program's help and usage differ from CLI11's own.
struct Layout {
  // The usage line, without its line break (CLI11's "Usage: ..." when empty).
  std::string usage;
  // Writes the help where the program's output goes (standard output when
  // empty, for a program that has moved its descriptor 1).
  std::function<void(const std::string&)> write_help;
};

// Refuses a usage fault: the usage and "<program>: error: <fault>" on standard
// error; status 2. Also for a fault found after parsing (one option against
// another).
inline int refuse(const CLI::App& app, std::string_view fault, const Layout& layout = {}) {
  const std::string usage =
      layout.usage.empty() ? CLI::Formatter().make_usage(&app, app.get_name()) : layout.usage + "\n";
  std::cerr << usage << app.get_name() << ": error: " << fault << std::endl;
  return 2;
}

// Parses the command line into `app`'s options. The status to end with at once:
// 0 after the help, 2 after a usage fault; none when the program goes on.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, const Layout& layout = {}) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) return refuse(app, usage_fault(app, e), layout);
    if (layout.write_help) {
      layout.write_help(app.help());
    } else {
      std::cout << app.help() << std::flush;
    }
    return 0;
  }
}

// The one line a program ends with when a fault reaches its top: its name and
// the fault, line breaks folded (an image library's text runs over several);
// status 1.
inline int fail(std::string_view program, const std::exception& e) {
  std::string what = e.what();
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
  for (char& c : what) {
    if (c == '\n') c = ' ';
  }
  std::cerr << program << ": " << what << std::endl;
  return 1;
}

}  // namespace twk::command_line
