/*
 * Runs the segmentation host's request loop and shapes what it writes back. run_loop announces
 * readiness, sweeps old crop staging, then passes lines to serve_lines, whose requests go to
 * serve_command with the command table and the rules from command_rules. Handlers answer through
 * _respond, which adds the prompt's memory report and the noted plan fallbacks to a response
 * before _emit puts the id first and hands the event to the outside's emitter. What the server
 * needs from the rest of the program comes in one Outside value, so a constructor call can supply
 * other functions than host_outside does.
 */
#include "cli/sam3_host/sam3_server.hpp"

#include <malloc.h>

#include <cmath>
#include <new>
#include <stdexcept>

#include "app/acceleration.hpp"
#include "app/card_marks.hpp"
#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/tower_plan.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/errors.hpp"
#include "app/image/matte_review/frame_store.hpp"
#include "app/trt_plans.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"

namespace twk::sam3_host {
namespace {

namespace protocol = app::engine_host::protocol;
namespace base_server = app::engine_host::base_server;
namespace messages = app::engine_host::messages::sam3;

// Each failure `error` was raised while handling, innermost last.
void add_causes(const std::exception& error, std::string& trace) {
  try {
    // Does nothing when the error carries no nested exception, which is how the recursion ends.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    trace += "\n  raised while handling " + kind_of(cause) + ": " + cause.what();
    add_causes(cause, trace);
  } catch (...) {
    // A nested object that is no std::exception has neither text nor a chain to follow, so the
    // trace stops here.
    trace += "\n  raised while handling a failure of unknown kind";
  }
}

// The failure as one diagnostic: its kind and text, then what it was raised from.
std::string failure_trace(const std::exception& error) {
  std::string trace = "request failed: " + kind_of(error) + ": " + error.what();
  add_causes(error, trace);
  return trace;
}

// The texts the segmentation host's parent knows for lines it cannot serve.
base_server::LineRules line_rules() {
  return {.too_long = "request line exceeds size limit",
          .unreadable = "Invalid JSON: ",
          .not_object = "request must be a JSON object",
          .command_not_text = "command must be a string",
          .params_not_object = "params must be an object"};
}

}  // namespace

// Looks at the dynamic type, and the first match wins: an Error names its own kind, a
// std::bad_array_new_length counts as a bad_alloc and gives "MemoryError", and a std::length_error
// matches nothing and falls through to "RuntimeError".
std::string kind_of(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return "IndexError";
  return "RuntimeError";
}

void cleanup() {
  ::malloc_trim(0);
  // The card's cache is touched only when a device is present, so a host without one still trims
  // its heap and logs the line.
  if (models::runtime::device_present()) base_server::cleanup_cuda();
  debug("VRAM cleaned up");
}

// Being the constructor's default argument, this runs at each construction that passes no outside.
// The designated initialisers must keep the order in which ServerOutside declares its fields.
SAM3Server::Outside SAM3Server::host_outside() {
  const HostConfig& config = host();
  return {.emit = config.emit,
          .breadcrumb = &app::card_marks::command,
          .exit_if_context_poisoned = &app::exit_if_context_poisoned,
          .device_type = config.device_type,
          .switches = config.switches,
          .component_lookup = config.component_lookup,
          .cap_card = &base_server::cap_card,
          .free_ram_share = [] { return static_cast<std::int64_t>(app::matte_review::frame_store::budget_bytes()); },
          .may_build = &app::acceleration::may_build,
          .existing_plan = &app::cli::tower_plan::existing,
          .build_plan = &app::cli::tower_plan::built};
}

// Members are built in the order the class declares them, not the order written here. residency_
// is declared last because it is handed outside_, sessions_ and caches_, which must already exist
// by then and are destroyed after it.
SAM3Server::SAM3Server(std::filesystem::path checkpoint_dir, int max_num_objects, double output_prob_thresh,
                       Outside outside)
    : outside_(std::move(outside)),
      residency_(std::move(checkpoint_dir), max_num_objects, output_prob_thresh, outside_, sessions_, caches_) {}

SAM3Server::~SAM3Server() = default;

SAM3Server::CommandTable SAM3Server::commands() {
  using base_server::bound;
  // Handlers bound with a message constant receive a typed request, the others the raw params.
  // "add_prompt" goes to _add_prompt_measured rather than handle_add_prompt, so that its replies
  // carry their card cost. The entries are bound to this server, so the table must not outlive it.
  return {{"ping", bound(this, &SAM3Server::handle_ping)},
          {"warmup", bound(this, &SAM3Server::handle_warmup, messages::WARMUP_REQUEST)},
          {"load_model", bound(this, &SAM3Server::handle_load_model, messages::LOAD_MODEL_REQUEST)},
          {"segment_frame", bound(this, &SAM3Server::handle_segment_frame, messages::SEGMENT_REQUEST)},
          {"segment_frame_multi", bound(this, &SAM3Server::handle_segment_frame_multi,
                                        messages::SEGMENT_MULTI_REQUEST)},
          {"start_video_session", bound(this, &SAM3Server::handle_start_video_session,
                                        messages::START_SESSION_REQUEST)},
          {"add_prompt", bound(this, &SAM3Server::_add_prompt_measured, messages::ADD_PROMPT_REQUEST)},
          {"reclaim_vram", bound(this, &SAM3Server::handle_reclaim_vram)},
          {"segment_frame_interactive", bound(this, &SAM3Server::handle_segment_frame_interactive,
                                              messages::INTERACTIVE_REQUEST)},
          {"edit_frame_mask", bound(this, &SAM3Server::handle_edit_frame_mask, messages::EDIT_MASK_REQUEST)},
          {"propagate", bound(this, &SAM3Server::handle_propagate, messages::PROPAGATE_REQUEST)},
          {"reset_video_session", bound(this, &SAM3Server::handle_reset_video_session, messages::SESSION_REQUEST)},
          {"remove_object", bound(this, &SAM3Server::handle_remove_object, messages::REMOVE_OBJECT_REQUEST)},
          {"close_video_session", bound(this, &SAM3Server::handle_close_video_session, messages::SESSION_REQUEST)},
          {"invalidate_cache", bound(this, &SAM3Server::handle_invalidate_cache)},
          {"release_plate_store", bound(this, &SAM3Server::handle_release_plate_store)},
          {"release_frames", bound(this, &SAM3Server::handle_release_frames)},
          {"configure", bound(this, &SAM3Server::handle_configure)},
          {"offload", bound(this, &SAM3Server::handle_offload)},
          {"unload", bound(this, &SAM3Server::handle_unload)},
          {"shutdown", bound(this, &SAM3Server::handle_shutdown)}};
}

void SAM3Server::run_loop() {
  base_server::BoundedCommandLines lines = base_server::command_lines(base_server::REQUEST_LINE_LIMIT);
  // The lambda holds the reader by reference, which is sound because the overload returns only
  // after serving has ended.
  run_loop([&lines] { return lines.next(); });
}

void SAM3Server::run_loop(
    const std::function<std::optional<base_server::BoundedLine>()>& next_line) {
  // Checked before readiness is announced: the failed rule calls this function without testing it,
  // so an empty one would otherwise surface only while the first failure is being handled.
  if (!outside_.exit_if_context_poisoned) {
    throw ImportError("cannot bind exit_if_context_poisoned of the error module");
  }
  _emit(protocol::server_ready());
  debug("Server ready, waiting for commands...");
  // Runs after the ready event but before the first line is read, so no request is being served
  // while staging folders are swept.
  if (const int swept = _sweep_stale_crop_staging(); swept != 0) {
    debug("[CROP STAGE] swept " + std::to_string(swept) + " stale staging folder(s)");
  }
  const CommandTable table = commands();
  const base_server::CommandRules rules = command_rules();
  // Events the loop writes itself go straight to _emit, so they get no memory report and do not
  // take the noted fallbacks.
  const auto emit = [this](const Json& event) { _emit(event); };
  base_server::serve_lines(next_line, line_rules(), emit, [&](const base_server::Request& request) {
    return base_server::serve_command(table, rules, emit, request);
  });
  debug("Server loop ended");
}

base_server::CommandRules SAM3Server::command_rules() {
  return {.unknown = [](const std::string& command) { return "Unknown command: " + command; },
          .failure =
              [](const base_server::Request& /*request*/, const std::exception& error) {
                // The log gets the whole chain of causes, the reply only the text chosen below.
                debug(failure_trace(error));
                const std::string text = models::runtime::tensors::error_text(error);
                // Keeps the reply from being blank: an empty text on an error of kind
                // "RuntimeError" becomes "RuntimeError (no message)".
                return text.empty() ? kind_of(error) + " (no message)" : text;
              },
          .begins =
              [this](const base_server::Request& request) {
                // Not caught here, unlike in the returned rule: a failing breadcrumb leaves this
                // rule as an exception.
                outside_.breadcrumb(request.command, request.id, "begins");
              },
          // The request has had its reply: a failing breadcrumb must not add a second.
          .returned =
              [this](const base_server::Request& request) {
                try {
                  outside_.breadcrumb(request.command, request.id, "returned");
                } catch (const std::exception& e) {
                  debug("WARN: breadcrumb after " + request.command + " failed (" + kind_of(e) + ": " + e.what() +
                        ")");
                }
              },
          .failed = [this](const std::exception& error) { outside_.exit_if_context_poisoned(error, &debug); }};
}

void SAM3Server::_emit(Json event) { outside_.emit(protocol::id_first(std::move(event))); }

// Only a response gains extra data; progress and other events, or one without a type, pass through
// to _emit unchanged.
void SAM3Server::_respond(Json event) {
  const bool response = json::get_str(event, protocol::TYPE, "") == protocol::RESPONSE;
  if (_prompt_vram_before && response) {
    const auto data = event.find(protocol::DATA);
    if (data != event.end() && data->is_object()) {
      Json report = _prompt_vram_report(*_prompt_vram_before);
      // The report is null without a card, and the key is then left out rather than sent as null.
      if (!report.is_null()) (*data)["vram"] = std::move(report);
    }
  }
  if (response) {
    // Taken only for a response, because taking them clears the notes and a progress event would
    // use them up.
    Json fallbacks = app::trt_plans::take_fallbacks();
    if (!fallbacks.empty()) {
      const Json* data = json::find(event, protocol::DATA);
      Json merged = Json::object();
      // Missing or empty data starts from an empty object. Non-empty data that is no object has no
      // place for a key, so it throws before anything is written.
      if (data != nullptr && data->is_object()) {
        merged = *data;
      } else if (data != nullptr && !data->empty()) {
        throw TypeError("response data " + json::dumps(*data) + " is not a mapping");
      }
      merged[app::trt_plans::FALLBACKS_KEY] = std::move(fallbacks);
      // `data` points into the event, so the merged copy is finished before this assignment
      // replaces what it points to. The copy also keeps a "vram" entry added above.
      event[protocol::DATA] = std::move(merged);
    }
  }
  _emit(std::move(event));
}

SAM3Server::Reporter SAM3Server::_build_reporter(const Json& req_id, long long total) {
  // The id and total are captured by value, so the reporter may outlive this call, but not the
  // server it points to.
  return [this, req_id, total](std::string_view message, std::optional<double> share) {
    // Ties go to the even whole number.
    const long long current = share ? static_cast<long long>(std::nearbyint(*share * 1000.0)) : 0;
    // A share is reported in thousandths and `total` is then ignored: 0.25 gives 250 of 1000, and
    // 0.0625 gives 62.5, rounded to 62. Without a share the event says 0 of `total`.
    _respond(protocol::progress(req_id, current, share ? 1000 : total, message));
  };
}

void SAM3Server::handle_ping(const Json& req_id, const Json& /*params*/) {
  const std::optional<std::string>& mode = residency_.current_mode();
  // With no mode resident, model_loaded is sent as null rather than left out.
  _respond(protocol::response(req_id, true, {{"status", "ok"}, {"model_loaded", mode ? Json(*mode) : Json(nullptr)}}));
}

void SAM3Server::handle_shutdown(const Json& req_id, const Json& /*params*/) {
  // Unloading comes before the reply, so a "shutdown" answer means the unload has returned; if it
  // throws, that answer is not sent.
  residency_.unload();
  _respond(protocol::response(req_id, true, {{"status", "shutdown"}}));
}

}  // namespace twk::sam3_host
