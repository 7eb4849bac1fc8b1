#pragma once
// Named arguments read into an options struct by one table of (name, member)
// rows. A member's type is its option's kind and the struct's own default is
// the option's default, so an option is its member and its row, nothing more.
// The same table reads keyword arguments strictly (from_kwargs) or a host
// request's parameters loosely, as the hosts have always taken them
// (from_request). A numeric row may carry the values a run can use (Range),
// so that a request is refused naming the key before any work.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::options {

// The member an option fills; its type says how the value is read.
template <class T>
using Member = std::variant<Json T::*, std::optional<Json> T::*, bool T::*, long long T::*, double T::*,
                            std::string T::*, std::optional<long long> T::*, std::optional<double> T::*,
                            std::optional<std::string> T::*, std::optional<std::vector<Json>> T::*,
                            std::optional<std::vector<long long>> T::*, std::filesystem::path T::*,
                            std::optional<std::filesystem::path> T::*>;

// What a request must give for an option (from_request only).
enum class Need {
  Nothing,  // the option may be left out
  Key,      // KeyError naming the key when left out or read as left out (null number/text, false optional text/path)
  Value,    // KeyError naming the key when the request leaves it out or gives null
};

// The numbers an option takes: finite ones from `low` to `high`, and with
// `whole` only whole numbers (a fraction is cut toward zero first, as the
// conversion does; integer members are always whole). NaN and the
// infinities are outside every range. With `each` the option is a list
// whose every number must be in range (a list member always is); a value
// that is no list is then left to the option's own reading.
struct Range {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  bool whole = false;
  bool each = false;
};

template <class T>
struct Option {
  std::string_view name;
  Member<T> member;
  Need need = Need::Nothing;
  std::optional<Range> range = std::nullopt;  // from_request only
  bool always_written = false;                // to_request only: see `always`
};

// A row that to_request writes even at its member's default (a null
// included), for a key the host is always sent.
template <class T, class V>
constexpr Option<T> always(std::string_view name, V T::*member) {
  return {.name = name, .member = member, .always_written = true};
}

namespace detail {

// The conversion's refusal with the key in front ("frame_offset: invalid
// literal for int() with base 10: 'abc'"), of the same kind.
template <class F>
auto naming(std::string_view name, F convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const ValueError& e) {
    throw ValueError(std::string(name) + ": " + e.what());
  } catch (const TypeError& e) {
    throw TypeError(std::string(name) + ": " + e.what());
  }
}
inline long long int_of(const Json& value, std::string_view name) {
  return naming(name, [&] { return values::to_int(value); });
}
inline double float_of(const Json& value, std::string_view name) {
  return naming(name, [&] { return values::to_float(value); });
}

// "a whole number from 1 to 1000", "a number of at least 0", "a finite number".
inline std::string range_text(const Range& range) {
  const auto bound = [&](double value) {
    return range.whole ? fmt::format("{:.0f}", value) : fmt::format("{}", value);
  };
  const std::string kind = range.whole ? "a whole number" : "a number";
  const bool low = std::isfinite(range.low), high = std::isfinite(range.high);
  if (low && high) return kind + " from " + bound(range.low) + " to " + bound(range.high);
  if (low) return kind + " of at least " + bound(range.low);
  if (high) return kind + " of at most " + bound(range.high);
  return range.whole ? kind : "a finite number";
}

[[noreturn]] inline void refuse_range(const Json& value, std::string_view name, const Range& range) {
  throw ValueError(std::string(name) + " must be " + range_text(range) + ", got " + values::repr(value));
}

inline bool within(double number, const Range& range) {
  return std::isfinite(number) && number >= range.low && number <= range.high;
}

// A text member takes a text: a number or a list read as its printed form
// would name something nobody asked for.
inline const std::string& text_of(const Json& value, std::string_view name) {
  if (!value.is_string()) {
    throw TypeError(text::repr(name) + " must be a text, not " + std::string(json::type_name(value)));
  }
  return value.get_ref<const std::string&>();
}

inline void refuse_none(std::string_view function, std::string_view name) {
  throw TypeError(std::string(function) + "(): " + text::repr(name) + " may not be None");
}

inline const Json& list_of(const Json& value, std::string_view name) {
  if (!value.is_array()) {
    throw TypeError(text::repr(name) + " must be a list, not " + std::string(json::type_name(value)));
  }
  return value;
}

// Each reader fills `out` from the member `name` of `kwargs`, which is there.
inline void read(const Json& kwargs, std::string_view name, Json& out) {
  const Json* value = json::field(kwargs, name);
  out = value != nullptr ? *value : Json(nullptr);
}
inline void read(const Json& kwargs, std::string_view name, std::optional<Json>& out) { out = kwargs.at(name); }
inline void read(const Json& kwargs, std::string_view name, bool& out) { out = json::get_bool(kwargs, name, false); }
inline void read(const Json& kwargs, std::string_view name, std::optional<long long>& out) {
  out = json::get_opt_int(kwargs, name);
}
inline void read(const Json& kwargs, std::string_view name, std::optional<double>& out) {
  out = json::get_opt_float(kwargs, name);
}
inline void read(const Json& kwargs, std::string_view name, std::optional<std::string>& out) {
  out = json::get_opt_str(kwargs, name);
}
inline void read(const Json& kwargs, std::string_view name, std::optional<std::vector<Json>>& out) {
  const Json* ids = json::field(kwargs, name);
  if (ids == nullptr) {
    out.reset();
    return;
  }
  out = list_of(*ids, name).get<std::vector<Json>>();
}
inline void read(const Json& kwargs, std::string_view name, std::optional<std::vector<long long>>& out) {
  const Json* ids = json::field(kwargs, name);
  if (ids == nullptr) {
    out.reset();
    return;
  }
  out.emplace();
  for (const Json& id : list_of(*ids, name)) out->push_back(values::to_int(id));
}
inline void read(const Json& kwargs, std::string_view name, std::optional<std::filesystem::path>& out) {
  const Json* path = json::field(kwargs, name);
  if (path == nullptr) {
    out.reset();
    return;
  }
  out = values::path_param(*path, name);
}
// The plain kinds take no None: it is refused before they are read.
inline void read(const Json& kwargs, std::string_view name, long long& out) { out = *json::get_opt_int(kwargs, name); }
inline void read(const Json& kwargs, std::string_view name, double& out) { out = *json::get_opt_float(kwargs, name); }
inline void read(const Json& kwargs, std::string_view name, std::string& out) { out = *json::get_opt_str(kwargs, name); }
inline void read(const Json& kwargs, std::string_view name, std::filesystem::path& out) {
  out = values::path_param(kwargs.at(name), name);
}

template <class V>
constexpr bool takes_none = !std::is_same_v<V, long long> && !std::is_same_v<V, double> &&
                            !std::is_same_v<V, std::string> && !std::is_same_v<V, std::filesystem::path>;

// A request's value, which is there, read into `out` the way the hosts take
// their parameters; false when the value leaves `out` as it was (a null for a
// kind that reads null as left out).
inline bool read_request(const Json& value, std::string_view, Json& out) {
  out = value;
  return true;
}
inline bool read_request(const Json& value, std::string_view, std::optional<Json>& out) {
  out = value;
  return true;
}
inline bool read_request(const Json& value, std::string_view, bool& out) {
  out = values::truthy(value);
  return true;
}
inline bool read_request(const Json& value, std::string_view name, long long& out) {
  if (value.is_null()) return false;
  out = int_of(value, name);
  return true;
}
inline bool read_request(const Json& value, std::string_view name, double& out) {
  if (value.is_null()) return false;
  out = float_of(value, name);
  return true;
}
// A text as it is; TypeError naming the key for any other value.
inline bool read_request(const Json& value, std::string_view name, std::string& out) {
  if (value.is_null()) return false;
  out = text_of(value, name);
  return true;
}
inline bool read_request(const Json& value, std::string_view name, std::optional<long long>& out) {
  if (value.is_null()) return false;
  out = int_of(value, name);
  return true;
}
inline bool read_request(const Json& value, std::string_view name, std::optional<double>& out) {
  if (value.is_null()) return false;
  out = float_of(value, name);
  return true;
}
// No text unless the value is true by its truth value.
inline bool read_request(const Json& value, std::string_view name, std::optional<std::string>& out) {
  if (!values::truthy(value)) return false;
  out = text_of(value, name);
  return true;
}
inline bool read_request(const Json& value, std::string_view name, std::optional<std::vector<Json>>& out) {
  if (value.is_null()) return false;
  out = list_of(value, name).get<std::vector<Json>>();
  return true;
}
inline bool read_request(const Json& value, std::string_view name, std::optional<std::vector<long long>>& out) {
  if (value.is_null()) return false;
  out.emplace();
  for (const Json& id : list_of(value, name)) out->push_back(int_of(id, name));
  return true;
}

// A path given must name a place, null included (values::path_param).
inline bool read_request(const Json& value, std::string_view name, std::filesystem::path& out) {
  out = values::path_param(value, name);
  return true;
}
// No path unless the value is true by its truth value (null, "", 0 and []
// say none); otherwise as a path given.
inline bool read_request(const Json& value, std::string_view name, std::optional<std::filesystem::path>& out) {
  if (!values::truthy(value)) return false;
  out = values::path_param(value, name);
  return true;
}

template <class V>
constexpr bool whole_kind = std::is_same_v<V, long long> || std::is_same_v<V, std::optional<long long>> ||
                            std::is_same_v<V, std::optional<std::vector<long long>>>;

template <class V>
constexpr bool list_kind = std::is_same_v<V, std::optional<std::vector<long long>>> ||
                           std::is_same_v<V, std::optional<std::vector<Json>>>;

inline void check_number(const Json& value, std::string_view name, const Range& range) {
  const double number = range.whole ? static_cast<double>(int_of(value, name)) : float_of(value, name);
  if (!within(number, range)) refuse_range(value, name, range);
}

inline void check_range(const Json& value, std::string_view name, const Range& range) {
  if (value.is_null()) return;
  if (!range.each) return check_number(value, name, range);
  if (!value.is_array()) return;
  for (const Json& item : value) check_number(item, name, range);
}

}  // namespace detail

// The options `table` reads from `kwargs`, a map of named values, over the
// struct's defaults: an option left out keeps its default. `function` names
// the call in the refusals, each a TypeError: "<function>() got an unexpected
// keyword argument 'x'" for a name the table lacks, "<function>(): 'x' may not
// be None" for a null where the option takes none, and core/json's refusal
// naming the key for a value of the wrong kind.
template <class T>
T from_kwargs(const Json& kwargs, std::string_view function, std::span<const Option<T>> table) {
  T options;
  for (const auto& [name, value] : kwargs.items()) {
    const auto row = std::ranges::find(table, std::string_view(name), &Option<T>::name);
    if (row == table.end()) {
      throw TypeError(std::string(function) + "() got an unexpected keyword argument " + text::repr(name));
    }
    std::visit(
        [&](auto member) {
          auto& field = options.*member;
          if constexpr (!detail::takes_none<std::remove_reference_t<decltype(field)>>) {
            if (value.is_null()) detail::refuse_none(function, name);
          }
          detail::read(kwargs, name, field);
        },
        row->member);
  }
  return options;
}

// The options `table` reads from a host request's `params`, over the struct's
// defaults, in the table's order, so that the first refusal is that of the
// first row that fails. Unknown keys are left to the host, which ignores
// them. Each kind reads as the hosts take their parameters:
//   Json, std::optional<Json>  the value as sent, null included
//   bool                       the value's truth (core/values: null is false)
//   long long, double and their optionals
//                              core/values' conversions (texts of numbers
//                              too); null reads as left out
//   std::string                a text as it is, any other value refused
//                              (TypeError naming the key); null reads as
//                              left out
//   std::optional<std::string> as std::string, none unless the value is true
//   the lists                  as from_kwargs reads them; null reads as left out
//   std::filesystem::path      values::path_param, which refuses null
//   std::optional<std::filesystem::path>
//                              none unless the value is true, else as a path
// A row the request must give (Option::need) is KeyError naming the key when
// it is left out, when its value reads as left out, or, for Need::Value,
// when it is null. A row with a range refuses a number outside it (each
// number of a list, Range::each), a Json member's number too, which is then
// kept as given: ValueError "<key> must be <range>, got <value>". A
// conversion's refusal names the key in front of its own text ("<key>: ...").
template <class T>
T from_request(const Json& params, std::span<const Option<T>> table) {
  T request;
  for (const Option<T>& row : table) {
    const Json* value = nullptr;
    if (params.is_object()) {
      const auto found = params.find(row.name);
      if (found != params.end()) value = &*found;
    }
    if (value != nullptr && value->is_null() && row.need == Need::Value) throw KeyError(row.name);
    if (value != nullptr && row.range) {
      std::visit(
          [&](auto member) {
            using Kind = std::remove_reference_t<decltype(request.*member)>;
            Range range = *row.range;
            range.whole = range.whole || detail::whole_kind<Kind>;
            range.each = range.each || detail::list_kind<Kind>;
            detail::check_range(*value, row.name, range);
          },
          row.member);
    }
    const bool read = value != nullptr && std::visit(
        [&](auto member) { return detail::read_request(*value, row.name, request.*member); }, row.member);
    if (!read && row.need != Need::Nothing) throw KeyError(row.name);
  }
  return request;
}

namespace detail {

// A member's value as the request carries it; none for an empty optional.
inline std::optional<Json> written(const std::filesystem::path& value) { return Json(value.string()); }
template <class V>
std::optional<Json> written(const V& value) {
  return Json(value);
}
template <class V>
std::optional<Json> written(const std::optional<V>& value) {
  if (!value) return std::nullopt;
  return written(*value);
}

}  // namespace detail

// The request from_request reads back as `message`: the table's rows in its
// order. A row the host must be given (Option::need) or is always sent
// (`always`) is written as it stands; any other only when it differs from
// the struct's default, which the host reads a left-out key as. An optional
// member is written only when it holds a value (its value then as the plain
// kind). A key read by two rows is written by its first row that says
// something.
template <class T>
Json to_request(const T& message, std::type_identity_t<std::span<const Option<T>>> table) {
  const T defaults{};
  Json request = Json::object();
  for (const Option<T>& row : table) {
    const std::string key(row.name);
    if (request.contains(key)) continue;
    const bool plain = row.need == Need::Nothing && !row.always_written;
    const std::optional<Json> value = std::visit(
        [&](auto member) -> std::optional<Json> {
          if (plain && message.*member == defaults.*member) return std::nullopt;
          return detail::written(message.*member);
        },
        row.member);
    if (value) request[key] = *value;
  }
  return request;
}

// A value read outside a table, as a row with `range` reads it: the number,
// or ValueError/TypeError naming `key` as from_request's.
inline double number_in(const Json& value, std::string_view key, const Range& range) {
  const double number = detail::float_of(value, key);
  if (!detail::within(number, range)) detail::refuse_range(value, key, range);
  return number;
}
inline long long whole_in(const Json& value, std::string_view key, Range range) {
  range.whole = true;
  const long long number = detail::int_of(value, key);
  if (!detail::within(static_cast<double>(number), range)) detail::refuse_range(value, key, range);
  return number;
}

}  // namespace twk::options
