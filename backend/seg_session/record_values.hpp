#pragma once
// Private to seg_session: the value helpers its files share, chiefly how the
// record readers take values apart the way the application's own reader does,
// so a hand-edited document reads alike on both sides.

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::seg_session {
class Keyframe;
}

namespace twk::seg_session::detail {

// The elements a value yields when walked: an array its items, an object its
// keys, a text its characters. TypeError for anything else.
std::vector<Json> iterate(const Json& value);

// The stored value under `key`, or null when the key is missing.
const Json& value_or_null(const Json& object, std::string_view key);

// The stored whole number under `key`; none for a missing key or null.
std::optional<long long> stored_int(const Json& object, std::string_view key);

// True for a text that is present and not empty.
bool non_empty(const std::optional<std::string>& text);

// Four numbers (or numeric texts) as floats; none for anything else.
std::optional<std::array<double, 4>> four_floats(const Json& raw);

// A rectangle prompt (x1, y1, x2, y2): four finite numbers clamped to the
// plate and put in order, with both sides at least a hundredth of it; none
// for anything else.
std::optional<std::array<double, 4>> normalized_rect(const Json& raw);

// Raises the failure `e` again as its own kind with `where` before its text
// ("layers[0] (object_id 3): constraint_bbox: ..."), so a refused document
// names the record and the field at fault; a missing key's KeyError gets
// `where` before its key. Call it only while `e` is being handled: a kind
// of no core class is raised again as it is.
[[noreturn]] void raise_within(const Error& e, std::string_view where);

// The value `read` gives, the reading of the field `key` of a record; a
// failure names the field (raise_within).
template <class Read>
auto read_field(std::string_view key, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const Error& e) {
    raise_within(e, key);
  }
}

// Forgets the keyframe's rendered masks, which an edit of its prompt outdates.
void drop_cached_masks(Keyframe& keyframe);

// Runs a notifier emission whose listeners' ordinary errors must not undo a
// change that is already complete.
template <class Announce>
void announce_quietly(Announce&& announce) {
  try {
    announce();
  } catch (const std::exception&) {
  }
}

}  // namespace twk::seg_session::detail
