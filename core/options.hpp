#pragma once
// Named arguments read into an options struct by one table of (name, member)
// rows. A member's type is its option's kind and the struct's own default is
// the option's default, so an option is its member and its row, nothing more.

#include <algorithm>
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
using Member = std::variant<Json T::*, bool T::*, long long T::*, double T::*, std::string T::*,
                            std::optional<long long> T::*, std::optional<double> T::*,
                            std::optional<std::string> T::*, std::optional<std::vector<Json>> T::*,
                            std::optional<std::vector<long long>> T::*>;

template <class T>
struct Option {
  std::string_view name;
  Member<T> member;
};

namespace detail {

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
// The plain kinds take no None: it is refused before they are read.
inline void read(const Json& kwargs, std::string_view name, long long& out) { out = *json::get_opt_int(kwargs, name); }
inline void read(const Json& kwargs, std::string_view name, double& out) { out = *json::get_opt_float(kwargs, name); }
inline void read(const Json& kwargs, std::string_view name, std::string& out) { out = *json::get_opt_str(kwargs, name); }

template <class V>
constexpr bool takes_none = !std::is_same_v<V, long long> && !std::is_same_v<V, double> &&
                            !std::is_same_v<V, std::string>;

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

}  // namespace twk::options
