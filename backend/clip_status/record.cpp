// The clip record and its state machine.

#include <algorithm>

#include "app/errors.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "core/text.hpp"

namespace twk::clip_status {

namespace {

using enum ClipStatus;

struct Row {
  ClipStatus from;
  std::vector<ClipStatus> to;
};

// Every move a caller may ask for; anything else is refused. The disk scan
// assigns states directly and does not consult this table.
const std::array<Row, 6>& TRANSITIONS() {
  // Built once, on the first call, and shared by later ones. No row lists its own state, because
  // transition_to handles a move to the same state before it asks the table.
  static const std::array<Row, 6> table = {{
      {EXTRACTING, {RAW, ERROR}},
      {RAW, {MASKED, READY, ERROR}},
      {MASKED, {READY, ERROR}},
      {READY, {COMPLETE, ERROR}},
      {COMPLETE, {READY}},
      {ERROR, {RAW, MASKED, READY, EXTRACTING}},
  }};
  return table;
}

}  // namespace

std::shared_ptr<log::Logger> logger() {
  static const std::shared_ptr<log::Logger> instance = log::get("backend.clip_status");
  return instance;
}

std::string_view value(ClipStatus state) {
  switch (state) {
    case EXTRACTING:
      return "EXTRACTING";
    case RAW:
      return "RAW";
    case MASKED:
      return "MASKED";
    case READY:
      return "READY";
    case COMPLETE:
      return "COMPLETE";
    case ERROR:
      return "ERROR";
  }
  return "RAW";
}

ClipStatus clip_status_from(std::string_view text) {
  for (ClipStatus state : CLIP_STATUSES) {
    // The match is exact, capitals included: "READY" is found, "ready" throws.
    if (value(state) == text) return state;
  }
  throw ValueError(text::repr(text) + " is not a valid ClipStatus");
}

bool transition_allowed(ClipStatus from, ClipStatus to) {
  const auto& table = TRANSITIONS();
  const auto row =
      std::find_if(table.begin(), table.end(), [from](const Row& r) { return r.from == from; });
  // Both lookups must succeed. RAW to COMPLETE fails on the second, since RAW's row holds only
  // MASKED, READY and ERROR.
  return row != table.end() && std::find(row->to.begin(), row->to.end(), to) != row->to.end();
}

std::string detail::last_component(std::string_view path, twk_paths::Os os) {
  const std::string_view seps = os == twk_paths::Os::Windows ? "/\\" : "/";
  // Without a separator the whole path is the name; with one at the very end, as in "/p/Shot_7/",
  // the result is empty.
  const std::size_t at = path.find_last_of(seps);
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::optional<ClipAsset> ClipEntry::alpha_asset() const {
  if (edge_light_asset) return edge_light_asset;
  if (mematte_asset) return mematte_asset;
  return legacy_alpha_asset;
}

std::string ClipEntry::folder_name() const { return detail::last_component(root_path); }

void ClipEntry::transition_to(ClipStatus new_state) {
  // Returning here keeps the message of a clip already in ERROR and lets set_error replace it
  // without a log line.
  if (new_state == state) return;
  if (!transition_allowed(state, new_state)) {
    throw app::InvalidStateTransitionError(name, std::string(value(state)),
                                           std::string(value(new_state)));
  }
  const ClipStatus old_state = state;
  state = new_state;
  // A move to any state but ERROR drops the old message; a move into ERROR leaves the text for
  // set_error to overwrite.
  if (new_state != ERROR) error_message.reset();
  logger()->debug("Clip '{}': {} -> {}", name, value(old_state), value(new_state));
}

void ClipEntry::set_error(const std::string& message) {
  // The move comes first because it may throw, as it does from COMPLETE, and the old message must
  // then stay as it was.
  transition_to(ERROR);
  error_message = message;
}

}  // namespace twk::clip_status
