#pragma once
// The rules of JSON text, shared by the two kinds of value that are written and
// read: twk::Json (core/json.cpp) and Python objects (the twk_core module). One
// writer and one reader serve both, so the bytes cannot differ between them.
// Include it only where values are walked or built; everyone else uses json.hpp.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::json::detail {

// The text of one value, built in one buffer. A walker calls the scalar
// writers, and for a container open, then item() before each element or key()
// before each member's value, then close. item() and key() refuse an element
// deeper than the reader accepts (ValueError), before anything is walked below it.
//
// The buffer is the thread's own, kept from one text to the next, so a text is
// written into memory that is already there. A writer made while another one
// writes on the same thread (a key's text within a document) has its own.
class TextWriter {
 public:
  explicit TextWriter(const DumpOptions& options);
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void null() { put("null", 4); }
  void boolean(bool b) { b ? put("true", 4) : put("false", 5); }
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void floating(double d) { len_ += format_float(room(kFloatRoom), d); }
  void string(std::string_view s);

  void open_array() { open('['); }
  void open_object() { open('{'); }
  void item() { next(); }
  void key(std::string_view k) {
    next();
    string(k);
    put(key_sep_.data(), key_sep_.size());
  }
  void close_array() { close(']'); }
  void close_object() { close('}'); }

  // The text so far; valid until the writer is gone or writes again.
  std::string_view text() const { return {buf_.data(), len_}; }
  std::string take();

  // The most a float's text takes.
  static constexpr std::size_t kFloatRoom = 32;
  // Writes the float text at `out` (kFloatRoom bytes) and gives its length:
  // shortest digits that read back to the same double, laid out as the
  // application's float repr (1.0, 1e-05, 1.5e+16; NaN, Infinity).
  static std::size_t format_float(char* out, double d);

 private:
  // Space for n more bytes at the end of the text; len_ grows by what is used.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    len_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void open(char bracket) {
    put(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_ && indent_) newline();
    put(bracket);
    first_ = false;
  }
  void next() {
    if (depth_ > MAX_DEPTH) raise_too_deep();
    if (!first_) put(item_sep_.data(), item_sep_.size());
    first_ = false;
    if (indent_) newline();
  }
  void newline() {
    put('\n');
    const std::size_t n = indent_width_ * static_cast<std::size_t>(depth_);
    std::memset(room(n), ' ', n);
    len_ += n;
  }
  void escape(std::string_view s, std::size_t& i);

  const bool shared_;  // buf_ is the thread's buffer
  std::string own_;
  // The text is its first len_ bytes; the rest is room to write in.
  std::string& buf_;
  std::size_t len_ = 0;
  std::string item_sep_;
  std::string key_sep_;
  bool indent_;
  std::size_t indent_width_;
  bool ensure_ascii_;
  int depth_ = 0;
  bool first_ = true;
};

// A number token as the reader found it.
struct Number {
  enum Kind { Int, Unsigned, Float } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// The reader's view of the text: position, white space, tokens and errors that
// say where (line, column and character offset).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  std::size_t pos() const { return pos_; }
  void advance() { ++pos_; }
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
  // At a '"': the decoded text, a view into the text or into a buffer that the
  // next string() reuses.
  std::string_view string();
  Number number();
  [[noreturn]] void fail(const std::string& message, std::size_t at) const;

 private:
  unsigned hex4(std::size_t at) const;
  void escape(std::size_t start);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string decoded_;
};

// Reads one document into values a Sink builds. A Sink provides Value, the
// scalar makers (null, boolean, integer, uinteger, floating, string), array()
// with push(array, value) and finish(array), key(text) with object(depth),
// put(object, key, value) and finish(object). A duplicate key keeps the last
// value at the place where the key first came; Sinks see every put.
template <class Sink>
class Reader {
 public:
  using Value = typename Sink::Value;

  Reader(std::string_view text, Sink& sink) : s_(text), sink_(sink) {}

  Value document() {
    s_.skip_ws();
    Value v = value(0);
    s_.skip_ws();
    if (!s_.at_end()) s_.fail("Extra data", s_.pos());
    return v;
  }

 private:
  Value value(int depth) {
    if (depth > MAX_DEPTH) s_.fail("Nesting too deep", s_.pos());
    if (s_.at_end()) s_.fail("Expecting value", s_.pos());
    const char c = s_.peek();
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return sink_.string(s_.string());
      case 'n': if (s_.take_word("null")) return sink_.null(); break;
      case 't': if (s_.take_word("true")) return sink_.boolean(true); break;
      case 'f': if (s_.take_word("false")) return sink_.boolean(false); break;
      case 'N':
        if (s_.take_word("NaN")) return sink_.floating(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (s_.take_word("Infinity")) return sink_.floating(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (s_.take_word("-Infinity")) {
          return sink_.floating(-std::numeric_limits<double>::infinity());
        }
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        break;
    }
    s_.fail("Expecting value", s_.pos());
  }

  Value number() {
    const Number n = s_.number();
    switch (n.kind) {
      case Number::Int: return sink_.integer(n.i);
      case Number::Unsigned: return sink_.uinteger(n.u);
      case Number::Float: break;
    }
    return sink_.floating(n.d);
  }

  Value array(int depth) {
    s_.advance();
    auto list = sink_.array();
    s_.skip_ws();
    if (s_.at(']')) {
      s_.advance();
      return sink_.finish(list);
    }
    while (true) {
      s_.skip_ws();
      sink_.push(list, value(depth + 1));
      s_.skip_ws();
      if (s_.at(']')) {
        s_.advance();
        return sink_.finish(list);
      }
      if (!s_.at(',')) s_.fail("Expecting ',' delimiter", s_.pos());
      s_.advance();
    }
  }

  Value object(int depth) {
    s_.advance();
    auto&& members = sink_.object(depth);
    s_.skip_ws();
    if (s_.at('}')) {
      s_.advance();
      return sink_.finish(members);
    }
    while (true) {
      s_.skip_ws();
      if (!s_.at('"')) s_.fail("Expecting property name enclosed in double quotes", s_.pos());
      auto key = sink_.key(s_.string());
      s_.skip_ws();
      if (!s_.at(':')) s_.fail("Expecting ':' delimiter", s_.pos());
      s_.advance();
      s_.skip_ws();
      sink_.put(members, std::move(key), value(depth + 1));
      s_.skip_ws();
      if (s_.at('}')) {
        s_.advance();
        return sink_.finish(members);
      }
      if (!s_.at(',')) s_.fail("Expecting ',' delimiter", s_.pos());
      s_.advance();
    }
  }

  Scanner s_;
  Sink& sink_;
};

}  // namespace twk::json::detail
