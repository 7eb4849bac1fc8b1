/*
 * Checks the value rules with tables of inputs and exact expected results, most of them walked by
 * one loop per table. Refusals go through expect_error, which compares the exception type and the
 * whole message, so a changed wording fails here. Doubles where the sign of zero matters go
 * through expect_same_double, and NaN results are tested apart because NaN equals nothing. The
 * tests share only these helpers and constants, so they can run in any order.
 */
#include "core/values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace twk::values {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Runs f and demands an exception of type E, or one derived from it, with exactly this message. An
// exception of another type is not caught here and fails the test through the framework.
template <class E, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Same value and, for zeros, the same sign.
void expect_same_double(double actual, double expected, const std::string& what) {
  // Equality alone would accept -0.0 for 0.0, so the second check compares the sign bits. NaN
  // cannot be passed as expected, since it is unequal to itself.
  EXPECT_EQ(actual, expected) << what;
  EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << what;
}

// Covers each branch of str. The mixed list shows that nested texts are quoted while a text on its
// own is not, and the largest unsigned value shows that it does not turn negative.
TEST(Str, RendersValuesAsTheApplicationPrintsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Json value;
    std::string expected;
  } cases[] = {
      {Json("plate"), "plate"},
      {Json(""), ""},
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(1001), "1001"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1001.0), "1001.0"},
      {Json(0.1), "0.1"},
      {Json(-0.0), "-0.0"},
      {Json(1e-05), "1e-05"},
      {Json(1.5e16), "1.5e+16"},
      {Json(nan), "nan"},
      {Json(-nan), "nan"},
      {Json(inf), "inf"},
      {Json(-inf), "-inf"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({1, "a'b", nullptr, true, 2.5, nan}), "[1, \"a'b\", None, True, 2.5, nan]"},
      {Json{{"k", "v"}, {"n", Json::array({Json::object()})}}, "{'k': 'v', 'n': [{}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.value), c.expected) << json::dumps(c.value);
  // A text holding a single quote is wrapped in double quotes. Values other than texts read the
  // same from repr as from str.
  EXPECT_EQ(repr(Json("it's")), "\"it's\"");
  EXPECT_EQ(repr(Json(2)), "2");
}

TEST(Truthy, EmptyAndZeroAreFalse) {
  // 0 and 0u are stored as different Json number types, so each reaches its own case in truthy.
  for (const Json& v : {Json(), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0), Json(""),
                        Json::array(), Json::object()}) {
    EXPECT_FALSE(truthy(v)) << v.dump();
  }
  // What counts is being empty or zero, not the content: a blank text, a list holding 0 and a dict
  // holding null are all true, and so is NaN.
  for (const Json& v : {Json(true), Json(-1), Json(3u), Json(0.1), Json(std::nan("")), Json(" "),
                        Json::array({0}), Json::object({{"a", nullptr}})}) {
    EXPECT_TRUE(truthy(v)) << v.dump();
  }
}

// Expectations are what Python 3.11's int() and float() give for the same texts.
TEST(ToInt, AcceptedTexts) {
  // The last two rows are the ends of the 64-bit range. The negative end passes only because
  // to_int accumulates on the negative side.
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0", 0},
      {"  -12 ", -12},
      {"+7", 7},
      {"\t8\n", 8},
      {"1_000", 1000},
      {"007", 7},
      {"0_0", 0},
      {"\u0661\u0662\u0663", 123},  // Arabic-Indic digits
      {"\u3000 42\u2003", 42},
      {"\u20001_2\u2000", 12},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(to_int(text), expected) << text;
}

// The message quotes the text as given, blanks included, not the trimmed core. In the last row the
// literal is split after \x1c, because a hex escape would otherwise take the following 5 as one
// more of its digits.
TEST(ToInt, RefusedTextsQuoteTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},         {"  ", "'  '"},     {"1__0", "'1__0'"}, {"_1", "'_1'"},
      {"1_", "'1_'"},     {"1.5", "'1.5'"},   {"1e3", "'1e3'"},   {"0x10", "'0x10'"},
      {"- 1", "'- 1'"},   {"+-1", "'+-1'"},   {"12a", "'12a'"},   {"1 2", "'1 2'"},
      {"\u00b2", "'\u00b2'"},  // a digit, but not a decimal one
      {"\x1c" "5\x1f", "'\\x1c5\\x1f'"},  // ASCII separators are not blanks here
  };
  for (const auto& [text, quoted] : cases) {
    expect_error<ValueError>([&] { to_int(text); }, "invalid literal for int() with base 10: " + quoted);
  }
  // One above the maximum: the digits still fit on the negative side while accumulating, and only
  // the last step, making the result positive, refuses them. The text is a well-formed number,
  // hence the different message.
  expect_error<ValueError>([] { to_int("9223372036854775808"); },
                           "integer too large for 64 bits: '9223372036854775808'");
}

TEST(ToInt, Values) {
  EXPECT_EQ(to_int(Json(true)), 1);
  EXPECT_EQ(to_int(Json(false)), 0);
  EXPECT_EQ(to_int(Json(-5)), -5);
  EXPECT_EQ(to_int(Json(2.9)), 2);
  EXPECT_EQ(to_int(Json(-2.9)), -2);
  EXPECT_EQ(to_int(Json(" 3 ")), 3);
  // This value is exact as a double and lies just inside the range, which ends near -9.22e18.
  EXPECT_EQ(to_int(Json(-9.2e18)), -9200000000000000000);
  expect_error<ValueError>([] { to_int(Json(inf)); }, "cannot convert float infinity to integer");
  expect_error<ValueError>([] { to_int(Json(-inf)); }, "cannot convert float infinity to integer");
  expect_error<ValueError>([] { to_int(Json(std::nan(""))); }, "cannot convert float NaN to integer");
  // 1e19 is above 2^63, about 9.22e18, so it must be refused before the cast to an integer.
  expect_error<ValueError>([] { to_int(Json(1e19)); }, "float too large for a 64-bit integer: 1e+19");
  expect_error<ValueError>([] { to_int(Json(18446744073709551615u)); },
                           "integer too large for 64 bits: 18446744073709551615");
  // The part common to the three messages; only the quoted type name differs for null, list and
  // dict.
  const std::string refusal = "int() argument must be a string, a bytes-like object or a real number, not ";
  expect_error<TypeError>([] { to_int(Json()); }, refusal + "'NoneType'");
  expect_error<TypeError>([] { to_int(Json::array()); }, refusal + "'list'");
  expect_error<TypeError>([] { to_int(Json::object()); }, refusal + "'dict'");
}

// Unlike to_int, texts beyond the range are accepted: "1e400" becomes infinity and "1e-400" zero.
// "4.9e-324" lands on the smallest positive double, and the last row checks that the minus sign of
// a zero survives.
TEST(ToFloat, AcceptedTexts) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1.5", 1.5},       {" -2.5e3 ", -2500.0}, {"inf", inf},          {"+infinity", inf},
      {"-Infinity", -inf}, {"1_000.000_1", 1000.0001}, {".5", 0.5},     {"5.", 5.0},
      {"1.e2", 100.0},    {"1E+3", 1000.0},      {"1e1_0", 1e10},       {"1e-400", 0.0},
      {"1e400", inf},     {"4.9e-324", 5e-324},  {"\u0661.\u0665", 1.5}, {"\u2003-0.0\n", -0.0},
  };
  for (const auto& [text, expected] : cases) expect_same_double(to_float(text), expected, text);
  EXPECT_TRUE(std::isnan(to_float("nAn")));
  // The sign of a NaN text is carried by copysign, which only signbit can show.
  EXPECT_TRUE(std::signbit(to_float("-nan")));
}

TEST(ToFloat, RefusedTextsQuoteTheText) {
  // "0x10" and "nan(1)" are forms that strtod itself would read, so they prove that the literal
  // check runs before it. "in_f" fails because its underscore is not between digits.
  for (const std::string text : {"", "  0x10", "1e", "e3", ".", "1_.5", "1._5", "1e_3", "infinit",
                                 "nan(1)", "1,5", "--1", "1.5f", "in_f", "1__0"}) {
    // Plain quotes around the text are enough here, since no row holds a quote or a character that
    // needs escaping.
    expect_error<ValueError>([&] { to_float(text); }, "could not convert string to float: '" + text + "'");
  }
}

TEST(ToFloat, Values) {
  EXPECT_EQ(to_float(Json(true)), 1.0);
  EXPECT_EQ(to_float(Json(-3)), -3.0);
  // 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53.
  EXPECT_EQ(to_float(Json(9007199254740993u)), 9007199254740992.0);
  EXPECT_EQ(to_float(Json(0.25)), 0.25);
  EXPECT_EQ(to_float(Json("2.5")), 2.5);
  const std::string refusal = "float() argument must be a string or a real number, not ";
  expect_error<TypeError>([] { to_float(Json()); }, refusal + "'NoneType'");
  expect_error<TypeError>([] { to_float(Json::array()); }, refusal + "'list'");
  expect_error<TypeError>([] { to_float(Json::object()); }, refusal + "'dict'");
}

// The expected values follow the stored binary value, not the decimal text in the source: 0.15 is
// stored just below the half and gives 0.1, while 0.125 is an exact half and goes to the even
// 0.12. For 1050.4 at -2 the kept digits are "10", and the nonzero digits after the 5 push them to
// "11", so 1100.
TEST(Rounding, HalfEvenOnTheExactBinaryValue) {
  struct Case {
    double value;
    int ndigits;
    double expected;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},  // stored just below 2.675
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-2.5, 0, -2.0},
      {-0.5, 0, -0.0},
      {99.5, 0, 100.0},
      {0.125, 2, 0.12},  // exactly half: to even
      {0.375, 2, 0.38},
      {0.15, 1, 0.1},
      {0.25, 1, 0.2},
      {0.35, 1, 0.3},
      {9.995, 2, 9.99},
      {1.0005, 3, 1.0},
      {4500000000000000.5, 0, 4500000000000000.0},
      {0.1, 20, 0.1},
      {2.5e-320, 322, 2.5e-320},
      {1e-10, 5, 0.0},
      {-1e-10, 5, -0.0},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1050.4, -2, 1100.0},  // the fraction breaks the tie
      {-1050.4, -2, -1100.0},
      {-49.9, -2, -0.0},
      {123.456, -5, 0.0},
      {123456789012345678.0, -3, 1.23456789012346e+17},
      {1.7976931348623157e308, -300, 1.79769313e+308},
      {1.23, 400, 1.23},
      {1.23, -400, 0.0},
      {-1.23, -400, -0.0},
      {inf, 2, inf},
  };
  for (const auto& c : cases) {
    expect_same_double(round_half_even(c.value, c.ndigits), c.expected,
                       std::to_string(c.value) + " at " + std::to_string(c.ndigits));
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 1)));
  // At -308 only the first digit is kept. The 7 after it rounds 1 up to 2, and 2e308 is beyond the
  // largest double.
  expect_error<ValueError>([] { round_half_even(1.7976931348623157e308, -308); },
                           "rounded value too large to represent");
}

TEST(Rounding, ToInt) {
  // The value just below 2.5 must go down because it is no tie, and -0.5 passes through a negative
  // zero that becomes the integer 0.
  const std::vector<std::pair<double, long long>> cases = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {-0.5, 0}, {2.4999999999999996, 2}, {1e18, 1000000000000000000},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(round_to_int(value), expected) << value;
  // round_half_even returns non-finite values unchanged, so the refusal comes from the integer
  // conversion and has the same message as in to_int.
  expect_error<ValueError>([] { round_to_int(inf); }, "cannot convert float infinity to integer");
  expect_error<ValueError>([] { round_to_int(std::nan("")); }, "cannot convert float NaN to integer");
}

TEST(FloorDivision, IntegersRoundTowardNegativeInfinity) {
  struct Case {
    long long a, b, quotient, remainder;
  };
  // In each row quotient * b + remainder equals a, and a nonzero remainder has the sign of b: for
  // 7 and -2, -4 * -2 - 1 = 7. New rows should keep this.
  const std::vector<Case> cases = {
      {7, 2, 3, 1},   {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1},
      {-6, 3, -2, 0}, {0, -5, 0, 0},  {-1, 1000000000, -1, 999999999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_div(c.a, c.b), c.quotient) << c.a << " // " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.remainder) << c.a << " % " << c.b;
  }
  // The hardware division can trap on this pair, so the case checks the early return for a divisor
  // of -1.
  EXPECT_EQ(floor_mod(std::numeric_limits<long long>::min(), -1), 0);
}

TEST(FloorDivision, CeilingIsExactInWholeNumbers) {
  // The rows -7 / 2 and 7 / -2 are both -3.5 and must give -3, toward positive infinity. The last
  // row is 4503599627370496.5 and goes up to ...497.
  const std::vector<std::array<long long, 3>> cases = {
      {10, 4, 3}, {12, 4, 3}, {-7, 2, -3}, {7, -2, -3}, {0, 3, 0},
      // 3 * (2^53 + 1) / 3 is exact here; a double quotient would round it away.
      {3 * 9007199254740993LL, 3, 9007199254740993LL}, {9007199254740993LL, 2, 4503599627370497LL}};
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(ceil_div(a, b), expected) << a << " / " << b;
}

// The zero rows check that the result takes the divisor's sign, whatever the sign of the dividend.
// For -1e-20 the exact answer is just under 1.0 and rounds to the divisor itself.
TEST(FloorDivision, FloatModuloTakesTheDivisorsSign) {
  struct Case {
    double a, b, expected;
  };
  const std::vector<Case> cases = {
      {-0.25, 1.0, 0.75}, {0.25, -1.0, -0.75}, {0.0, -1.0, -0.0}, {-0.0, 1.0, 0.0},
      {5.5, 2.0, 1.5},    {-5.5, 2.0, 0.5},    {5.5, -2.0, -0.5}, {-1e-20, 1.0, 1.0},
      {-2.0, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    expect_same_double(floor_mod(c.a, c.b), c.expected, std::to_string(c.a) + " % " + std::to_string(c.b));
  }
  // An infinite dividend has no remainder, so fmod gives NaN, which must pass through the sign
  // handling unchanged.
  EXPECT_TRUE(std::isnan(floor_mod(inf, 1.0)));
}

TEST(PathParam, OnlyANonEmptyTextWithoutNulNamesAPlace) {
  // path_param returns a reference into the temporary Json, which is valid here because the
  // temporary lives until the comparison ends.
  EXPECT_EQ(path_param(Json("/shots/a b/out"), "output_dir"), "/shots/a b/out");
  // The last row gives the length 6 explicitly, because a plain literal would end at its NUL and
  // leave the valid text "out". The row for "" has its own wording, as its type is right and only
  // its content is refused.
  const std::pair<Json, std::string> refused[] = {
      {Json(123), "output_dir must be a non-empty text, not int"},
      {Json(1.5), "output_dir must be a non-empty text, not float"},
      {Json(true), "output_dir must be a non-empty text, not bool"},
      {Json(nullptr), "output_dir must be a non-empty text, not None"},
      {Json::array(), "output_dir must be a non-empty text, not list"},
      {Json::object(), "output_dir must be a non-empty text, not dict"},
      {Json(""), "output_dir must be a non-empty text, not an empty text"},
      {Json(std::string("out\0/x", 6)), "output_dir must not hold a NUL byte, got 'out\\x00/x'"},
  };
  for (const auto& [value, message] : refused) {
    expect_error<ValueError>([&] { path_param(value, "output_dir"); }, message);
  }
}

}  // namespace
}  // namespace twk::values
