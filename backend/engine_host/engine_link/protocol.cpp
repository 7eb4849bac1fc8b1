// Writing a line to the child.

#include <cerrno>
#include <cstring>
#include <exception>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"

namespace twk::engine_link {

// Sends one JSON value to the current child as a single line, and turns a missing child and a
// refused write alike into one ServerError that carries the system's broken-pipe text.
void EngineLink::_send_raw(const Json& payload) {
  const std::string line = json::dumps(payload, {.ensure_ascii = false}) + "\n";
  const auto proc = shared_->current_proc();
  try {
    if (proc == nullptr || !proc->child.write_stdin(line)) {
      throw OSError("[Errno " + std::to_string(EPIPE) + "] " + std::strerror(EPIPE),
                    std::make_error_code(std::errc::broken_pipe));
    }
  } catch (const OSError& e) {
    // Nested, so the OSError stays reachable behind the ServerError.
    std::throw_with_nested(ServerError(_label + " pipe closed during write (" + e.what() + ")"));
  }
}

}  // namespace twk::engine_link
