/*
 * Checks the UTF-8 text helpers and tuple_text against fixed expectations, several of them laid
 * out as tables that one loop runs through. The inputs include malformed bytes and letters and
 * digits of several scripts. The sorting tests at the end rest on the case folding and digit
 * rules, and on a fallback to raw bytes when two keys are equal.
 */
#include "core/text.hpp"
#include "core/tuple_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.hpp"

namespace twk::text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Expectations are what Python 3.11's repr() prints for the same text.
TEST(Repr, MatchesPythonQuotingAndEscapes) {
  const std::vector<Case> cases = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},  // C1 control, no-break space, soft hyphen
      {"caf\u00e9 \U0001F600", "'caf\u00e9 \U0001F600'"},
      {"\u200b\u2028\u3000\ue000\u0378", "'\\u200b\\u2028\\u3000\\ue000\\u0378'"},
      {"\U000e0001\U0010ffff", "'\\U000e0001\\U0010ffff'"},
      {"\xff", "'\ufffd'"},  // an invalid byte reads as the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.input), c.expected) << c.expected;
}

TEST(CaseMapping, FullUnicodeMappings) {
  struct Mapping {
    std::string input, lower, upper, folded;
  };
  // Mappings may change the length: U+00DF becomes SS and the ligature U+FB01 becomes FI.
  // Lowercase sigma depends on its place, U+03C2 at the end of a word and U+03C3 elsewhere, while
  // folding gives U+03C3 for both, so folded texts compare equal whatever the position.
  const std::vector<Mapping> cases = {
      {"Stra\u00dfe", "stra\u00dfe", "STRASSE", "strasse"},
      {"\u0130", "i\u0307", "\u0130", "i\u0307"},  // dotted capital I, root locale
      {"I", "i", "I", "i"},
      {"\u03a3\u0391\u03a3 a", "\u03c3\u03b1\u03c2 a", "\u03a3\u0391\u03a3 A", "\u03c3\u03b1\u03c3 a"},
      {"\ufb01", "\ufb01", "FI", "fi"},
      {"\u01c5", "\u01c6", "\u01c4", "\u01c6"},
      {"Frame_01.exr", "frame_01.exr", "FRAME_01.EXR", "frame_01.exr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper(c.input), c.upper) << c.input;
    EXPECT_EQ(casefold(c.input), c.folded) << c.input;
  }
}

TEST(Utf, InvalidBytesBecomeOneReplacementPerMaximalSubpart) {
  struct Decode {
    std::string bytes;
    std::u32string expected;
  };
  // E2 82 is the valid start of a three-byte sequence, so its two bytes give one U+FFFD; 80 can
  // never follow F0, so F0 80 80 gives three. The first literal is split before its b because a
  // hex escape takes in every hex digit that follows.
  const std::vector<Decode> cases = {
      {"a\xe2\x82\xac" "b\x80", U"a\u20acb\ufffd"},
      {"\xe2\x82", U"\ufffd"},
      {"\xf0\x9f\x98", U"\ufffd"},
      {"\xf0\x80\x80", U"\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xc0\xaf", U"\ufffd\ufffd"},            // overlong
      {"\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_u32(c.bytes), c.expected) << repr(c.bytes);
}

TEST(Utf, FirstIllFormedSequenceIsFound) {
  struct Scan {
    std::string bytes;
    std::optional<std::size_t> at;
  };
  // The offset is where the broken sequence starts, not where it breaks: the letter a, then E2 82,
  // gives 1 although the bytes run out at 3.
  const std::vector<Scan> cases = {
      {"", std::nullopt},
      {"a\xe2\x82\xac\U0001F600\xef\xbf\xbd", std::nullopt},  // U+FFFD itself is valid
      {"ab\x80", 2},
      {"a\xe2\x82", 1},           // cut short at the end
      {"a\xc3\x28", 1},           // no continuation
      {"\xed\xa0\x80", 0},        // encoded surrogate
      {"xy\xc0\xaf", 2},          // overlong
      {"\xf4\x90\x80\x80", 0},    // past U+10FFFF
      {"ok\xff", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_utf8_at(c.bytes), c.at) << repr(c.bytes);
}

TEST(Utf, EncodesAndReplacesImpossibleCodePoints) {
  const std::u32string text = U"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(to_utf8(text), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(to_u32(to_utf8(text)), text);
  // A surrogate and the first value past U+10FFFF are given as integers, as a string literal
  // cannot name them.
  EXPECT_EQ(to_utf8(std::u32string{0xD800, 0x110000}), "\ufffd\ufffd");
}

TEST(CharClasses, WordCharsAcrossScripts) {
  for (char32_t c : std::u32string_view(U"aZ_5\u00e9\u0436\u4e2d\u0663\u00b2\u216b\u00bd\u3007")) {
    EXPECT_TRUE(is_word_char(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : std::u32string_view(U"-! \u20ac\u0301\u00b7\u200b")) {
    EXPECT_FALSE(is_word_char(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(CharClasses, SpaceIncludesSeparatorControlsAndUnicodeBlanks) {
  for (char32_t c : std::u32string_view(U" \t\n\v\f\r\x1c\x1f\u0085\u00a0\u1680\u2003\u2028\u2029\u202f\u3000")) {
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : std::u32string_view(U"a_\u200b\u180e\ufeff")) {
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TupleText, PrintsAsATupleOfWholeNumbers) {
  const std::pair<std::vector<long long>, std::string> cases[] = {
      {{}, "()"}, {{5}, "(5,)"}, {{2, 3}, "(2, 3)"}, {{-1, 0, 1080, 1920}, "(-1, 0, 1080, 1920)"}};
  for (const auto& [numbers, expected] : cases) EXPECT_EQ(tuple_text(numbers), expected);
}

TEST(Trim, StripsUnicodeWhitespaceOrGivenChars) {
  EXPECT_EQ(trim(" \x1c\u00a0 ab \u2003cd\u2003 \n"), "ab \u2003cd");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim(""), "");
  // The characters form a set, not a prefix: xx goes from the front and xyx from the back.
  EXPECT_EQ(trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(trim("xyx", "xy"), "");
  EXPECT_EQ(trim("//a/b//", "/"), "a/b");
  // Bytes between the kept ends come through untouched, valid or not.
  EXPECT_EQ(trim("  a\xff b  "), "a\xff b");
  // Ends with no ASCII byte near them, and broken sequences at the ends.
  EXPECT_EQ(trim("\u3000\u00e9\u2003\u3000\u2003"), "\u00e9");
  // The kept E2 80 are also the first two bytes of U+2003 (E2 80 83), so only a whole, valid
  // sequence may be stripped.
  EXPECT_EQ(trim("\u2003\xe2\x80\u3000"), "\xe2\x80");
  EXPECT_EQ(trim("\u3000\u3000"), "");
}

TEST(StartsWithCi, IgnoresAsciiCaseOnly) {
  EXPECT_TRUE(starts_with_ci("SAM3_video", "sam3"));
  EXPECT_TRUE(starts_with_ci("abc", ""));
  EXPECT_FALSE(starts_with_ci("ab", "abc"));
  EXPECT_FALSE(starts_with_ci("\u00c9t\u00e9", "\u00e9"));
}

TEST(Split, ExactSeparatorKeepsEmptyFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  // Empty text is one empty field here, while split_ws gives no field for blank text.
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a::b:c", "::"), (V{"a", "b:c"}));
  EXPECT_EQ(join(split("a, b, c", ", "), "|"), "a|b|c");
  EXPECT_EQ(join({}, ","), "");
}

TEST(Split, EmptySeparatorIsValueError) {
  try {
    split("abc", "");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "empty separator");
  }
}

TEST(Split, WhitespaceRunsDropEmptyFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_ws(" \t a b\u3000c \x1c"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_ws("   "), V{});
  EXPECT_EQ(split_ws("one"), V{"one"});
}

TEST(NaturalSort, OrdersNumbersByValueAndTextCaseFolded) {
  std::vector<std::string> names = {"frame10", "Frame2",  "frame2b", "frame",   "frame02",
                                    "10",      "9",       "a",       "B",       "frame_1",
                                    "x100y",   "x20y",    "STRASSE", "stra\u00dfe1"};
  // std::sort is not stable, so Frame2 before frame02 has to come from the comparison: both keys
  // are frame then 2, and the byte F sorts before f. frame_1 follows frame10 because its text part
  // frame_ is longer than frame.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return natural_less(a, b); });
  const std::vector<std::string> expected = {"9",       "10",     "a",       "B",      "frame",
                                             "Frame2", "frame02", "frame2b", "frame10", "frame_1",
                                             "STRASSE", "stra\u00dfe1", "x20y", "x100y"};
  EXPECT_EQ(names, expected);
}

TEST(NaturalSort, NumberPartsIgnoreLeadingZerosButTieBreakOnBytes) {
  EXPECT_EQ(natural_sort_key("img007"), natural_sort_key("IMG7"));
  EXPECT_EQ(natural_sort_key("0"), natural_sort_key("000"));
  // Equal keys fall back to the bytes, 0 before 1, and a text is never less than itself, as
  // std::sort requires.
  EXPECT_TRUE(natural_less("01", "1"));
  EXPECT_FALSE(natural_less("1", "01"));
  EXPECT_FALSE(natural_less("1", "1"));
  EXPECT_TRUE(natural_less("99999999999999999999", "100000000000000000000"));  // past 64 bits
}

TEST(NaturalSort, NumberBeforeTextAtTheSamePosition) {
  EXPECT_TRUE(natural_less("1abc", "abc"));
  // The minus sign is text, so -1 does not start with a number and sorts after 999.
  EXPECT_TRUE(natural_less("999", "-1"));
  EXPECT_TRUE(natural_less("a", "a1"));  // a shorter key that is a prefix comes first
}

TEST(NaturalSort, DigitsOfOtherScriptsCountAsNumbers) {
  EXPECT_EQ(natural_sort_key("take\u0661\u0662"), natural_sort_key("take12"));  // Arabic-Indic 12
  // Nine comes before ten by value; by bytes the Arabic-Indic nine would come after the ASCII 1.
  EXPECT_TRUE(natural_less("take\u0669", "take10"));
}

}  // namespace
}  // namespace twk::text
