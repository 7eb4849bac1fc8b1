#pragma once
// The sending side of a host command's message: its struct written into the
// request's params by the same options table the host reads it back with
// (options::from_request), so the two ends cannot spell a key apart.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages {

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

// The params that `table` reads back into `message`, in the table's order. A
// row the host must be given is written as it stands; any other only when it
// differs from the struct's default, which the host reads a left-out key as.
// A key read by two rows is written by its first row that says something.
template <class T>
Json to_params(const T& message, std::type_identity_t<std::span<const options::Option<T>>> table) {
  const T defaults{};
  Json params = Json::object();
  std::set<std::string_view> said;
  for (const options::Option<T>& row : table) {
    if (said.contains(row.name)) continue;
    const std::optional<Json> value = std::visit(
        [&](auto member) -> std::optional<Json> {
          if (row.need == options::Need::Nothing && message.*member == defaults.*member) return std::nullopt;
          return detail::written(message.*member);
        },
        row.member);
    if (!value) continue;
    params[std::string(row.name)] = *value;
    said.insert(row.name);
  }
  return params;
}

}  // namespace twk::app::engine_host::messages
