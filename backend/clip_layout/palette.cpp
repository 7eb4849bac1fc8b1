// Engine palette colours and their Nuke tile colours.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::clip_layout {

namespace {

// The match is exact and case-sensitive, so "spectrum_red" finds nothing.
std::optional<std::string_view> spectrum_hex(std::string_view token) {
  for (const auto& [t, hex] : SPECTRUM_HEX) {
    if (t == token) return hex;
  }
  return std::nullopt;
}

// Returns -1 for a character that is no hex digit, which parse_hex turns into its error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hue is a fraction of a full turn from 0 up to but not including 1, not degrees. Saturation
// and value also run from 0 to 1.
struct Hsv {
  double h;
  double s;
  double v;
};

// The hexcone model, in the operation order of the application's colour library
// so the rounding of the results matches.
Hsv rgb_to_hsv(const detail::Rgb& c) {
  const double maxc = std::max({c.r, c.g, c.b});
  const double minc = std::min({c.r, c.g, c.b});
  // A grey must leave here, since the divisions below would be by a zero range, and for black by a
  // zero maximum too.
  if (minc == maxc) return {0.0, 0.0, maxc};
  const double range = maxc - minc;
  const double s = range / maxc;
  const double rc = (maxc - c.r) / range;
  const double gc = (maxc - c.g) / range;
  const double bc = (maxc - c.b) / range;
  double h = 0.0;
  if (c.r == maxc) {
    h = bc - gc;
  } else if (c.g == maxc) {
    h = 2.0 + rc - bc;
  } else {
    h = 4.0 + gc - rc;
  }
  // The modulo brings a negative hue back into the turn: #FF00FF gives h = 0 - 1 = -1, and -1/6
  // becomes 5/6.
  return {values::floor_mod(h / 6.0, 1.0), s, maxc};
}

detail::Rgb hsv_to_rgb(const Hsv& c) {
  const double scaled = c.h * 6.0;
  const long long sector = static_cast<long long>(scaled);
  const double f = scaled - static_cast<double>(sector);
  const double p = c.v * (1.0 - c.s);
  const double q = c.v * (1.0 - c.s * f);
  const double t = c.v * (1.0 - c.s * (1.0 - f));
  // A hue of exactly 1.0 scales to sector 6, which wraps to 0, the same red as hue 0.
  switch (values::floor_mod(sector, 6LL)) {
    case 0: return {c.v, t, p};
    case 1: return {q, c.v, p};
    case 2: return {p, c.v, t};
    case 3: return {p, q, c.v};
    case 4: return {t, p, c.v};
    default: return {c.v, p, q};
  }
}

// Clamping keeps each channel within two hex digits: 1.7 rounds to 434 or 433 and is cut to 255,
// and a negative fraction becomes 0.
int channel_byte(double fraction) {
  // Halves go to the even neighbour, as the default rounding mode does.
  return static_cast<int>(std::clamp(std::nearbyint(fraction * 255.0), 0.0, 255.0));
}

}  // namespace

namespace detail {

Rgb parse_hex(std::string_view hx) {
  std::string digits = text::trim(hx);
  // Strips any number of leading hash signs, so "5CDDE8" and "##5cdde8" both parse.
  digits.erase(0, digits.find_first_not_of('#'));
  auto pair = [&](std::size_t at) {
    // Both digits of a pair must exist. "#12345" fails at the third pair, where index 5 is past
    // the end.
    const int high = at + 1 < digits.size() ? hex_digit(digits[at]) : -1;
    const int low = at + 1 < digits.size() ? hex_digit(digits[at + 1]) : -1;
    if (high < 0 || low < 0) throw ValueError("invalid colour " + text::repr(hx));
    return (high * 16 + low) / 255.0;
  };
  return {pair(0), pair(2), pair(4)};
}

std::string format_hex(double r, double g, double b) {
  return fmt::format("#{:02X}{:02X}{:02X}", channel_byte(r), channel_byte(g), channel_byte(b));
}

std::string punch_hex_for_nuke(std::string_view hex_color) {
  Hsv c = rgb_to_hsv(parse_hex(hex_color));
  // The floor is applied after the gain and the cap last, so weak colours are lifted and strong
  // ones held back. Value is only ever lowered, which leaves black black.
  c.s = std::min(NUKE_S_CAP, std::max(c.s * NUKE_S_GAIN, NUKE_S_FLOOR));
  c.v = std::min(c.v, NUKE_V_CAP);
  const Rgb out = hsv_to_rgb(c);
  return format_hex(out.r, out.g, out.b);
}

}  // namespace detail

std::optional<std::string> spectrum_token_for(std::optional<std::string_view> engine) {
  const std::optional<std::string> id = detail::engine_id_from_token(engine);
  if (!id) return std::nullopt;
  const EngineRow* row = detail::engine_row(*id);
  // An unregistered engine, a row without a token and a row with an empty token all give the same
  // answer: no token.
  if (row == nullptr || !row->spectrum || row->spectrum->empty()) return std::nullopt;
  return row->spectrum;
}

std::string spectrum_hex_for(std::optional<std::string_view> engine) {
  const std::optional<std::string> token = spectrum_token_for(engine);
  if (!token) return "";
  return std::string(spectrum_hex(*token).value_or(""));
}

std::string nuke_hex_for_token(std::optional<std::string_view> token) {
  const std::optional<std::string_view> hex = spectrum_hex(token.value_or(""));
  if (!hex) return "";
  return detail::punch_hex_for_nuke(*hex);
}

std::string spectrum_hex_for_nuke(std::optional<std::string_view> engine) {
  // The temporary string lives until the full expression ends, so the view handed on stays valid.
  // An engine without a token passes as "" and gets "" back.
  return nuke_hex_for_token(spectrum_token_for(engine).value_or(""));
}

}  // namespace twk::clip_layout
