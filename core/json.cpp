/*
 * Turns Json values into text and text into Json values, and reads typed members out of objects.
 * To write, dumps walks the value recursively and feeds a TextWriter, which appends to a buffer
 * kept per thread and gives up the finished text through take. To read, Scanner cuts strings and
 * numbers out of the text, JsonSink makes values of them, and ObjectBuilder gathers the members of
 * an object and settles repeated keys. The typed readers at the end all go through field, which
 * decides what counts as absent and what is a wrong kind.
 */
#include "core/json.hpp"
#include "core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::json {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes a string's text holds as they are (0) or not (1: escaped, 2: the start
// of a non-ASCII character, escaped as \uXXXX), with and without ensure_ascii.
// Without ensure_ascii, 0xED is looked at too: it leads the three-byte form in
// which a lone surrogate is held (see held_surrogate).
struct EscapeTable {
  unsigned char ascii[256];
  unsigned char utf8[256];
  constexpr EscapeTable() : ascii(), utf8() {
    for (int c = 0; c < 256; ++c) {
      const bool special = c < 0x20 || c == '"' || c == '\\';
      utf8[c] = special ? 1 : (c == 0xED ? 2 : 0);
      ascii[c] = special || c == 0x7F ? 1 : (c >= 0x80 ? 2 : 0);
    }
  }
};
constexpr EscapeTable kEscapes;

// Writes \uXXXX at `out` (6 bytes).
void write_u_escape(char* out, unsigned unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                        kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  std::memcpy(out, text, sizeof text);
}

// A lone surrogate that the reader kept from an escape is held in text in its
// three-byte form (0xED 0xA0-0xBF, one continuation byte), which UTF-8 read
// from a file never holds, so it can be written back as the same escape: the
// application's reader keeps such an escape in its text, and a rewrite must not
// change a stored value.
void append_surrogate(std::string& out, char32_t unit) {
  // The lead byte carries the top four bits, 0xD, and the other two bytes carry six bits each:
  // 0xD83D becomes 0xED 0xA0 0xBD.
  out += static_cast<char>(0xED);
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The surrogate held at `i` in that form, if one is.
std::optional<unsigned> held_surrogate(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The length is tested first, so the later reads stay inside the text. A second byte below 0xA0
  // belongs to an ordinary character from U+D000 to U+D7FF, not to a surrogate.
  if (i + 2 >= s.size() || byte(i) != 0xED || byte(i + 1) < 0xA0 || byte(i + 1) > 0xBF ||
      (byte(i + 2) & 0xC0) != 0x80) {
    return std::nullopt;
  }
  // Puts the bits together again: 0xED 0xA0 0xBD gives 0xD000 | 0x800 | 0x3D = 0xD83D.
  return 0xD000u | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
}

// A thread lets its buffer go after a text larger than this, so that one huge
// document does not hold its memory for the thread's lifetime.
constexpr std::size_t kBufferKept = std::size_t{64} << 20;

// The size of `text` is the room available, not the length of what was written; the writer counts
// that in len_. `in_use` is set while a writer holds the buffer.
struct ThreadBuffer {
  std::string text;
  bool in_use = false;
};
thread_local ThreadBuffer t_buffer;

}  // namespace

// Takes the thread's buffer when it is free; a writer made while another one holds it works in
// own_ instead, so the two cannot overwrite each other. buf_ is chosen by shared_, so shared_ has
// to be declared before it in the class.
TextWriter::TextWriter(const DumpOptions& options)
    : shared_(!t_buffer.in_use),
      buf_(shared_ ? t_buffer.text : own_),
      item_sep_(options.indent ? "," : ", "),
      key_sep_(": "),
      indent_(options.indent.has_value()),
      // A negative indent means new lines without indentation, as with 0.
      indent_width_(static_cast<std::size_t>(std::max(options.indent.value_or(0), 0))),
      ensure_ascii_(options.ensure_ascii) {
  if (options.separators) {
    item_sep_ = options.separators->first;
    key_sep_ = options.separators->second;
  }
  // Set last: a constructor that throws gets no destructor call, so a flag set earlier could stay
  // set for the life of the thread.
  if (shared_) t_buffer.in_use = true;
}

TextWriter::~TextWriter() {
  // A writer that used own_ must leave the flag alone, because it belongs to the writer still
  // holding the thread's buffer.
  if (!shared_) return;
  // Swapping with an empty string gives the memory back, whereas clear() would keep the capacity.
  if (buf_.size() > kBufferKept) std::string().swap(buf_);
  t_buffer.in_use = false;
}

void TextWriter::grow(std::size_t n) {
  // Doubling keeps the total copying linear in the length of the text. With 4096 bytes of room,
  // 4000 written and 10000 more wanted, the new size is 14000, as doubling gives only 8192. The
  // resize can move the storage, so a pointer taken into the buffer before it is no longer valid.
  buf_.resize(std::max({buf_.size() * 2, len_ + n, std::size_t{4096}}));
}

std::string TextWriter::take() {
  // The shared buffer is copied from, so its storage stays for the next writer; a writer's own
  // buffer is cut to length and moved out. len_ is not reset, so take has to be the last call on a
  // writer.
  if (shared_) return std::string(buf_.data(), len_);
  buf_.resize(len_);
  return std::move(buf_);
}

void TextWriter::integer(std::int64_t v) {
  // The longest 64-bit value, signed or unsigned, takes 20 characters, so 24 are enough and
  // to_chars cannot run out of room.
  char* out = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(out, out + 24, v).ptr - out);
}

void TextWriter::uinteger(std::uint64_t v) {
  char* out = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(out, out + 24, v).ptr - out);
}

void TextWriter::string(std::string_view s) {
  // Copies runs of bytes the table marks 0 in one go and stops only at the others. For a"b that is
  // the run a, the escape \" and the run b. The loop ends because escape moves `i` on by at least
  // one byte.
  const unsigned char* table = ensure_ascii_ ? kEscapes.ascii : kEscapes.utf8;
  put('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && table[static_cast<unsigned char>(s[run])] == 0) ++run;
    put(s.data() + i, run - i);
    i = run;
    if (i < s.size()) escape(s, i);
  }
  put('"');
}

// Writes the escape of the character at `i` and moves `i` past it.
void TextWriter::escape(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const char* named = nullptr;
  switch (c) {
    case '"': named = "\\\""; break;
    case '\\': named = "\\\\"; break;
    case '\n': named = "\\n"; break;
    case '\r': named = "\\r"; break;
    case '\t': named = "\\t"; break;
    case '\b': named = "\\b"; break;
    case '\f': named = "\\f"; break;
    default: break;
  }
  if (named != nullptr) {
    put(named, 2);
    ++i;
  } else if (c < 0x80) {
    write_u_escape(room(6), c);
    len_ += 6;
    ++i;
  } else if (const std::optional<unsigned> unit = held_surrogate(s, i)) {
    // Comes before any decoding, so a held surrogate goes back to its escape under either setting:
    // three bytes in, six characters out.
    write_u_escape(room(6), *unit);
    len_ += 6;
    i += 3;
  } else if (!ensure_ascii_) {
    // Without ensure_ascii the table stops at 0xED alone among non-ASCII bytes, so this is an
    // ordinary character with that lead byte, copied unchanged.
    const std::size_t from = i;
    text::next_code_point(s, i);
    put(s.data() + from, i - from);
  } else {
    const char32_t cp = text::next_code_point(s, i);
    // Room is taken for a surrogate pair before it is known whether one is needed; len_ then moves
    // only by what was written.
    char* out = room(12);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      write_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      write_u_escape(out + 6, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      len_ += 12;
    } else {
      write_u_escape(out, static_cast<unsigned>(cp));
      len_ += 6;
    }
  }
}

namespace {

// Writes the repr's fixed notation of shortest digits `digits` (no sign, no
// point) whose first digit stands for 10**exponent, for exponents -4..15, at
// `out`; gives its length (at most 23).
std::size_t write_fixed(char* out, std::string_view digits, int exponent) {
  std::size_t len = 0;
  const std::size_t n = digits.size();
  // Digits "15" with exponent -3 give "0.", two zeros and "15": 0.0015.
  if (exponent < 0) {
    out[len++] = '0';
    out[len++] = '.';
    for (int k = 1; k < -exponent; ++k) out[len++] = '0';
    for (std::size_t k = 0; k < n; ++k) out[len++] = digits[k];
  } else {
    // Places before the point that have no digit are filled with zeros: "1" with exponent 5 gives
    // 100000.0, while "12345" with exponent 2 gives 123.45.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t k = 0; k < whole; ++k) out[len++] = k < n ? digits[k] : '0';
    out[len++] = '.';
    if (whole >= n) out[len++] = '0';
    for (std::size_t k = whole; k < n; ++k) out[len++] = digits[k];
  }
  return len;
}

}  // namespace

// One std::to_chars call gives the shortest digits, laid out fixed or
// scientific, whichever is shorter. That is already the repr's text for a
// fraction in fixed notation and for scientific notation outside exponents
// -4..15; a whole number needs its ".0", and the rest is laid out again.
std::size_t TextWriter::format_float(char* out, double d) {
  // to_chars would write "nan" and "inf", which are not the words used here. The sign of a NaN is
  // dropped.
  if (!std::isfinite(d)) {
    const std::string_view word = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    std::memcpy(out, word.data(), word.size());
    return word.size();
  }
  char* const last = out + kFloatRoom;
  const std::size_t length = static_cast<std::size_t>(std::to_chars(out, last, d).ptr - out);
  const bool negative = out[0] == '-';
  // Found by hand: the texts are too short for a library search to pay.
  std::size_t e = 0;
  bool point = false;
  while (e < length && out[e] != 'e') point |= out[e++] == '.';
  if (e == length) {
    if (point) return length;
    // A whole number gets its ".0" up to 16 digits, not counting the sign: 123456 becomes 123456.0
    // and -0 becomes -0.0.
    if (length - (negative ? 1 : 0) <= 16) {
      std::memcpy(out + length, ".0", 2);
      return length + 2;
    }
    // Past 16 digits the repr is scientific; the fixed text held every exact digit.
    return static_cast<std::size_t>(std::to_chars(out, last, d, std::chars_format::scientific).ptr - out);
  }
  int exponent = 0;
  // from_chars refuses a leading plus sign, so that is skipped, while a minus is left for it to
  // read: "1e+05" gives 5 and "1e-04" gives -4.
  std::from_chars(out + e + (out[e + 1] == '+' ? 2 : 1), out + length, exponent);
  // Outside this range the text stands as it is: 1e-05 and 1e+16 both return here.
  if (exponent < -4 || exponent >= 16) return length;
  // The digits are copied out first because write_fixed writes over the very characters they come
  // from. For "1e+05" this leaves "1", which is laid out as 100000.0.
  char digits[24];
  std::size_t n = 0;
  for (std::size_t k = negative ? 1 : 0; k < e; ++k) {
    if (out[k] != '.') digits[n++] = out[k];
  }
  const std::size_t sign = negative ? 1 : 0;
  // A minus sign already stands at the start of `out`, so the digits are laid out after it and the
  // length counts it.
  return sign + write_fixed(out + sign, std::string_view(digits, n), exponent);
}

namespace {

// Where a byte starts a well-formed UTF-8 character: its length, else 0
// (stray continuation bytes, overlong forms, surrogates, past U+10FFFF, cut off).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // The bounds of the second byte, which the lead byte can narrow. 0xE0 and 0xF0 raise the lower
  // one to shut out overlong forms; 0xED lowers the upper one to shut out surrogates, and 0xF4 to
  // stop at U+10FFFF. Further bytes take the full range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end on a character cut
  // short.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Bytes that end a run of plain string text: the quote, the backslash, control
// characters (1) and the start of a non-ASCII character (2), which is checked.
struct StringStops {
  unsigned char table[256];
  constexpr StringStops() : table() {
    for (int c = 0; c < 256; ++c) {
      table[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : (c >= 0x80 ? 2 : 0);
    }
  }
};
constexpr StringStops kStops;

}  // namespace

void Scanner::fail(const std::string& message, std::size_t at) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  throw ValueError(message + ": line " + std::to_string(line) + " column " +
                   std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
}

// Expects pos_ on an existing character, which it reads without a check. It takes the longest
// prefix that forms a number and leaves pos_ on the first character after it, so judging what
// follows is up to the caller.
Number Scanner::number() {
  const std::size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("Expecting value", start);
  // A leading zero stands alone: from "012" this takes 0 and leaves "12" unread.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  bool is_float = false;
  // The point is taken only with a digit behind it, so "1." gives the integer 1 and leaves pos_ on
  // the point.
  if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
    ++pos_;
    digits();
    is_float = true;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    // An "e" without digits is not part of the number: for "1e+" the position goes back to the "e"
    // and the result is the integer 1.
    const std::size_t save = pos_;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) {
      pos_ = save;
    } else {
      is_float = true;
    }
  }
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  Number n{Number::Float};
  if (!is_float) {
    // Integers try the signed type, then the unsigned one, then double. 9223372036854775808 is one
    // too large for signed and becomes Unsigned; 18446744073709551616 fits neither and is read as
    // a float, as is an integer below the signed minimum.
    if (auto r = std::from_chars(first, last, n.i); r.ec == std::errc() && r.ptr == last) {
      n.kind = Number::Int;
      return n;
    }
    if (auto r = std::from_chars(first, last, n.u); r.ec == std::errc() && r.ptr == last) {
      n.kind = Number::Unsigned;
      return n;
    }
  }
  const auto r = std::from_chars(first, last, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond double range: the application reads such a float as infinity
    // (or zero), never as an error.
    const bool neg = *first == '-';
    const std::string_view literal(first, static_cast<std::size_t>(last - first));
    const bool tiny = literal.find("e-") != std::string_view::npos ||
                      literal.find("E-") != std::string_view::npos;
    n.d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  return n;
}

// `at` is the first of the four digits, so the error offset at - 1 is that of the "u". The length
// check comes first and keeps the loop inside the text.
unsigned Scanner::hex4(std::size_t at) const {
  if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char h = s_[k];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<unsigned>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<unsigned>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<unsigned>(h - 'A' + 10);
    } else {
      fail("Invalid \\uXXXX escape", at - 1);
    }
  }
  return v;
}

// Decodes the escape at the backslash at pos_ into decoded_ and moves past it.
void Scanner::escape(std::size_t start) {
  // `start` is the offset of the opening quote and serves only this message, so an unfinished
  // string is reported where it began.
  if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
  char plain = 0;
  switch (s_[pos_ + 1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      char32_t cp = hex4(pos_ + 2);
      pos_ += 6;
      // hex4 has shown that four digits exist, so pos_ is at most the length of the text and
      // substr cannot throw; at the end it just gives an empty view.
      if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
        const unsigned low = hex4(pos_ + 2);
        // A second escape that is no low surrogate is not consumed: pos_ stays on its backslash,
        // and it is decoded as an escape of its own in the next round.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        append_surrogate(decoded_, cp);
      } else {
        text::append_utf8(decoded_, cp);
      }
      return;
    }
    default:
      fail("Invalid \\escape", pos_);
  }
  decoded_.push_back(plain);
  pos_ += 2;
}

// Expects pos_ on the opening quote and leaves it after the closing one. A string without escapes
// comes back as a view of the source text, with no copy. Otherwise the view is of decoded_ and
// holds only until the next string with an escape, so a caller that keeps the text has to copy it.
std::string_view Scanner::string() {
  const std::size_t start = pos_;
  ++pos_;
  bool escaped = false;
  std::size_t from = pos_;  // start of the plain run not yet copied to decoded_
  while (true) {
    while (pos_ < s_.size()) {
      const unsigned char stop = kStops.table[static_cast<unsigned char>(s_[pos_])];
      if (stop == 0) {
        ++pos_;
      } else if (stop == 2) {
        const std::size_t n = utf8_length(s_, pos_);
        if (n == 0) {
          const auto b = static_cast<unsigned char>(s_[pos_]);
          fail(std::string("Invalid UTF-8 byte 0x") + kHex[b >> 4] + kHex[b & 0xF] + " at", pos_);
        }
        // Steps over the whole character, so its continuation bytes are not taken for stray ones.
        pos_ += n;
      } else {
        break;
      }
    }
    if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      if (!escaped) return s_.substr(from, pos_ - 1 - from);
      decoded_.append(s_.data() + from, pos_ - 1 - from);
      return decoded_;
    }
    if (c != '\\') fail("Invalid control character at", pos_);
    // Only the first escape clears decoded_; later ones in the same string add to it.
    if (!escaped) decoded_.clear();
    escaped = true;
    // The plain run before the backslash has to be copied before the escape adds its character, or
    // the two would change places. For a\nb the steps are "a", the newline, then "b" at the
    // closing quote.
    decoded_.append(s_.data() + from, pos_ - from);
    escape(start);
    from = pos_;
  }
}

namespace {

// Builds twk::Json values; objects are gathered in one builder per depth, used
// again by the next object at that depth.
struct JsonSink {
  using Value = Json;

  Json null() { return nullptr; }
  Json boolean(bool b) { return b; }
  Json integer(std::int64_t i) { return i; }
  Json uinteger(std::uint64_t u) { return u; }
  Json floating(double d) { return d; }
  Json string(std::string_view s) { return Json(std::string(s)); }

  Json array() { return Json::array(); }
  void push(Json& list, Json&& item) { list.get_ref<Json::array_t&>().push_back(std::move(item)); }
  Json finish(Json& list) { return std::move(list); }

  // Copies the key, since a view from Scanner::string can point into decoded_, which a later
  // string with an escape overwrites.
  std::string key(std::string_view s) { return std::string(s); }
  ObjectBuilder& object(int depth) {
    while (builders.size() <= static_cast<std::size_t>(depth)) builders.emplace_back();
    // An outer object is still being gathered while one inside it is read, so they need separate
    // builders, picked by depth.
    return builders[static_cast<std::size_t>(depth)];
  }
  void put(ObjectBuilder& members, std::string&& key, Json&& value) {
    members.put(std::move(key), std::move(value));
  }
  Json finish(ObjectBuilder& members) { return members.take(); }

  std::deque<ObjectBuilder> builders;  // references stay valid as it grows
};

void write_json(TextWriter& w, const Json& v, bool sort_keys) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      w.null();
      return;
    case Json::value_t::boolean:
      w.boolean(*v.get_ptr<const Json::boolean_t*>());
      return;
    case Json::value_t::number_integer:
      w.integer(*v.get_ptr<const Json::number_integer_t*>());
      return;
    case Json::value_t::number_unsigned:
      w.uinteger(*v.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Json::value_t::number_float:
      w.floating(*v.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      w.string(*v.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::array:
      w.open_array();
      for (const Json& item : *v.get_ptr<const Json::array_t*>()) {
        w.item();
        write_json(w, item, sort_keys);
      }
      w.close_array();
      return;
    case Json::value_t::object: {
      const Json::object_t& members = *v.get_ptr<const Json::object_t*>();
      w.open_object();
      if (sort_keys) {
        // Sorts pointers, so no member is copied and the value stays untouched. Strings compare as
        // unsigned bytes, which for UTF-8 is the order of code points.
        std::vector<const Json::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members) sorted.push_back(&member);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : sorted) {
          w.key(member->first);
          write_json(w, member->second, sort_keys);
        }
      } else {
        for (const auto& [key, item] : members) {
          w.key(key);
          write_json(w, item, sort_keys);
        }
      }
      w.close_object();
      return;
    }
  }
}

}  // namespace
}  // namespace detail

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
  }
  return "object";
}

namespace {

// Number also admits booleans and strings, because the converters in values take them; whether a
// string really holds a number is not looked at here.
bool is_kind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::Any: return true;
    case Kind::Number: return v.is_number() || v.is_boolean() || v.is_string();
    case Kind::Text: return v.is_string();
    case Kind::Object: return v.is_object();
  }
  return false;
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Any: return "a value";
    case Kind::Number: return "a number";
    case Kind::Text: return "a string";
    case Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace

void raise_too_deep() {
  throw ValueError("Nesting too deep: more than " + std::to_string(MAX_DEPTH) + " levels");
}

std::string dumps(const Json& value, const DumpOptions& options) {
  // If the walk throws, the writer's destructor still frees the thread's buffer for the next call,
  // and no partial text is returned.
  detail::TextWriter w(options);
  detail::write_json(w, value, options.sort_keys);
  return w.take();
}

Json parse(std::string_view text) {
  detail::JsonSink sink;
  return detail::Reader<detail::JsonSink>(text, sink).document();
}

namespace {
// Below this many members a repeated key is found by searching them.
constexpr std::size_t kIndexFrom = 16;
}  // namespace

// Probes one slot after another from the key's home position. Masking works as a modulo because
// the size is a power of two, so the table must not be empty. The loop ends because put keeps at
// least half the slots free. The stored hash is compared first, which spares most string
// comparisons.
ObjectBuilder::Slot& ObjectBuilder::slot_of(std::string_view key, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.member == 0 || (slot.hash == hash && members_[slot.member - 1].first == key)) {
      return slot;
    }
  }
}

void ObjectBuilder::grow_index() {
  // The first index, made at 16 members, has 64 slots; it lasts up to 32 members, when 2 * 33 = 66
  // slots are wanted and the size becomes 128.
  std::size_t size = 64;
  while (size < 2 * (members_.size() + 1)) size *= 2;
  std::vector<Slot> old(size);
  // After the swap slots_ is the new, empty table and `old` holds the previous one.
  old.swap(slots_);
  const std::size_t mask = size - 1;
  // Looks only for a free slot and compares no keys, since the members already have distinct ones.
  const auto place = [&](Slot slot) {
    std::size_t i = slot.hash & mask;
    while (slots_[i].member != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  };
  // With no earlier index the keys are hashed here; otherwise the hashes stored in the old slots
  // are used again.
  if (old.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      place({i + 1, std::hash<std::string_view>{}(members_[i].first)});
    }
  } else {
    for (const Slot& slot : old) {
      if (slot.member != 0) place(slot);
    }
  }
}

void ObjectBuilder::put(std::string key, Json value) {
  if (members_.size() < kIndexFrom) {
    for (auto& [k, v] : members_) {
      if (k == key) {
        // Only the value changes, so the member keeps the place its key first took.
        v = std::move(value);
        return;
      }
    }
    members_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Has to come before slot_of, which needs a table with free slots and returns a reference that
  // growing would make invalid.
  if (slots_.size() < 2 * (members_.size() + 1)) grow_index();
  const std::size_t hash = std::hash<std::string_view>{}(key);
  Slot& slot = slot_of(key, hash);
  if (slot.member != 0) {
    members_[slot.member - 1].second = std::move(value);
    return;
  }
  // Read before the append, the size is the index of the new member; one is added because 0 marks
  // a free slot.
  slot = {members_.size() + 1, hash};
  members_.emplace_back(std::move(key), std::move(value));
}

Json ObjectBuilder::take() {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(members_.size());
  // Appends straight to the underlying vector. The keys are already distinct, and inserting
  // through the ordered map would search all earlier members each time.
  for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
  members_.clear();
  // The slots number members that are now gone, so they must go too; the empty table also makes
  // grow_index hash the next object's keys afresh.
  slots_.clear();
  return out;
}

const Json* field(const Json& object, std::string_view key, Kind kind,
                  OnWrongKind on_wrong_kind) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // Null is sorted out before the kind is checked, so a null member reads as absent whatever kind
  // was asked for and does not raise. The pointer returned below leads into `object` and is good
  // only while that lives unchanged.
  if (it == object.end() || it->is_null()) return nullptr;
  if (is_kind(*it, kind)) return &*it;
  if (on_wrong_kind == OnWrongKind::Absent) return nullptr;
  throw TypeError(text::repr(key) + " must be " + kind_text(kind) + ", not " +
                  std::string(type_name(*it)));
}

const Json& required(const Json& object, std::string_view key, Kind kind) {
  const Json* value = field(object, key, kind);
  if (value == nullptr) throw KeyError(key);
  return *value;
}

// Asks for no particular kind, so a list or a string does not raise TypeError here but is judged
// by truthy.
bool get_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = find(object, key);
  return v ? values::truthy(*v) : fallback;
}

long long get_int(const Json& object, std::string_view key, long long fallback) {
  // The fallback stands in only for an absent or null member; a list or an object under the key
  // raises instead of being passed over.
  return get_opt_int(object, key).value_or(fallback);
}

double get_float(const Json& object, std::string_view key, double fallback) {
  return get_opt_float(object, key).value_or(fallback);
}

std::string get_str(const Json& object, std::string_view key, std::string_view fallback) {
  std::optional<std::string> v = get_opt_str(object, key);
  return v ? std::move(*v) : std::string(fallback);
}

std::optional<long long> get_opt_int(const Json& object, std::string_view key) {
  const Json* v = field(object, key, Kind::Number);
  if (!v) return std::nullopt;
  return values::to_int(*v);
}

std::optional<double> get_opt_float(const Json& object, std::string_view key) {
  const Json* v = field(object, key, Kind::Number);
  if (!v) return std::nullopt;
  return values::to_float(*v);
}

std::optional<std::string> get_opt_str(const Json& object, std::string_view key) {
  // A number is not turned into text here: it raises TypeError, although the number readers do
  // take strings.
  const Json* v = field(object, key, Kind::Text);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace twk::json
