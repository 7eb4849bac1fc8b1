#include "app/engine_host/cleanup_wrapper.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

#include "app/engine_host/messages/void.hpp"
#include "app/engine_host/protocol.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace twk::app::cleanup_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace host_child = engine_host::host_child;
namespace protocol = engine_host::protocol;

std::shared_ptr<log::Logger> logger() { return log::get("app.cleanup_wrapper"); }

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

}  // namespace

WrapperConfig WrapperConfig::from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("the wrapper configuration must be a JSON object");
  return {.void_host = host_child::config_path(config, "void_host").value_or(""),
          .void_root = host_child::config_path(config, "void_root").value_or(""),
          .model_path = host_child::config_path(config, "model_path").value_or(""),
          .transformer_path = host_child::config_path(config, "transformer_path").value_or(""),
          .transformer_path_pass2 = host_child::config_path(config, "transformer_path_pass2"),
          .raft_weights = host_child::config_path(config, "raft_weights")};
}

VoidHostWrapper::VoidHostWrapper(WrapperConfig config)
    : config_(std::move(config)), host_(std::string(HOST), config_.void_host, host_args(config_), log_ready) {}

bool VoidHostWrapper::pass2_available() const {
  std::error_code ec;
  return config_.transformer_path_pass2 && config_.raft_weights &&
         stdfs::is_regular_file(*config_.transformer_path_pass2, ec) && stdfs::is_regular_file(*config_.raft_weights, ec);
}

std::optional<pid_t> VoidHostWrapper::child_pid() const { return host_.pid(); }

void VoidHostWrapper::cancel() { host_.cancel(); }

Json VoidHostWrapper::request(const std::string& command, const Json& params, const OnProgress& on_progress,
                              const OnStage& on_stage) {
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

void VoidHostWrapper::preload(const std::string& gpu_memory_mode, const std::string& sample_size) {
  namespace messages = engine_host::messages::cleanup;
  request("load_model",
          options::to_request<messages::Settings>({.gpu_memory_mode = gpu_memory_mode, .sample_size = sample_size},
                                                  messages::SETTINGS),
          {}, {});
}

std::optional<PassResult> VoidHostWrapper::pass(const std::string& command, const Json& named,
                                                const OnProgress& on_progress, const OnStage& on_stage) {
  Json params = named;
  params["dump_raw_levels"] = true;
  if (const Json* delivery = json::find(named, "delivery"); delivery != nullptr && delivery->is_object()) {
    params["raw_dump_dir"] = delivery->value("dir", Json());
    params["delivery_stem"] = delivery->value("stem", Json());
    params["delivery_first"] = delivery->value("first", Json());
    params["delivery_count"] = delivery->value("count", Json());
    params.erase("delivery");
  }
  const auto started = std::chrono::steady_clock::now();
  const Json data = request(command, params, on_progress, on_stage);
  const std::optional<double> elapsed = protocol::number_member(data, "elapsed_sec");
  return PassResult{.elapsed_sec = elapsed.value_or(clock::seconds_since(started))};
}

std::optional<PassResult> VoidHostWrapper::predict(const Json& named, const OnProgress& on_progress,
                                                   const OnStage& on_stage) {
  return pass("predict", named, on_progress, on_stage);
}

std::optional<PassResult> VoidHostWrapper::predict_pass2(const Json& named, const OnProgress& on_progress,
                                                         const OnStage& on_stage) {
  return pass("predict_pass2", named, on_progress, on_stage);
}

}  // namespace twk::app::cleanup_wrapper
