#pragma once
// Stands for the application's trimap-mark module, as far as the session needs
// it: a drawn mark kept whole, the record of what the tracker carried to a
// layer's frames, the frame signature and the four states of a frame's marks.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::app::trimap_marks {

// The job options of a per-object trimap run: keep the base trimap under the
// marks, and the margin of a local recompute round the marks.
inline constexpr std::string_view KEEP_BASE_OPTION = "trimap_keep_base";
inline constexpr std::string_view LOCAL_MARGIN_OPTION = "trimap_local_margin";

// A frame's marks against its last MEMatte result.
inline constexpr std::string_view STATE_NONE = "none";        // nothing drawn, nothing made
inline constexpr std::string_view STATE_REMOVED = "removed";  // taken off since the recompute
inline constexpr std::string_view STATE_DONE = "done";        // the result has them
inline constexpr std::string_view STATE_PENDING = "pending";  // drawn or changed since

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
// picture was taken off again. The queries only read, so matting threads may
// share one carry.
struct TrimapCarry {
  std::map<long long, std::string> pictures;
  std::map<long long, std::string> stamps;
  std::vector<long long> dropped;

  // The frame holds a picture that has not been taken off.
  bool on(long long frame) const;
  // The token of the frame's live picture; none when it holds none.
  std::optional<std::string> token_of(long long frame) const;
  // The frames `on` holds for, ascending.
  std::vector<long long> live_frames() const;

  Json to_dict() const;
  // None for null; TypeError for a value that is not an object or whose
  // parts have the wrong kind.
  static std::optional<TrimapCarry> from_dict(const Json& value);
  bool operator==(const TrimapCarry&) const = default;
};

// The identity of what is on a frame: its marks in drawing order and the token
// of its carried picture. Empty exactly when there are no marks and no token;
// any change to either gives another text.
std::string signature(const std::vector<TrimapMark>& marks,
                      const std::optional<std::string>& carried = std::nullopt);

}  // namespace twk::app::trimap_marks
