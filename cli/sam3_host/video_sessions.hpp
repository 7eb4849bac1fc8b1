#pragma once
// What the host keeps of a video session beside the tracker's own state.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/sam3_host/plate_staging.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/values.hpp"

namespace twk::models::sam3 {
struct InferenceState;
struct OutputDict;
}  // namespace twk::models::sam3

namespace twk::sam3_host {

// A cropped session's staging folder and the held lock that marks it live.
struct StagedCropDir {
  std::filesystem::path folder;
  OwnerLock lock;
};

// The output maps of an inner state and of its tracking states, each once
// (by identity), in that order; the very maps the tracker holds.
std::vector<std::shared_ptr<models::sam3::OutputDict>> _iter_tracking_output_dicts(
    const models::sam3::InferenceState* inference_state);

// A session id as a request gives it. The host's ids never hold a NUL, and
// one that did would be cut short wherever it is read as a C text.
inline void check_session_id(const Json& session_id) {
  if (session_id.is_string() && session_id.get_ref<const std::string&>().find('\0') != std::string::npos) {
    throw ValueError("session_id " + values::repr(session_id) + " holds a NUL character, which no session id does");
  }
}

// The request's session: a given session_id wins, even null, else the active
// session.
inline Json session_of(const std::optional<Json>& given, const std::optional<std::string>& active) {
  if (given) {
    check_session_id(*given);
    return *given;
  }
  return active ? Json(*active) : Json(nullptr);
}

}  // namespace twk::sam3_host
