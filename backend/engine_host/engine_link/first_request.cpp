// The first-request note: the next request, left beside the running host.

#include "app/engine_host/proc_handles.hpp"
#include "app/json_state.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {

std::optional<std::string> EngineLink::leave_first_request(const Json& payload) {
  const std::optional<std::filesystem::path> note =
      app::engine_host::proc_handles::first_request_file(shared_->current_stop_file());
  if (!note) return std::nullopt;
  try {
    app::json_state::write(*note, payload, {.indent = std::nullopt, .ensure_ascii = false});
  } catch (const Error& e) {
    // The host then only starts when the request itself comes.
    shared_->logger->debug("{}: the first request was not left for the child\n{}", _label,
                           e.what());
    return std::nullopt;
  }
  return note->string();
}

}  // namespace twk::engine_link
