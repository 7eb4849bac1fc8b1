#include "core/errors.hpp"

#include "core/text.hpp"

namespace twk {

std::string Error::text() const {
  std::string message = what();
  if (message.empty()) return kind();
  return std::string(kind()) + ": " + message;
}

KeyError::KeyError(std::string_view key) : Error(text::repr(key)), key_(key) {}

}  // namespace twk
