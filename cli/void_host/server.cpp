/*
 * Runs the inpainting host's command loop: it announces readiness, reads bounded request lines,
 * and sends each command through a table to a VoidServer method. Handlers answer through
 * _respond() and emit(), which writes to a replaceable emitter that must be installed before the
 * loop starts. The pipeline and its companions live in the server between requests, until
 * _unload() drops them together. The remaining functions are process-wide helpers for logging,
 * error names, paths, staging folders and CUDA questions, several of them held in slots that
 * callers can replace.
 */
#include <algorithm>
#include <new>
#include <stdexcept>

#include "app/app_paths.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/engine_host/server/gpu_availability.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/diagnostics.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/owner_lock.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace protocol = app::engine_host::protocol;
namespace base_server = app::engine_host::base_server;

// A request's id: its own unless absent or empty, else 8 hex digits of a new UUID.
Json request_id(const Json* id) {
  if (id != nullptr && values::truthy(*id)) return *id;
  return hash::uuid4_hex().substr(0, 8);
}

// The texts the inpainting host's parent knows for lines it cannot serve. A
// command that is no text is served as unknown under the text str() writes of
// it, and params of no truth value read as none.
base_server::LineRules line_rules() {
  return {.too_long = "Invalid JSON: the line is longer than " + std::to_string(base_server::REQUEST_LINE_LIMIT) + " characters",
          .unreadable = "Invalid JSON: ",
          .not_object = "Invalid JSON: not an object",
          .id_of = &request_id};
}

// The inpainting host's texts for a command it does not have and for one that failed.
base_server::CommandRules command_rules() {
  return {.unknown = [](const std::string& command) { return "Unknown command: " + command; },
          .failure = [](const base_server::Request& request, const std::exception& error) {
            // The log gets the command and the kind of error, while the reply carries only the
            // text returned below.
            debug(request.command + " failed: " + kind_of(error) + ": " + error.what());
            return models::runtime::tensors::error_text(error);
          }};
}

}  // namespace

void debug(std::string_view text) { diagnostics::write_line(TAG, text); }

// Holds the one output function of the process and hands it out by reference so it can be
// assigned. Until then every message throws, which makes a missing installation show at the first
// emit().
Emit& emitter() {
  static Emit held = [](const Json&) { throw RuntimeError("the protocol stream is not installed"); };
  return held;
}

void emit(const Json& message) {
  // A user interrupt ends the request where it stands: nothing more is said for it.
  if (base_server::interrupt_requested()) throw Interrupt{"user interrupt"};
  emitter()(protocol::id_first(message));
}

// Code that asks for typed input gets an exception instead of waiting for an answer.
void install_no_stdin_input() {
  models::void_runtime::input_slot() = [](std::string_view /*prompt*/) -> std::string {
    throw RuntimeError(std::string(NO_STDIN_INPUT));
  };
}

const stdfs::path& _APP_ROOT() {
  // On Linux /proc/self/exe links to the running binary, so the root does not depend on the
  // working directory. It is resolved once and kept.
  static const stdfs::path root = app::app_paths::app_root_of("/proc/self/exe");
  return root;
}

void put_app_root_on_path() {
  std::vector<std::string>& path = models::void_runtime::module_search_path();
  const std::string root = _APP_ROOT().string();
  // Inserted at the front so it is searched before the other entries. Repeated calls add nothing,
  // and a root already in the list keeps its place.
  if (std::find(path.begin(), path.end(), root) == path.end()) path.insert(path.begin(), root);
}

// Names an exception in Python's terms. The project's own errors come first because they carry
// their kind; standard ones are matched by type, so a std::invalid_argument from std::stoi gives
// "ValueError", and a type not listed, such as std::length_error, gives "RuntimeError".
std::string kind_of(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return "IndexError";
  return "RuntimeError";
}

void sweep_stale_staging() {
  // Where fs::TempDir makes them.
  std::error_code ec;
  // The lookup fails when, for example, TMPDIR names something that is no directory; /tmp is then
  // searched instead.
  stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  int swept = 0;
  for (const std::string_view prefix : {PASS1_STAGING_PREFIX, PASS2_STAGING_PREFIX}) {
    swept += owner_lock::sweep(temp, prefix, STAGING_LOCK);
  }
  if (swept != 0) debug("swept " + std::to_string(swept) + " stale staging folder(s)");
}

void _cleanup_cuda() { base_server::cleanup_cuda(); }

// A table of functions returned by reference, so its entries can be replaced. The default
// availability is true only for a present device that is not simulated, and the default capability
// entry always throws.
CudaQueries& cuda() {
  static CudaQueries queries{
      .is_available = [] { return models::runtime::device_present() && !models::runtime::is_simulated(); },
      .get_device_capability = [](int device) -> std::pair<int, int> {
        throw RuntimeError("no CUDA device " + std::to_string(device) + " to ask for its capability");
      }};
  return queries;
}

VoidServer::~VoidServer() = default;

// Each entry is bound to this object, so the table must not outlive the server; run_loop() keeps
// it as a local.
VoidServer::CommandTable VoidServer::commands() {
  using base_server::bound;
  return {{"ping", bound(this, &VoidServer::handle_ping)},
          {"load_model", bound(this, &VoidServer::handle_load_model)},
          {"predict", bound(this, &VoidServer::handle_predict)},
          {"predict_pass2", bound(this, &VoidServer::handle_predict_pass2)},
          {"unload", bound(this, &VoidServer::handle_unload)},
          {"shutdown", bound(this, &VoidServer::handle_shutdown)}};
}

void VoidServer::run_loop() {
  // The reader stays in this frame for the whole loop, which is why the lambda may capture it by
  // reference.
  base_server::BoundedCommandLines lines = base_server::command_lines(base_server::REQUEST_LINE_LIMIT);
  run_loop([&lines] { return lines.next(); });
}

// Takes its lines from any source, so the loop can be driven without the process's real input.
void VoidServer::run_loop(const std::function<std::optional<base_server::BoundedLine>()>& next_line) {
  // Readiness is sent before the sweep, so a slow clean-up of old folders does not delay the
  // parent's signal. The sweep still finishes before the first request is read.
  emit(protocol::server_ready());
  debug("Server ready, waiting for commands...");
  sweep_stale_staging();
  const CommandTable table = commands();
  const base_server::CommandRules rules = command_rules();
  base_server::serve_lines(next_line, line_rules(), &emit, [&](const base_server::Request& request) {
    return base_server::serve_command(table, rules, &emit, request);
  });
  debug("Server loop ended");
}

void VoidServer::_respond(const Json& req_id, bool success, const Json& data) {
  emit(protocol::response(req_id, success, data));
}

void VoidServer::handle_ping(const Json& req_id, const Json& /*params*/) {
  Json data = {{"model_loaded", _pipeline != nullptr}};
  const Json card = app::gpu_availability::cuda_ping_fields();
  // The card's fields are merged into the same flat object, and a field of the same name would
  // replace the one set above.
  for (const auto& [key, value] : card.items()) data[key] = value;
  _respond(req_id, true, data);
}

void VoidServer::handle_unload(const Json& req_id, const Json& /*params*/) {
  // Unloading comes before the reply, so a parent that reads "unloaded" knows the server has
  // already let go of its models. With nothing loaded the resets do nothing and the reply is the
  // same.
  _unload();
  _respond(req_id, true, {{"status", "unloaded"}});
}

void VoidServer::handle_shutdown(const Json& req_id, const Json& /*params*/) {
  // The models are released before the reply here too, so the parent hears of the shutdown only
  // afterwards.
  _unload();
  _respond(req_id, true, {{"status", "shutdown"}});
}

// The objects are dropped before the CUDA cleanup, since memory they still held could not be given
// back. The reuse flag and the loaded pass are cleared along with them, so no state is left
// describing a pipeline that is gone.
void VoidServer::_unload() {
  _pipeline.reset();
  _vae.reset();
  _generator.reset();
  _config.reset();
  _config_ok_for_reuse = false;
  _loaded_pass.reset();
  _cleanup_cuda();
  debug("Pipeline unloaded");
}

}  // namespace twk::void_host
