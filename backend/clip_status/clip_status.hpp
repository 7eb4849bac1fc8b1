#pragma once
// The clip record: its in/out range. The range is header-only, so the project
// library stores and loads it without linking this library.

#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::clip_status {

// The operator's in and out markers: 0-based frame indexes, both inclusive.
// Nothing checks that in_point <= out_point.
struct InOutRange {
  int in_point;
  int out_point;

  int frame_count() const { return out_point - in_point + 1; }
  bool contains(int index) const { return in_point <= index && index <= out_point; }

  Json to_dict() const { return Json{{"in_point", in_point}, {"out_point", out_point}}; }

  // The two entries as stored; others are ignored. KeyError when one is
  // missing, TypeError for a value that is not an object or not a whole number.
  static InOutRange from_dict(const Json& d) {
    if (!d.is_object()) {
      throw TypeError("in/out range must be an object, not " + std::string(d.type_name()));
    }
    return {point(d, "in_point"), point(d, "out_point")};
  }

  bool operator==(const InOutRange&) const = default;

 private:
  static int point(const Json& d, const char* key) {
    const auto it = d.find(key);
    if (it == d.end()) throw KeyError(key);
    const bool whole = it->is_number_unsigned()
                           ? std::in_range<int>(it->get<unsigned long long>())
                           : it->is_number_integer() && std::in_range<int>(it->get<long long>());
    if (!whole) throw TypeError(std::string(key) + " must be a whole number, not " + it->dump());
    return it->get<int>();
  }
};

}  // namespace twk::clip_status
