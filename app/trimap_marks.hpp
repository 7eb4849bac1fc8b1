#pragma once
// Stands for the application's trimap-mark module, as far as a layer's stored
// form needs it: a drawn mark kept whole, and the record of what the tracker
// carried to a layer's frames.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace twk::app::trimap_marks {

// One drawn mark. The session never looks inside a mark, so it is held as the
// JSON object it is stored as.
class TrimapMark {
 public:
  explicit TrimapMark(Json data);
  Json to_dict() const { return data_; }
  const Json& data() const { return data_; }
  bool operator==(const TrimapMark&) const = default;

 private:
  Json data_;
};

// The marks of one frame from their stored objects; entries that are not
// objects are dropped.
std::vector<TrimapMark> marks_from_dicts(const Json& list);

// What the tracker carried to a layer: per frame the token of the carried
// picture and the stamp of the key it was walked from, and the frames whose
// picture was taken off again.
struct TrimapCarry {
  std::map<long long, std::string> pictures;
  std::map<long long, std::string> stamps;
  std::vector<long long> dropped;

  Json to_dict() const;
  // None for null; TypeError for a value that is not an object or whose
  // parts have the wrong kind.
  static std::optional<TrimapCarry> from_dict(const Json& value);
  bool operator==(const TrimapCarry&) const = default;
};

}  // namespace twk::app::trimap_marks
