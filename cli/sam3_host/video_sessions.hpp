#pragma once
// What the host keeps of a video session beside the tracker's own state.

#include <filesystem>
#include <map>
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

// The host's record of its video sessions beside the tracker's own: the
// session a request means when it names none, and the staging folder each
// cropped session holds while it is open.
class VideoSessions {
 public:
  // The active session; none before the first start and once it closed.
  const std::optional<std::string>& active() const noexcept { return _active_session_id; }
  // The request's session: a given session_id wins, even null, else the
  // active session.
  Json session_of(const std::optional<Json>& given) const;
  void activate(const std::string& session_id) { _active_session_id = session_id; }
  // `session_id` is no longer the active session, if it was.
  void deactivate(const std::string& session_id);
  // The session's staging folder, held until the session closes.
  void hold_staging(const std::string& session_id, StagedCropDir staged);
  // The staging folder the session held, no longer held; none when it held none.
  std::shared_ptr<StagedCropDir> release_staging(const std::string& session_id);
  // The staging folder the session holds; none when it holds none.
  const StagedCropDir* staging(const std::string& session_id) const;

 private:
  std::optional<std::string> _active_session_id;
  std::map<std::string, std::shared_ptr<StagedCropDir>> _staged_crop_dirs;
};

}  // namespace twk::sam3_host
