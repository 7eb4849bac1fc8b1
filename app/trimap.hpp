#pragma once
// Stands for the application's trimap module: the values of a trimap picture.

namespace twk::app::trimap {

// One 8-bit channel: sure background 0, the unknown band UNKNOWN, sure
// foreground FOREGROUND.
inline constexpr unsigned char BACKGROUND = 0;
inline constexpr unsigned char UNKNOWN = 128;
inline constexpr unsigned char FOREGROUND = 255;

}  // namespace twk::app::trimap
