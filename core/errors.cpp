/*
 * Composes error messages and turns errno values into exceptions. ENOENT becomes FileNotFoundError
 * on both routes, so a missing file can be caught by type; other values become an OSError carrying
 * the code.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace twk {

std::string Error::text() const {
  std::string message = what();
  // An empty message gives the kind alone, with no dangling colon.
  if (message.empty()) return kind();
  return std::string(kind()) + ": " + message;
}

// The message shows the key quoted, while key_ keeps it as given.
KeyError::KeyError(std::string_view key) : Error(text::repr(key)), key_(key) {}

void raise_errno(const std::string& what, int err) {
  std::string message = what + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message, std::error_code(err, std::system_category()));
}

namespace {

[[noreturn]] void raise_errno_text(int err, const std::string& subject) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + subject;
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message, std::error_code(err, std::generic_category()));
}

}  // namespace

void raise_os_error(int err, const std::filesystem::path& path) {
  raise_errno_text(err, text::repr(path.string()));
}

void raise_os_error(int err, const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both paths are quoted separately, giving a subject such as 'a' -> 'b'.
  raise_errno_text(err, text::repr(from.string()) + " -> " + text::repr(to.string()));
}

}  // namespace twk
