/*
 * Works on UTF-8 text: finds and encodes code points, quotes text for display, trims, changes
 * case, splits, and builds keys for natural ordering. Scanning by character goes through
 * next_code_point, which advances the caller's index and turns broken bytes into U+FFFD, so such
 * loops carry on over bad input; invalid_utf8_at reports it instead. Case changes convert the
 * whole string to ICU's UTF-16 form and back. Trimming and splitting cut the original bytes by
 * offset, so broken bytes inside a piece survive, whereas repr and the case functions replace
 * them. No state is kept between calls.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "core/errors.hpp"

namespace twk::text {

// Reads the code point at `i` and moves `i` past it; an ill-formed sequence reads
// as U+FFFD and `i` moves past its maximal subpart, as the standard decoders do.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  UChar32 c = 0;
  // The macro reads the byte at `i` before it checks any bound, so callers must ensure i <
  // s.size().
  U8_NEXT_OR_FFFD(bytes, i, s.size(), c);
  return static_cast<char32_t>(c);
}

// Gives the byte offset where the first ill-formed sequence starts, or nothing if the text is well
// formed: "a\xFF" gives 1. It uses U8_NEXT, whose negative result tells a broken sequence from a
// real U+FFFD in the text.
std::optional<size_t> invalid_utf8_at(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, s.size(), c);
    if (c < 0) return begin;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD and the
  // output stays well formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// A code point with the byte range it came from, so a cut keeps the original bytes.
struct Decoded {
  char32_t value;
  size_t begin;
  size_t end;
};

std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  for (size_t i = 0; i < s.size();) {
    const size_t begin = i;
    const char32_t c = next_code_point(s, i);
    out.push_back({c, begin, i});
  }
  return out;
}

// Only the ends are decoded, so a long line costs what its leading and trailing
// white space costs. Decoding is back in step at every ASCII byte (no sequence,
// whole or broken, takes one in), so the end is found by decoding the text from
// one ASCII byte to the next, backwards.
template <class Pred>
std::string trim_if(std::string_view s, Pred strip) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!strip(next_code_point(s, next))) break;
    begin = next;
  }
  // Text that is stripped whole ends here, so the loop below can count on a kept code point at
  // `begin`, which is what stops it.
  if (begin == s.size()) return {};
  size_t end = s.size();
  while (true) {
    size_t from = end - 1;
    while (from > begin && static_cast<unsigned char>(s[from]) >= 0x80) --from;
    // 0 can mean "nothing kept" because `i` is at least 1 after any decoding. For "é " (C3 A9 20)
    // the first pass strips the space and moves `end` to 2; the second backs up to 0, keeps é and
    // sets kept_to to 2.
    size_t kept_to = 0;
    for (size_t i = from; i < end;) {
      if (!strip(next_code_point(s, i))) kept_to = i;
    }
    if (kept_to != 0) {
      end = kept_to;
      break;
    }
    end = from;
  }
  return std::string(s.substr(begin, end - begin));
}

// Printable in the sense of the application's str.isprintable: everything but
// controls, formats, surrogates, private use, unassigned, and separators other
// than the plain space.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// `width` is a minimum, padded with zeros; the caller picks it by the size of `c`, so the digits
// fill it exactly. The longest form, \U with 8 digits, takes 11 bytes with its terminator.
void append_hex_escape(std::string& out, char prefix, int width, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, width, static_cast<unsigned>(c));
  out += buf;
}

void append_repr_char(std::string& out, char32_t c, char quote) {
  // Only the quote in use is escaped; the other kind falls through and is written as it is.
  if (c == static_cast<char32_t>(quote) || c == U'\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c == U'\r') {
    out += "\\r";
  } else if (c < U' ' || c == 0x7F) {
    append_hex_escape(out, 'x', 2, c);
  } else if (c < 0x7F || is_printable(c)) {
    // ASCII skips the property lookup. U+00A0 is a separator, so it fails is_printable and comes
    // out as \xa0, while é is written as itself.
    append_utf8(out, c);
  } else if (c <= 0xFF) {
    append_hex_escape(out, 'x', 2, c);
  } else if (c <= 0xFFFF) {
    append_hex_escape(out, 'u', 4, c);
  } else {
    append_hex_escape(out, 'U', 8, c);
  }
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_letter(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool has_numeric_value(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The value 0-9 of a decimal digit of any script, or -1.
int decimal_digit(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// Drops leading zeros but leaves one digit for zero itself: "007" becomes "7" and "000" becomes
// "0". `digits` must not be empty, which flush in natural_sort_key ensures.
NaturalKey::Part number_part(std::string digits) {
  const size_t nonzero = digits.find_first_not_of('0');
  digits.erase(0, nonzero == std::string::npos ? digits.size() - 1 : nonzero);
  return {.is_number = true, .text = std::move(digits)};
}

std::strong_ordering compare_parts(const NaturalKey::Part& a, const NaturalKey::Part& b) {
  // Numbers sort before text where the two kinds meet.
  if (a.is_number != b.is_number) {
    return a.is_number ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With no leading zeros the longer number is the larger, so 9 comes before 10 by length alone,
  // and equal lengths compare digit by digit. Nothing is converted to an integer, so long runs
  // cannot overflow.
  if (a.is_number && a.text.size() != b.text.size()) return a.text.size() <=> b.text.size();
  return a.text.compare(b.text) <=> 0;
}

}  // namespace

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one; with both
  // present, the single quotes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) append_repr_char(out, next_code_point(s, i), quote);
  out += quote;
  return out;
}

std::string trim(std::string_view s) { return trim_if(s, is_space); }

// `chars` is a set of code points, not a prefix or suffix, so their order does not matter and an
// empty set strips nothing.
std::string trim(std::string_view s, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return trim_if(s, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

// The root locale keeps the result independent of the machine's language settings, such as Turkish
// rules for "I".
std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

std::string upper(std::string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }

// Full folding can lengthen the text: "ß" becomes "ss".
std::string casefold(std::string_view s) { return from_icu(to_icu(s).foldCase(U_FOLD_CASE_DEFAULT)); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is always room enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_word_char(char32_t c) { return c == U'_' || is_letter(c) || has_numeric_value(c); }

// Whitespace as the application's str.isspace: space separators, plus whatever
// the bidirectional classes count as white space or a block/segment separator.
bool is_space(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Needed besides the direction test: U+00A0 is a space separator, but its direction class is not
  // among those below. Tab and newline are controls and are caught by direction.
  if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(cp)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Ignores case for ASCII letters only; other bytes must match exactly. The length test comes first
// because std::equal reads prefix.size() bytes of `s` unchecked.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [&](char a, char b) { return fold(a) == fold(b); });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // An empty separator would be found at `start` every time and the loop would never advance.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t hit; (hit = s.find(sep, start)) != std::string_view::npos; start = hit + sep.size()) {
    out.emplace_back(s.substr(start, hit - start));
  }
  // The rest is added even when empty, so "a," gives "a" and "", and empty text gives one empty
  // piece.
  out.emplace_back(s.substr(start));
  return out;
}

// Runs of white space count as one break and the ends yield no empty fields, so blank text gives
// an empty list.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  constexpr size_t none = std::string_view::npos;
  size_t field_start = none;
  for (const Decoded& d : decode(s)) {
    if (!is_space(d.value)) {
      if (field_start == none) field_start = d.begin;
    } else if (field_start != none) {
      out.emplace_back(s.substr(field_start, d.begin - field_start));
      field_start = none;
    }
  }
  if (field_start != none) out.emplace_back(s.substr(field_start));
  return out;
}

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const {
  const size_t common = std::min(parts_.size(), other.parts_.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto order = compare_parts(parts_[i], other.parts_[i]); order != 0) return order;
  }
  // When the shared parts are equal, the key with fewer parts comes first: "a" before "a1".
  return parts_.size() <=> other.parts_.size();
}

// Cuts the text into alternating runs of digits and other characters: "File10b" gives "file", 10,
// "b". Decimal digits of any script are stored as ASCII, so they compare by value.
NaturalKey natural_sort_key(std::string_view s) {
  std::vector<NaturalKey::Part> parts;
  std::string run;
  bool run_is_number = false;
  auto flush = [&] {
    // Text that starts with a digit flushes before anything is gathered, as run_is_number starts
    // out false.
    if (run.empty()) return;
    parts.push_back(run_is_number ? number_part(std::move(run))
                                  : NaturalKey::Part{.is_number = false, .text = casefold(run)});
    // number_part may have taken the string by move, so it is cleared to a known empty state
    // before reuse.
    run.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const size_t begin = i;
    const int digit = decimal_digit(next_code_point(s, i));
    if ((digit >= 0) != run_is_number) {
      flush();
      run_is_number = digit >= 0;
    }
    if (digit >= 0) {
      run += static_cast<char>('0' + digit);
    } else {
      run += s.substr(begin, i - begin);
    }
  }
  // The last run has no change of kind after it to flush it.
  flush();
  return NaturalKey(std::move(parts));
}

// Texts with equal keys ("01" and "1") fall back to their bytes, so sorting is
// deterministic whatever order they arrive in.
bool natural_less(std::string_view a, std::string_view b) {
  const std::strong_ordering order = natural_sort_key(a) <=> natural_sort_key(b);
  return order != 0 ? order < 0 : a < b;
}

}  // namespace twk::text
