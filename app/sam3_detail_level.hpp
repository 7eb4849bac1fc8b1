#pragma once
// Stands for the application's Detail Level module: the named setting a pin or
// rectangle is placed with, which picks one of the segmentation model's
// candidate masks (smallest part, the object, the whole surrounding).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::sam3_detail_level {

inline constexpr std::array<std::string_view, 3> LEVELS = {"part", "object", "whole"};
inline constexpr std::string_view DEFAULT = "object";

bool is_level(std::string_view name);

// A level name for any stored value: a known name unchanged, DEFAULT otherwise.
std::string normalize(const std::optional<std::string>& value);

// The level selected on the toolbar now (DEFAULT until one is set).
std::string current();
void set_current(std::string_view level);

}  // namespace twk::app::sam3_detail_level
