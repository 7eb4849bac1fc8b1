#include "app/track_record.hpp"

#include "core/hash.hpp"

namespace twk::app::track_record {

std::string keyframe_signature(long long frame_index, const Json& authored) {
  const Json content = {{"frame_index", frame_index}, {"prompts", authored}};
  // Sorted keys: the stamp must not depend on the order the caller built it in.
  return "kf1:" + hash::sha1_hex(json::dumps(content, {.sort_keys = true}));
}

}  // namespace twk::app::track_record
