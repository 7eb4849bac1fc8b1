#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
      append_u_escape(out, c);
      ++i;
    } else if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
    } else {
      const char32_t cp = text::next_code_point(s, i);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    }
  }
  out += '"';
}

// The shortest text that reads back to the same double, laid out the way the
// application's float repr does: fixed notation for decimal exponents -4..15,
// else d.ddde+XX with at least two exponent digits.
void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int decpt = exponent + 1;  // value = 0.DIGITS x 10^decpt
  if (negative) out += '-';
  if (decpt > -4 && decpt <= 16) {
    const int n = static_cast<int>(digits.size());
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int mag = std::abs(exponent);
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

struct Writer {
  const DumpOptions& options;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(*options.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void open_item(bool first, int depth) {
    if (!first) out += item_sep;
    if (options.indent) newline(depth);
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(out, v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), options.ensure_ascii);
        return;
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::array:
        write_array(v, depth);
        return;
      case Json::value_t::object:
        write_object(v, depth);
        return;
    }
  }

  void write_array(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const Json& item : v) {
      open_item(first, depth + 1);
      first = false;
      write(item, depth + 1);
    }
    if (options.indent) newline(depth);
    out += ']';
  }

  void write_object(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (const auto& [key, item] : v.items()) items.emplace_back(&key, &item);
    if (options.sort_keys) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : items) {
      open_item(first, depth + 1);
      first = false;
      write_string(out, *key, options.ensure_ascii);
      out += key_sep;
      write(*item, depth + 1);
    }
    if (options.indent) newline(depth);
    out += '}';
  }
};

constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t at) const {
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

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", pos_);
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': return parse_string();
      case 'n': if (take_word("null")) return nullptr; break;
      case 't': if (take_word("true")) return true; break;
      case 'f': if (take_word("false")) return false; break;
      case 'N': if (take_word("NaN")) return std::nan(""); break;
      case 'I': if (take_word("Infinity")) return HUGE_VAL; break;
      case '-':
        if (take_word("-Infinity")) return -HUGE_VAL;
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
        break;
    }
    fail("Expecting value", pos_);
  }

  Json parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("Expecting value", start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save = pos_;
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
    if (!is_float) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond double range: the application reads such a float as infinity
      // (or zero), never as an error.
      const bool neg = *first == '-';
      const std::string_view literal(first, static_cast<std::size_t>(last - first));
      const bool tiny = literal.find("e-") != std::string_view::npos ||
                        literal.find("E-") != std::string_view::npos;
      if (tiny) return neg ? -0.0 : 0.0;
      return neg ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
  }

  unsigned parse_hex4(std::size_t at) {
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

  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = parse_hex4(pos_ + 2);
          pos_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const unsigned low = parse_hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate cannot be held in UTF-8 text: it becomes U+FFFD.
          text::append_utf8(out, cp);
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  Json parse_array(int depth) {
    ++pos_;
    Json out = Json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      out.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  Json parse_object(int depth) {
    ++pos_;
    Json out = Json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail("Expecting property name enclosed in double quotes", pos_);
      }
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      out[std::move(key)] = parse_value(depth + 1);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return out;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The type names the application's error texts use.
const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

[[noreturn]] void wrong_kind(std::string_view key, const char* expected, const Json& v) {
  throw TypeError(text::repr(key) + " must be " + expected + ", not " + type_name(v));
}

bool is_scalar(const Json& v) {
  return v.is_number() || v.is_boolean() || v.is_string();
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, ", ", ": ", {}};
  if (options.indent) w.item_sep = ",";
  if (options.separators) {
    w.item_sep = options.separators->first;
    w.key_sep = options.separators->second;
  }
  w.write(value, 0);
  return std::move(w.out);
}

Json parse(std::string_view text) { return Parser(text).document(); }

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool get_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = find(object, key);
  return v ? values::truthy(*v) : fallback;
}

long long get_int(const Json& object, std::string_view key, long long fallback) {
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
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  if (!is_scalar(*v)) wrong_kind(key, "a number", *v);
  return values::to_int(*v);
}

std::optional<double> get_opt_float(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  if (!is_scalar(*v)) wrong_kind(key, "a number", *v);
  return values::to_float(*v);
}

std::optional<std::string> get_opt_str(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_kind(key, "a string", *v);
  return v->get<std::string>();
}

}  // namespace twk::json
