#include "app/names.hpp"

#include <fmt/format.h>

namespace twk::app::names {

std::string name(std::string_view tag, long long number) {
  return fmt::format("{}_{}", tag, number);
}

std::string name(std::string_view tag, long long number, std::string_view tag2, long long number2,
                 const FileOptions& file) {
  return fmt::format("{}_{}_{}_{}_{:06d}.{}", tag, number, tag2, number2, file.frame, file.ext);
}

}  // namespace twk::app::names
