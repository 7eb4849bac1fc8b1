/*
 * Turns Json values and numeric texts into printed text, truth values, 64-bit integers and
 * doubles, and rounds and divides by the same rules. The Json overloads of to_int and to_float
 * switch on the stored type and hand strings to the text overloads, which both start from
 * numeric_core. There foreign digits become ASCII, misplaced underscores are refused and outer
 * blanks go. Doubles become integers through float_to_int, also after rounding, so the range
 * checks sit in one place. The only state kept between calls is the "C" locale handle.
 */
#include "core/values.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::values {
namespace {

// Without a precision, to_chars writes the fewest digits that read back as the same double. The
// longest such text has 24 characters, so 32 suffice, and result.ptr marks the end because no
// terminator is written.
std::string shortest(double value) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// NaN, the infinities and out-of-range values must be refused before the cast, which is undefined
// for them. Truncation comes first, so -2.9 gives -2, and -2^63 itself passes.
long long float_to_int(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  const double whole = std::trunc(value);
  // 2^63 is exact as a double; every double below it in magnitude fits.
  if (whole < -0x1p63 || whole >= 0x1p63) {
    throw ValueError("float too large for a 64-bit integer: " + shortest(value));
  }
  return static_cast<long long>(whole);
}

// Numeric texts read as the application reads them: non-ASCII white space
// counts as a blank and decimal digits of any script as their ASCII digit.
// Other non-ASCII characters become '?', which no number accepts.
std::string to_ascii_number(std::string_view text) {
  std::string out;
  for (char32_t c : text::to_u32(text)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (text::is_space(c)) {
      out += ' ';
    } else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      // Only characters of the decimal digit category get here, so the value is 0 to 9 and the sum
      // stays an ASCII digit: U+0663 becomes '3'.
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    } else {
      // The placeholder keeps the character's position. Dropping it instead would join the digits
      // on either side into one number.
      out += '?';
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops the underscores that group digits; none if one sits anywhere but
// between two digits.
std::optional<std::string> without_digit_underscores(std::string_view s) {
  std::string out;
  char prev = '\0';
  for (char c : s) {
    // An underscore needs a digit before it, and the other branch demands one after it. "1_000"
    // becomes "1000", while in "1__0" the second underscore sees the first as prev and the text is
    // refused.
    if (c == '_') {
      if (!is_digit(prev)) return std::nullopt;
    } else {
      if (prev == '_' && !is_digit(c)) return std::nullopt;
      out += c;
    }
    prev = c;
  }
  // A trailing underscore has no next character to expose it, so it is caught after the loop.
  if (prev == '_') return std::nullopt;
  return out;
}

// Returns a view into s, so s must outlive it. A text of blanks alone gives an empty view.
std::string_view strip_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The numeric core of a text, blanks and digit underscores removed; none when
// the underscores are misplaced.
std::optional<std::string> numeric_core(std::string_view text) {
  // Digits are made ASCII first, so that underscores between digits of another script pass the
  // is_digit test too.
  const std::optional<std::string> cleaned = without_digit_underscores(to_ascii_number(text));
  if (!cleaned) return std::nullopt;
  // The copy is needed because strip_blanks points into cleaned, which dies on return.
  return std::string(strip_blanks(*cleaned));
}

// Returns i unchanged when no digit stands there, which is how callers notice a missing group of
// digits.
size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// digits [. digits] [e [sign] digits], with at least one mantissa digit.
bool is_decimal_literal(std::string_view s) {
  size_t i = skip_digits(s, 0);
  size_t mantissa_digits = i;
  if (i < s.size() && s[i] == '.') {
    const size_t after_point = skip_digits(s, i + 1);
    // Takes off the point itself: for "1.5" the count is 1 + (3 - 0 - 1 - 1) = 2, for a lone "."
    // it is 0 + (1 - 0 - 1) = 0, which is refused below.
    mantissa_digits += after_point - i - 1;
    i = after_point;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent_end = skip_digits(s, i);
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text invalid.
    if (exponent_end == i) return false;
    i = exponent_end;
  }
  return i == s.size();
}

// The equal length turns the prefix test into a whole-word test, so "infinit" does not pass for
// "infinity".
bool equals_ci(std::string_view s, std::string_view word) {
  return s.size() == word.size() && text::starts_with_ci(s, word);
}

// strtod under the "C" locale: a program that sets a locale with a decimal
// comma (Qt does at start-up) must still read "1.5".
double c_locale_strtod(const std::string& s) {
  // Created on the first call and kept for the life of the program, since building a locale for
  // each number would be wasteful.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

std::optional<double> parse_float(std::string_view text) {
  const std::optional<std::string> core = numeric_core(text);
  if (!core) return std::nullopt;
  std::string_view body = *core;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ci(body, "inf") || equals_ci(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ci(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // This check must come before strtod, which would also read hexadecimal such as "0x10" and would
  // silently stop at trailing characters.
  if (!is_decimal_literal(body)) return std::nullopt;
  // Converts the core with its sign still on, so "-0.0" keeps its negative zero. Texts beyond the
  // double range are not refused: "1e400" gives infinity and "1e-400" gives zero.
  return c_locale_strtod(*core);
}

// Tells whether cutting digits after the first keep of them must round up. keep must be at least
// 1, because an exact half looks at the digit before the cut: "125" cut at 2 stays "12", "375"
// becomes "38".
bool round_up_at(const std::string& digits, size_t keep) {
  if (keep >= digits.size() || digits[keep] < '5') return false;
  if (digits[keep] > '5') return true;
  if (digits.find_first_not_of('0', keep + 1) != std::string::npos) return true;
  return (digits[keep - 1] - '0') % 2 == 1;  // exactly half: to even
}

// Adds one to the last digit and carries through nines: "199" becomes "200". For all nines the
// text grows by one digit, "99" to "100".
void increment_decimal(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

std::string str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      // The sign of a NaN is dropped here, so a negative one prints the same.
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      return json::dumps(value);
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& item : value) {
        // Text beyond the opening bracket means an item was already written, so a separator is
        // due.
        if (out.size() > 1) out += ", ";
        // Items go through repr, not str, so nested texts are quoted. The two functions call each
        // other down through nested lists and dicts.
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items()) {
        if (out.size() > 1) out += ", ";
        out += text::repr(key) + ": " + repr(item);
      }
      return out + "}";
    }
    default:
      return json::dumps(value);
  }
}

std::string repr(const Json& value) {
  return value.is_string() ? text::repr(value.get_ref<const std::string&>()) : str(value);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      // NaN compares unequal to zero and so counts as true, while -0.0 counts as false.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

long long to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<long long>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<unsigned long long>();
      // Unsigned values above the signed maximum are refused before the cast, which would
      // otherwise turn them negative.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        throw ValueError("integer too large for 64 bits: " + std::to_string(u));
      }
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float:
      return float_to_int(value.get<double>());
    case Json::value_t::string:
      return to_int(value.get_ref<const std::string&>());
    default:
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      std::string(json::type_name(value)) + "'");
  }
}

long long to_int(std::string_view text) {
  const auto invalid = [&] {
    return ValueError("invalid literal for int() with base 10: " + text::repr(text));
  };
  const std::optional<std::string> core = numeric_core(text);
  if (!core) throw invalid();
  std::string_view digits = *core;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || skip_digits(digits, 0) != digits.size()) throw invalid();
  // Accumulate toward the negative side, which holds one more value than the positive.
  long long result = 0;
  constexpr long long min = std::numeric_limits<long long>::min();
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact limit: with d = 8 the limit is -922337203685477580, so a final 8
    // still fits, and with d = 9 it is -922337203685477579, so the same prefix is refused.
    if (result < (min + d) / 10) throw ValueError("integer too large for 64 bits: " + text::repr(text));
    result = result * 10 - d;
  }
  if (negative) return result;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign must be
  // refused before the negation.
  if (result == min) throw ValueError("integer too large for 64 bits: " + text::repr(text));
  return -result;
}

double to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Whole numbers beyond 2^53 may lose their last digits here, as a double has 53 bits of
      // precision.
      return value.get<double>();
    case Json::value_t::string:
      return to_float(value.get_ref<const std::string&>());
    default:
      throw TypeError("float() argument must be a string or a real number, not '" +
                      std::string(json::type_name(value)) + "'");
  }
}

double to_float(std::string_view text) {
  const std::optional<double> result = parse_float(text);
  if (!result) throw ValueError("could not convert string to float: " + text::repr(text));
  return *result;
}

// Rounds the exact decimal expansion of the double, so a value printed as 2.675
// but stored just below it rounds down, as the application's round() does.
double round_half_even(double value, int ndigits) {
  // Past these bounds the answer is the value itself, or a zero of its sign.
  if (!std::isfinite(value) || ndigits > 323) return value;
  // The largest double is below 1.8e308, so at -309 and lower even half a rounding unit, 5e308 or
  // more, is out of reach.
  if (ndigits < -308) return 0.0 * value;

  // Every double's fraction ends within 1074 decimal places.
  char buf[1400];
  // The absolute value keeps a minus sign out of the digits. At most 309 digits, the point and
  // 1074 decimals are written, 1384 characters, so the buffer holds them.
  const auto printed = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, 1074);
  const std::string_view exact(buf, static_cast<size_t>(printed.ptr - buf));
  const size_t point = exact.find('.');
  std::string digits = std::string(exact.substr(0, point)) + std::string(exact.substr(point + 1));

  // keep counts the digits that survive. For 2.675 at 2 places the digits start 2674999, point is
  // 1 and keep is 3; the next digit is 4, so "267" remains and is read back as 267e-2.
  long long keep = static_cast<long long>(point) + ndigits;
  if (keep < 1) {  // leading zeros put the rounding position inside the digits
    digits.insert(0, static_cast<size_t>(1 - keep), '0');
    keep = 1;
  }
  // The decision has to come before the resize, because it depends on the digits about to be cut.
  const bool up = round_up_at(digits, static_cast<size_t>(keep));
  digits.resize(static_cast<size_t>(keep));
  if (up) increment_decimal(digits);

  // The exponent puts the digits back in place, also when the increment made them longer. The sign
  // comes from signbit, so -0.5 at 0 places gives "-0e0", a negative zero.
  const std::string text = (std::signbit(value) ? "-" : "") + digits + "e" + std::to_string(-ndigits);
  double result = 0.0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), result);
  if (parsed.ec == std::errc::result_out_of_range) throw ValueError("rounded value too large to represent");
  return result;
}

long long round_to_int(double value) { return float_to_int(round_half_even(value, 0)); }

long long floor_div(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and becomes -4.
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Negating before and after turns the floor into a ceiling: for 10 and 4, the floor of -10 / 4 is
// -3, so the result is 3.
long long ceil_div(long long a, long long b) { return -floor_div(-a, b); }

long long floor_mod(long long a, long long b) {
  if (b == -1) return 0;  // LLONG_MIN % -1 traps
  long long r = a % b;
  // The remainder of % has the dividend's sign. Adding b moves it to the divisor's side: -7 % 2 is
  // -1 and becomes 1.
  if (r != 0 && (r < 0) != (b < 0)) r += b;
  return r;
}

double floor_mod(double a, double b) {
  const double r = std::fmod(a, b);
  if (r == 0.0) return std::copysign(0.0, b);  // a zero takes the divisor's sign
  // The sum can round up to the divisor itself: -1e-20 modulo 1.0 gives 1.0.
  return (r < 0) != (b < 0) ? r + b : r;
}

namespace {

// A refused value's kind as the parent names it; null reads None, as it prints.
std::string_view kind_of(const Json& value) {
  // path_param asks for the kind of a string only when it is empty, so this wording holds for that
  // caller alone.
  if (value.is_string()) return "an empty text";
  if (value.is_null()) return "None";
  if (value.is_boolean()) return "bool";
  // Must stand before is_number, which is true for floats too.
  if (value.is_number_float()) return "float";
  if (value.is_number()) return "int";
  if (value.is_array()) return "list";
  return "dict";
}

}  // namespace

// Returns a reference into value, not a copy, so the Json must outlive its use. The type test
// comes first because get_ref throws on a value that is not a string.
const std::string& path_param(const Json& value, std::string_view key) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw ValueError(std::string(key) + " must be a non-empty text, not " + std::string(kind_of(value)));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    throw ValueError(std::string(key) + " must not hold a NUL byte, got " + text::repr(text));
  }
  return text;
}

}  // namespace twk::values
