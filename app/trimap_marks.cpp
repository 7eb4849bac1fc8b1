/*
 * Converts drawn marks and the carry record to and from JSON, answers which carried pictures still
 * count, and hashes what is on a frame into a signature. Taking a picture off only lists its frame
 * in `dropped`, while its entry in `pictures` stays; `token_of` and `live_frames` therefore ask
 * `on` instead of reading the map alone. Reading marks skips what does not fit, whereas reading a
 * carry throws.
 */
#include "app/trimap_marks.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/values.hpp"

namespace twk::app::trimap_marks {
namespace {

// JSON object keys are text, so frame numbers are written in decimal and turned back by
// `frame_texts_from_json`.
Json frame_texts_to_json(const std::map<long long, std::string>& frames) {
  Json out = Json::object();
  for (const auto& [frame, text] : frames) out[std::to_string(frame)] = text;
  return out;
}

std::map<long long, std::string> frame_texts_from_json(const Json& carry, const char* key) {
  std::map<long long, std::string> out;
  auto it = carry.find(key);
  // A part that is missing or null reads as empty; only a part of the wrong kind is an error.
  if (it == carry.end() || it->is_null()) return out;
  if (!it->is_object())
    throw TypeError(std::string("trimap carry '") + key + "' must be an object");
  for (const auto& [frame, text] : it->items()) {
    if (!text.is_string()) {
      throw TypeError(std::string("trimap carry '") + key + "' holds a value that is not a text");
    }
    out[values::to_int(frame)] = text.get<std::string>();
  }
  return out;
}

}  // namespace

TrimapMark::TrimapMark(Json data) : data_(std::move(data)) {}

std::vector<TrimapMark> marks_from_dicts(const Json& list) {
  std::vector<TrimapMark> marks;
  if (!list.is_array()) return marks;
  for (const Json& item : list) {
    if (item.is_object()) marks.emplace_back(item);
  }
  return marks;
}

Json TrimapCarry::to_dict() const {
  return Json{{"pictures", frame_texts_to_json(pictures)},
              {"stamps", frame_texts_to_json(stamps)},
              {"dropped", dropped}};
}

// With pictures on 3, 5 and 8 and `dropped` holding 8 and 9, frames 3 and 5 are on, 8 was taken
// off and 9 never had a picture.
bool TrimapCarry::on(long long frame) const {
  return pictures.contains(frame) &&
         std::find(dropped.begin(), dropped.end(), frame) == dropped.end();
}

std::optional<std::string> TrimapCarry::token_of(long long frame) const {
  if (!on(frame)) return std::nullopt;
  return pictures.at(frame);
}

std::vector<long long> TrimapCarry::live_frames() const {
  std::vector<long long> frames;
  // The map iterates by ascending key, which gives the promised order without a sort.
  for (const auto& entry : pictures) {
    if (on(entry.first)) frames.push_back(entry.first);
  }
  return frames;
}

std::optional<TrimapCarry> TrimapCarry::from_dict(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw TypeError(std::string("trimap carry must be an object, not ") + value.type_name());
  }
  TrimapCarry carry;
  carry.pictures = frame_texts_from_json(value, "pictures");
  carry.stamps = frame_texts_from_json(value, "stamps");
  auto it = value.find("dropped");
  if (it != value.end() && !it->is_null()) {
    if (!it->is_array()) throw TypeError("trimap carry 'dropped' must be a list");
    // Order and repeats are kept as read: `on` does not mind them, but the defaulted comparison
    // does.
    for (const Json& frame : *it) carry.dropped.push_back(values::to_int(frame));
  }
  return carry;
}

std::string signature(const std::vector<TrimapMark>& marks,
                      const std::optional<std::string>& carried) {
  // An empty token is still a token, so a frame carrying "" gets a real signature.
  if (marks.empty() && !carried) return "";
  Json listed = Json::array();
  for (const TrimapMark& mark : marks) listed.push_back(mark.to_dict());
  // No token is hashed as null, which keeps it apart from an empty text.
  const Json content = {{"marks", std::move(listed)},
                        {"carried", carried ? Json(*carried) : Json()}};
  // Sorted keys: a mark read back with its keys in another order is the same mark.
  return "tm1:" + hash::sha1_hex(json::dumps(content, {.sort_keys = true}));
}

}  // namespace twk::app::trimap_marks
