#include "core/errors.hpp"

#include <cstring>

#include "core/text.hpp"

namespace twk {

std::string Error::text() const {
  std::string message = what();
  if (message.empty()) return kind();
  return std::string(kind()) + ": " + message;
}

KeyError::KeyError(std::string_view key) : Error(text::repr(key)), key_(key) {}

void raise_errno(const std::string& what, int err) {
  std::string message = what + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  throw OSError(message, std::error_code(err, std::system_category()));
}

}  // namespace twk
