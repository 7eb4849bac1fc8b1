#pragma once
// Stands for the application's trimap-mark carry module, as far as the session
// needs it: how the signature of a region key is told from a plain key's.

#include <string_view>

namespace twk::app::trimap_mark_carry {

// A key signature that starts with this text belongs to a region key: its
// marks bound an area rather than a whole frame, so a carry holding one is
// spatial and no key frame keeps its picture against a new walk.
inline constexpr std::string_view REGION_PREFIX = "region:";

}  // namespace twk::app::trimap_mark_carry
