#pragma once
// The text a dynamic language prints for a tuple of whole numbers, as a shape
// or a size prints: "(2, 3)", "(5,)" for one, "()" for none. The messages
// and logs that name a picture's or a tensor's shape write it so.

#include <cstddef>
#include <string>

namespace twk::text {

template <class Numbers>
std::string tuple_text(const Numbers& numbers) {
  std::string text = "(";
  std::size_t count = 0;
  for (const auto number : numbers) {
    if (count++ > 0) text += ", ";
    text += std::to_string(number);
  }
  return text + (count == 1 ? ",)" : ")");
}

}  // namespace twk::text
