#pragma once
// JSON text that matches, byte for byte, what the application's standard JSON
// library writes, so files, protocol lines and parameter hashes agree between
// both sides. Values are ordered: key order is insertion order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace twk {

using Json = nlohmann::ordered_json;

namespace json {

struct DumpOptions {
  std::optional<int> indent;  // none: one line
  bool ensure_ascii = true;   // escape non-ASCII as \uXXXX (surrogate pairs past the BMP)
  bool sort_keys = false;
  // Item and key separators; none: ", " and ": " on one line, "," and ": " with an indent.
  std::optional<std::pair<std::string, std::string>> separators;
};

// The deepest nesting the reader accepts: a value inside more than MAX_DEPTH
// arrays and objects is refused. The writer and the conversions from other
// values refuse the same, so whatever is written reads back.
inline constexpr int MAX_DEPTH = 1000;
// ValueError "Nesting too deep: more than 1000 levels".
[[noreturn]] void raise_too_deep();

// ValueError for nesting past MAX_DEPTH (nothing is written then).
// The JSON text of `value`, byte for byte as the standard dynamic-language writer
// gives it with the same options.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Standard JSON plus NaN, Infinity and -Infinity; a duplicate key keeps the last
// value. The text must be valid UTF-8. Errors are ValueError naming the line,
// column and character (byte) offset.
Json parse(std::string_view text);

// Gathers an object's members in time linear in their number: members keep the
// order in which their key first came, and a repeated key keeps the last value.
class ObjectBuilder {
 public:
  void put(std::string key, Json value);
  // The object; the builder is then empty and can be used again.
  Json take();

 private:
  struct Slot {
    std::size_t member = 0;  // its number + 1; 0: free
    std::size_t hash = 0;
  };
  // The slot of `key`: its member's, or the free one where it goes.
  Slot& slot_of(std::string_view key, std::size_t hash);
  void grow_index();

  std::vector<std::pair<std::string, Json>> members_;
  // Once there are many members: an open-addressing table of them by key, its
  // size a power of two kept at least twice the members'.
  std::vector<Slot> slots_;
};

// The type name of a value as the application's messages give it: "NoneType",
// "bool", "int", "float", "str", "list", "dict" ("bytes" for binary).
std::string_view type_name(const Json& value);

// The kinds a field reader asks a member to be, as its refusal names them.
enum class Kind {
  Any,
  Number,  // "a number": a number, a bool or a text, converted by core/values
  Text,    // "a string"
  Object,  // "an object"
};
// What a field reader does with a member of another kind.
enum class OnWrongKind { Raise, Absent };

// The one lenient field reader: the member `key` of `object` when it is of
// `kind`; nullptr when `object` is no object, has no such key or holds null
// there, so that the caller takes its default. A member of another kind raises
// TypeError naming the key and the kind ("'scale' must be a number, not list"),
// or reads as absent with OnWrongKind::Absent (for peers whose every line is
// taken as it comes).
const Json* field(const Json& object, std::string_view key, Kind kind = Kind::Any,
                  OnWrongKind on_wrong_kind = OnWrongKind::Raise);
// The member `key` of `object`, which the caller cannot do without: KeyError
// naming the key when `object` is no object, has no such key or holds null
// there; TypeError as field gives it for a member of another kind.
const Json& required(const Json& object, std::string_view key, Kind kind = Kind::Any);

// Typed readers for free-form maps (request parameters, payloads), over field:
// a key that is absent or null gives the default; a value of the wrong kind
// raises TypeError naming the key. Numbers and texts convert as the stored
// files expect (see core/values.hpp).
inline const Json* find(const Json& object, std::string_view key) { return field(object, key); }
// The member `key` of `object` when it is there, null included, for a reader
// to whom a null given says something else than a key left out; nullptr when
// `object` is no object or has no such key.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
bool get_bool(const Json& object, std::string_view key, bool fallback);
long long get_int(const Json& object, std::string_view key, long long fallback);
double get_float(const Json& object, std::string_view key, double fallback);
std::string get_str(const Json& object, std::string_view key, std::string_view fallback);
std::optional<long long> get_opt_int(const Json& object, std::string_view key);
std::optional<double> get_opt_float(const Json& object, std::string_view key);
std::optional<std::string> get_opt_str(const Json& object, std::string_view key);

template <class T>
T get_or(const Json& object, std::string_view key, const T& fallback) {
  if constexpr (std::is_same_v<T, bool>) {
    return get_bool(object, key, fallback);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(get_int(object, key, fallback));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(get_float(object, key, fallback));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return get_str(object, key, fallback);
  } else {
    const Json* v = find(object, key);
    return v ? v->template get<T>() : fallback;
  }
}

inline std::string get_or(const Json& object, std::string_view key, const char* fallback) {
  return get_str(object, key, fallback);
}

// The value, or null when there is none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace json
}  // namespace twk
