/*
 * Runs cleanup passes in a child host process, turning a job's named arguments into request
 * messages and the host's events into callbacks. The configuration fixes the child's arguments at
 * construction. Preloading and both passes build their params from option tables and go through
 * request, which hands the command to host_; cancelling and the process id are forwarded to that
 * same member.
 */
#include "app/engine_host/cleanup_wrapper.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "app/engine_host/messages/void.hpp"
#include "app/engine_host/protocol.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/options.hpp"

namespace twk::app::cleanup_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace host_child = engine_host::host_child;
namespace cleanup = engine_host::messages::cleanup;
namespace protocol = engine_host::protocol;

std::shared_ptr<log::Logger> logger() { return log::get("app.cleanup_wrapper"); }

// Paths missing from the configuration arrive as empty strings, so each flag is still followed by
// a value and the later arguments keep their places.
std::vector<std::string> host_args(const WrapperConfig& config) {
  std::vector<std::string> args = {"--server",     "--void-root",      config.void_root,
                                   "--model-path", config.model_path, "--transformer-path",
                                   config.transformer_path};
  // The second pass is offered only with both of its files.
  if (config.transformer_path_pass2 && config.raft_weights) {
    args.insert(args.end(), {"--transformer-path-pass2", *config.transformer_path_pass2, "--raft-weights",
                             *config.raft_weights});
  }
  return args;
}

void log_ready(const Json& ping_data) { logger()->info("void_host ready: {}", json::dumps(ping_data)); }

// A message of the job's named arguments, read through the table the host
// reads it back with, and written again: only what the host reads is sent.
template <class T, std::size_t N>
Json sent(const Json& named, const options::Option<T> (&table)[N]) {
  return options::to_request<T>(options::from_request<T>(named, table), table);
}

// A pass's params: its own keys, the run settings, the delivery switch (on)
// and the delivery of the job's "delivery" map.
template <class T, std::size_t N>
Json pass_params(const Json& named, const options::Option<T> (&own)[N]) {
  // Each update overwrites keys already present, so the order below is also the precedence: own
  // keys first, delivery last.
  Json params = sent(named, own);
  params.update(sent(named, cleanup::SETTINGS));
  params.update(options::to_request(cleanup::DumpRaw{.dump_raw_levels = true}, cleanup::DUMP_RAW));
  // The nested map is read through the job's table and written through the host's, so the two
  // sides may name a key differently. Its members end up at the top level of params; without such
  // an object nothing is added.
  if (const Json* delivery = json::find(named, "delivery"); delivery != nullptr && delivery->is_object()) {
    params.update(options::to_request(options::from_request<cleanup::Delivery>(*delivery, cleanup::JOB_DELIVERY),
                                      cleanup::DELIVERY));
  }
  return params;
}

}  // namespace

WrapperConfig WrapperConfig::from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("the wrapper configuration must be a JSON object");
  // The first four paths fall back to empty text, so their absence is not refused here. The two
  // second-pass files stay optional, which lets host_args and pass2_available tell whether they
  // were given.
  return {.void_host = host_child::config_path(config, "void_host").value_or(""),
          .void_root = host_child::config_path(config, "void_root").value_or(""),
          .model_path = host_child::config_path(config, "model_path").value_or(""),
          .transformer_path = host_child::config_path(config, "transformer_path").value_or(""),
          .transformer_path_pass2 = host_child::config_path(config, "transformer_path_pass2"),
          .raft_weights = host_child::config_path(config, "raft_weights")};
}

// host_ is built from the member config_, since the parameter has been moved from by then; config_
// must therefore be declared before host_ in the class.
VoidHostWrapper::VoidHostWrapper(WrapperConfig config)
    : config_(std::move(config)), host_(std::string(HOST), config_.void_host, host_args(config_), log_ready) {}

bool VoidHostWrapper::pass2_available() const {
  std::error_code ec;
  // The two optionals are tested before they are dereferenced, and the error code turns an
  // unreadable path into false instead of an exception. The files are looked up at each call,
  // while host_args checks only that the paths are set: with a path to a file that does not exist,
  // the flags are passed but this answers false.
  return config_.transformer_path_pass2 && config_.raft_weights &&
         stdfs::is_regular_file(*config_.transformer_path_pass2, ec) && stdfs::is_regular_file(*config_.raft_weights, ec);
}

std::optional<pid_t> VoidHostWrapper::child_pid() const { return host_.pid(); }

void VoidHostWrapper::cancel() { host_.cancel(); }

Json VoidHostWrapper::request(const std::string& command, const Json& params, const OnProgress& on_progress,
                              const OnStage& on_stage) {
  // The handler captures the callbacks by reference, so it is valid only until this call returns.
  // Events of other types, or with no callback to receive them, are dropped.
  return host_.request(command, params, [&](const Json& event) {
    const std::string_view type = protocol::event_type(event);
    if (type == protocol::PROGRESS && on_progress) {
      const protocol::Progress progress = protocol::read_progress(event);
      on_progress(progress.current, progress.total, progress.message);
    } else if (type == protocol::STAGE && on_stage) {
      on_stage(protocol::text_member(event, protocol::MESSAGE));
    }
  });
}

// Fills the same settings message the passes send, leaving its other fields at their defaults. The
// callbacks are empty, so request ignores progress and stage events, and the reply is discarded.
void VoidHostWrapper::preload(const std::string& gpu_memory_mode, const std::string& sample_size) {
  request("load_model",
          options::to_request<cleanup::Settings>({.gpu_memory_mode = gpu_memory_mode, .sample_size = sample_size},
                                                 cleanup::SETTINGS),
          {}, {});
}

// Yields a value whenever the request returns; an exception from it passes straight through to the
// caller.
std::optional<PassResult> VoidHostWrapper::pass(const std::string& command, const Json& params,
                                                const OnProgress& on_progress, const OnStage& on_stage) {
  const auto started = std::chrono::steady_clock::now();
  const Json data = request(command, params, on_progress, on_stage);
  // The host's own figure wins over the time measured here, which also covers the exchange with
  // the host: a reported 12.5 is returned even if the call took 13 seconds.
  const std::optional<double> elapsed = protocol::number_member(data, "elapsed_sec");
  return PassResult{.elapsed_sec = elapsed.value_or(clock::seconds_since(started))};
}

std::optional<PassResult> VoidHostWrapper::predict(const Json& named, const OnProgress& on_progress,
                                                   const OnStage& on_stage) {
  return pass("predict", pass_params(named, cleanup::PREDICT_REQUEST), on_progress, on_stage);
}

std::optional<PassResult> VoidHostWrapper::predict_pass2(const Json& named, const OnProgress& on_progress,
                                                         const OnStage& on_stage) {
  // Differs from the first pass only in the command and the table of its own keys. pass2_available
  // is not consulted here, so a caller who needs that answer asks beforehand.
  return pass("predict_pass2", pass_params(named, cleanup::PASS2_REQUEST), on_progress, on_stage);
}

}  // namespace twk::app::cleanup_wrapper
