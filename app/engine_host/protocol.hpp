#pragma once
// The engine line protocol that every engine host speaks with its parent: one
// JSON object per line each way, "server_ready" first, then one request at a
// time, each ended by exactly one response. The message shapes (types, keys,
// member order, what a reader takes when a member is absent or of the wrong
// kind) are built and read here only, by the hosts' base, the engine link and
// the scripted host of the link's tests.

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/values.hpp"

namespace twk::app::engine_host::protocol {

// Event types a host sends.
inline constexpr std::string_view SERVER_READY = "server_ready";
inline constexpr std::string_view PROGRESS = "progress";
inline constexpr std::string_view STAGE = "stage";
inline constexpr std::string_view ARTIFACT = "artifact";
inline constexpr std::string_view HEARTBEAT = "heartbeat";
inline constexpr std::string_view RESPONSE = "response";
// In place of a response, when a request line cannot be read; it has no id.
inline constexpr std::string_view ERROR_EVENT = "error";
// The segmentation host's picture of one tracked object on one frame.
inline constexpr std::string_view FRAME_MASK = "frame_mask";
// Events the engine link puts on its own queue; no host sends them.
inline constexpr std::string_view PROXY_EOF = "proxy_eof";
inline constexpr std::string_view PROXY_ABORTED = "proxy_aborted";

// Keys.
inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view COMMAND = "command";
inline constexpr std::string_view PARAMS = "params";
inline constexpr std::string_view CPU = "cpu";
inline constexpr std::string_view CURRENT = "current";
inline constexpr std::string_view TOTAL = "total";
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view DATA = "data";
inline constexpr std::string_view SUCCESS = "success";
inline constexpr std::string_view ERROR_KEY = "error";
inline constexpr std::string_view IDLE_SEC = "idle_sec";
inline constexpr std::string_view GPU_UTIL_PCT = "gpu_util_pct";

// The command that ends a host, and the id its line carries.
inline constexpr std::string_view SHUTDOWN = "shutdown";
// A failed response's text when its data names none.
inline constexpr std::string_view UNKNOWN_ERROR = "unknown error";

// ---------------------------------------------------------------- building

// A request line's object: id, command, params and, when given, the CPU budget.
inline Json request(std::string_view id, std::string_view command, Json params,
                    std::optional<Json> cpu = std::nullopt) {
  Json line = {{ID, id}, {COMMAND, command}, {PARAMS, std::move(params)}};
  if (cpu) line[CPU] = std::move(*cpu);
  return line;
}

// The line that asks a host to end; it carries no CPU budget.
inline Json shutdown_request() { return request(SHUTDOWN, SHUTDOWN, Json::object()); }

inline Json server_ready() { return {{TYPE, SERVER_READY}}; }

inline Json progress(Json id, long long current, long long total, std::string_view message) {
  return {{TYPE, PROGRESS}, {ID, std::move(id)}, {CURRENT, current}, {TOTAL, total},
          {MESSAGE, message}};
}

inline Json stage(Json id, std::string_view message) {
  return {{TYPE, STAGE}, {ID, std::move(id)}, {MESSAGE, message}};
}

inline Json artifact(Json id, Json data) {
  return {{TYPE, ARTIFACT}, {ID, std::move(id)}, {DATA, std::move(data)}};
}

// Null readings are left out.
inline Json heartbeat(Json id, Json idle_sec = nullptr, Json gpu_util_pct = nullptr) {
  Json event = {{TYPE, HEARTBEAT}, {ID, std::move(id)}};
  if (!idle_sec.is_null()) event[IDLE_SEC] = std::move(idle_sec);
  if (!gpu_util_pct.is_null()) event[GPU_UTIL_PCT] = std::move(gpu_util_pct);
  return event;
}

inline Json response(Json id, bool success, Json data) {
  return {{TYPE, RESPONSE}, {ID, std::move(id)}, {SUCCESS, success}, {DATA, std::move(data)}};
}

// A failed response: the text stands in data's "error", where the engine link
// reads it. `also_top_level` repeats it at the top level, for the matting
// host's other readers.
inline Json failure(Json id, std::string_view text, bool also_top_level) {
  Json event = response(std::move(id), false, {{ERROR_KEY, text}});
  if (also_top_level) event[ERROR_KEY] = text;
  return event;
}

inline Json error_event(std::string_view message) {
  return {{TYPE, ERROR_EVENT}, {MESSAGE, message}};
}

// The event with its id as the first member, the order in which the
// segmentation and inpainting hosts write their lines; one without an id as it is.
inline Json id_first(Json event) {
  const auto id = event.find(ID);
  if (id == event.end()) return event;
  Json line = {{ID, std::move(*id)}};
  for (auto& [key, value] : event.items()) {
    if (key != ID) line[key] = std::move(value);
  }
  return line;
}

// A request line without the ASCII blanks around it; the hosts trim nothing
// else, so a line's other characters reach the JSON reader as sent.
inline std::string_view trim_blanks(std::string_view line) {
  constexpr std::string_view BLANKS = " \t\n\v\f\r";
  const std::size_t first = line.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(BLANKS) - first + 1);
}

inline Json proxy_eof() { return {{TYPE, PROXY_EOF}}; }

inline Json proxy_aborted(std::string_view message) {
  return {{TYPE, PROXY_ABORTED}, {MESSAGE, message}};
}

// ---------------------------------------------------------------- reading
// Whatever a peer sends, these never fail: a value that is not an object has
// no members, a null member is absent, and a member of the wrong kind reads as
// absent.

namespace detail {

inline const Json* member(const Json& event, std::string_view key, json::Kind kind) {
  return json::field(event, key, kind, json::OnWrongKind::Absent);
}

}  // namespace detail

// A member as text: a text as it is, another value as its JSON text; "" when absent.
inline std::string text_member(const Json& event, std::string_view key) {
  const Json* value = detail::member(event, key, json::Kind::Any);
  if (value == nullptr) return "";
  return value->is_string() ? value->get<std::string>()
                            : json::dumps(*value, {.ensure_ascii = false});
}

// A member that must be an object: a copy, or an empty object.
inline Json object_member(const Json& event, std::string_view key) {
  const Json* value = detail::member(event, key, json::Kind::Object);
  return value != nullptr ? *value : Json::object();
}

// A whole number (a fraction cut toward zero, a numeric text read), else `fallback`.
inline long long whole_member(const Json& event, std::string_view key, long long fallback) {
  const Json* value = detail::member(event, key, json::Kind::Number);
  if (value == nullptr) return fallback;
  try {
    return values::to_int(*value);
  } catch (const Error&) {
    return fallback;
  }
}

// A number (a numeric text read), else none.
inline std::optional<double> number_member(const Json& event, std::string_view key) {
  const Json* value = detail::member(event, key, json::Kind::Number);
  if (value == nullptr) return std::nullopt;
  try {
    return values::to_float(*value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The event's type; "" when it has none.
inline std::string_view event_type(const Json& event) {
  const Json* type = detail::member(event, TYPE, json::Kind::Text);
  return type != nullptr ? std::string_view(type->get_ref<const std::string&>())
                         : std::string_view();
}

// Whether the event carries `request_id` as its id.
inline bool belongs_to(const Json& event, std::string_view request_id) {
  const Json* id = detail::member(event, ID, json::Kind::Text);
  return id != nullptr && id->get_ref<const std::string&>() == request_id;
}

struct Progress {
  long long current;
  long long total;
  std::string message;
};

inline Progress read_progress(const Json& event) {
  return {whole_member(event, CURRENT, 0), whole_member(event, TOTAL, 1),
          text_member(event, MESSAGE)};
}

struct Heartbeat {
  double idle_sec;                     // 0.0 when absent or unreadable
  std::optional<double> gpu_util_pct;  // none when absent or unreadable
};

inline Heartbeat read_heartbeat(const Json& event) {
  return {number_member(event, IDLE_SEC).value_or(0.0), number_member(event, GPU_UTIL_PCT)};
}

// A response's outcome: success only when "success" is true; a failure's text
// is data's "error" (never the top-level one), UNKNOWN_ERROR when data has none.
inline bool succeeded(const Json& response) {
  const Json* success = detail::member(response, SUCCESS, json::Kind::Any);
  return success != nullptr && values::truthy(*success);
}

inline std::string failure_text(const Json& data) {
  const std::string text = text_member(data, ERROR_KEY);
  return text.empty() ? std::string(UNKNOWN_ERROR) : text;
}

}  // namespace twk::app::engine_host::protocol
