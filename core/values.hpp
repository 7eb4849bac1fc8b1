#pragma once
// The value rules that stored files and request parameters rely on: how a value
// counts as true, how numbers and numeric texts convert, and how rounding and
// division of negatives behave. They follow the application's dynamic-language
// rules exactly, because files written by either side must read the same.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::values {

// The text the application's str() gives for a value: a text as it is, None,
// True/False, whole numbers as digits, floats in their shortest form (1.0, 1e-05,
// nan, inf, -inf), lists and dicts as their repr() ("[1, 'a', None]",
// "{'k': 0.5}"). Used wherever a stored or requested value is taken as text.
std::string str(const Json& value);
// The application's repr(): str() but texts quoted as core/text's repr() quotes them.
std::string repr(const Json& value);

// False for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool truthy(const Json& value);

// Whole number of a value: bools as 0/1, floats truncated toward zero, texts as
// signed decimal with surrounding blanks ("  -12 "; "1_000" too). ValueError for a
// text that is not a whole number or a non-finite float; TypeError for null,
// arrays and objects.
long long to_int(const Json& value);
long long to_int(std::string_view text);
// Texts would otherwise convert equally well to Json and to std::string_view.
inline long long to_int(const std::string& text) { return to_int(std::string_view(text)); }
inline long long to_int(const char* text) { return to_int(std::string_view(text)); }

// Float of a value: numbers, bools, texts with blanks, "inf", "-Infinity", "nan"
// in any case. ValueError for other texts; TypeError for null, arrays and objects.
double to_float(const Json& value);
double to_float(std::string_view text);
inline double to_float(const std::string& text) { return to_float(std::string_view(text)); }
inline double to_float(const char* text) { return to_float(std::string_view(text)); }

// Round half to even at `ndigits` decimal places (negative: tens, hundreds ...),
// correct for values whose decimal text sits exactly on the half.
double round_half_even(double value, int ndigits = 0);
long long round_to_int(double value);

// Division rounding toward negative infinity, and the modulo with the divisor's
// sign. ValueError-free: the caller guarantees a non-zero divisor.
long long floor_div(long long a, long long b);
long long floor_mod(long long a, long long b);
double floor_mod(double a, double b);
// The exact ceiling of a / b in whole numbers, -((-a) // b), with no float step
// to lose precision on large products.
long long ceil_div(long long a, long long b);

// A request's path parameter as text. Only a non-empty text without a NUL byte
// names a place: the text of 5, null or "" would name one in the host's working
// folder, and a NUL would cut the path short where the system reads it.
// ValueError naming the key ("output_dir must be a non-empty text, not int").
const std::string& path_param(const Json& value, std::string_view key);

}  // namespace twk::values
