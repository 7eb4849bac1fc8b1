// The engine line protocol: writing a line to the child, reading events.

#include <cerrno>
#include <cstring>
#include <exception>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/values.hpp"

namespace twk::engine_link {
namespace detail {
namespace {

const Json* member(const Json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find(std::string(key));
  return it == event.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string event_type(const Json& event) {
  const Json* type = member(event, "type");
  return type != nullptr && type->is_string() ? type->get<std::string>() : "";
}

bool belongs_to(const Json& event, std::string_view request_id) {
  const Json* id = member(event, "id");
  return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == request_id;
}

std::string text_member(const Json& event, std::string_view key) {
  const Json* value = member(event, key);
  if (value == nullptr) return "";
  return value->is_string() ? value->get<std::string>() : json::dumps(*value, {.ensure_ascii = false});
}

Json object_member(const Json& event, std::string_view key) {
  const Json* value = member(event, key);
  return value != nullptr && value->is_object() ? *value : Json::object();
}

long long whole_member(const Json& event, std::string_view key, long long fallback) {
  const Json* value = member(event, key);
  if (value == nullptr) return fallback;
  try {
    return values::to_int(*value);
  } catch (const Error&) {
    return fallback;
  }
}

std::optional<double> number_member(const Json& event, std::string_view key) {
  const Json* value = member(event, key);
  if (value == nullptr) return std::nullopt;
  try {
    return values::to_float(*value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace detail

void EngineLink::_send_raw(const Json& payload) {
  const std::string line = json::dumps(payload, {.ensure_ascii = false}) + "\n";
  const auto proc = shared_->current_proc();
  try {
    if (proc == nullptr || !proc->child.write_stdin(line)) {
      throw OSError("[Errno " + std::to_string(EPIPE) + "] " + std::strerror(EPIPE),
                    std::make_error_code(std::errc::broken_pipe));
    }
  } catch (const OSError& e) {
    std::throw_with_nested(ServerError(_label + " pipe closed during write (" + e.what() + ")"));
  }
}

}  // namespace twk::engine_link
