#pragma once
// Stands for the application's trimap-mark carry module, as far as the session
// and the matting jobs need it: how the signature of a region key is told from
// a plain key's, and a carried picture found unreadable taken off.

#include <string_view>

#include "app/trimap_marks.hpp"

namespace twk::app::trimap_mark_carry {

// A key signature that starts with this text belongs to a region key: its
// marks bound an area rather than a whole frame, so a carry holding one is
// spatial and no key frame keeps its picture against a new walk.
inline constexpr std::string_view REGION_PREFIX = "region:";

// Takes the frame's carried picture off `carry` (none: nothing to do), so it no
// longer counts as carried there.
inline void invalidate_picture(trimap_marks::TrimapCarry* carry, long long frame) {
  if (carry != nullptr && carry->on(frame)) carry->dropped.push_back(frame);
}

}  // namespace twk::app::trimap_mark_carry
