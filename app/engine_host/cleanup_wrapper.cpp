#include "app/engine_host/cleanup_wrapper.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "app/engine_host/proc_handles.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::cleanup_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace proc_handles = engine_host::proc_handles;

constexpr std::size_t TAIL_LINES = 20;
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);

std::shared_ptr<log::Logger> logger() { return log::get("app.cleanup_wrapper"); }

std::optional<std::string> text_of(const Json& config, std::string_view key) {
  const Json* value = json::find(config, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ValueError("the wrapper configuration's " + std::string(key) + " must be a path");
  return value->get<std::string>();
}

}  // namespace

struct VoidHostWrapper::Child {
  process::Child proc;
  std::unique_ptr<process::LineReader> out;
  std::string program;
  std::string stop_file;
  std::atomic<bool> cancelled{false};  // set by cancel before it stops the tree
  std::mutex tail_mutex;
  std::deque<std::string> tail;  // tail_mutex
  std::thread drain;

  std::string tail_text() {
    const std::lock_guard lock(tail_mutex);
    return text::join(std::vector<std::string>(tail.begin(), tail.end()), " | ");
  }
  // The program and the last lines of its standard error, for a failure's text.
  // Called once the child is stopped: a child still alive with its standard
  // error open would keep the reader, and this join, waiting.
  std::string failure(const std::string& what) {
    if (drain.joinable()) drain.join();
    const std::string last = tail_text();
    return "void_host (" + program + ") " + what + (last.empty() ? "" : "; stderr tail: " + last);
  }
};

WrapperConfig WrapperConfig::from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("the wrapper configuration must be a JSON object");
  return {.void_host = text_of(config, "void_host").value_or(""),
          .void_root = text_of(config, "void_root").value_or(""),
          .model_path = text_of(config, "model_path").value_or(""),
          .transformer_path = text_of(config, "transformer_path").value_or(""),
          .transformer_path_pass2 = text_of(config, "transformer_path_pass2"),
          .raft_weights = text_of(config, "raft_weights")};
}

VoidHostWrapper::VoidHostWrapper(WrapperConfig config) : config_(std::move(config)) {
  if (config_.void_host.empty()) config_.void_host = process::program_beside("void_host").string();
}

VoidHostWrapper::~VoidHostWrapper() {
  const std::lock_guard calls(calls_);
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = child_;
  }
  if (!child) return;
  if (child->proc.write_stdin(json::dumps(Json{{"id", "shutdown"}, {"command", "shutdown"}}) + "\n")) {
    child->proc.close_stdin();
    child->proc.wait_for(SHUTDOWN_WAIT);
  }
  drop_child();
}

bool VoidHostWrapper::pass2_available() const {
  std::error_code ec;
  return config_.transformer_path_pass2 && config_.raft_weights &&
         stdfs::is_regular_file(*config_.transformer_path_pass2, ec) && stdfs::is_regular_file(*config_.raft_weights, ec);
}

std::optional<pid_t> VoidHostWrapper::child_pid() const {
  const std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->proc.pid();
}

void VoidHostWrapper::start() {
  std::vector<std::string> argv = {config_.void_host,   "--server",         "--void-root", config_.void_root,
                                   "--model-path",      config_.model_path, "--transformer-path",
                                   config_.transformer_path};
  // The second pass is offered only with both of its files.
  if (config_.transformer_path_pass2 && config_.raft_weights) {
    argv.insert(argv.end(), {"--transformer-path-pass2", *config_.transformer_path_pass2, "--raft-weights",
                             *config_.raft_weights});
  }
  auto child = std::make_shared<Child>();
  child->program = config_.void_host;
  child->stop_file = proc_handles::new_stop_file("void_host");
  std::map<std::string, std::string> env = process::current_environment();
  env[std::string(proc_handles::STOP_FILE_ENV)] = child->stop_file;
  try {
    child->proc = process::spawn(argv, {.env = env,
                                        .in = process::Stream::Pipe,
                                        .out = process::Stream::Pipe,
                                        .err = process::Stream::Pipe});
  } catch (const std::exception& e) {
    throw RuntimeError("void_host (" + config_.void_host + ") could not start: " + e.what());
  }
  proc_handles::register_child(child->proc.pid(), "void_host");
  child->out = std::make_unique<process::LineReader>(child->proc.stdout_fd());
  child->drain = std::thread([raw = child.get(), fd = child->proc.stderr_fd()] {
    process::LineReader err(fd);
    while (const std::optional<std::string> line = err.read_line()) {
      const std::lock_guard lock(raw->tail_mutex);
      raw->tail.push_back(*line);
      if (raw->tail.size() > TAIL_LINES) raw->tail.pop_front();
    }
  });
  {
    const std::lock_guard lock(child_mutex_);
    child_ = child;
  }
  for (;;) {
    const std::optional<std::string> line = child->out->read_line();
    if (!line) {
      drop_child();
      const std::string text = child->failure("ended before it was ready");
      throw RuntimeError(text);
    }
    try {
      if (json::parse(*line).value("type", "") == "server_ready") break;
    } catch (const ValueError&) {
      // Not a protocol line: nothing to read in it.
    }
  }
  pinged_ = false;
}

void VoidHostWrapper::drop_child() {
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  if (!child) return;
  if (!child->proc.poll()) proc_handles::stop_process_tree(child->proc.pid(), child->stop_file);
  child->proc.wait();
  if (child->drain.joinable()) child->drain.join();
  proc_handles::unregister_child(child->proc.pid());
}

void VoidHostWrapper::cancel() {
  std::optional<std::pair<pid_t, std::string>> running;
  {
    const std::lock_guard lock(child_mutex_);
    if (child_) {
      child_->cancelled = true;
      running.emplace(child_->proc.pid(), child_->stop_file);
    }
  }
  // By process id alone: the thread in a request keeps reading until the output ends.
  if (running) proc_handles::stop_process_tree(running->first, running->second);
}

Json VoidHostWrapper::request(const std::string& command, const Json& params, const OnProgress& on_progress,
                              const OnStage& on_stage) {
  const std::lock_guard calls(calls_);
  std::shared_ptr<Child> child;
  {
    const std::lock_guard lock(child_mutex_);
    child = child_;
  }
  // A child that was cancelled or ended since its last request (a cancel that
  // came after its reply) is let go: the request goes to a fresh one.
  if (child && (child->cancelled || child->proc.poll())) {
    drop_child();
    child.reset();
  }
  if (!child) {
    start();
    const std::lock_guard lock(child_mutex_);
    child = child_;
  }
  if (!pinged_ && command != "ping") {
    pinged_ = true;
    const std::string id = hash::uuid4_hex().substr(0, 8);
    child->proc.write_stdin(json::dumps(Json{{"id", id}, {"command", "ping"}}) + "\n");
    while (const std::optional<std::string> line = child->out->read_line()) {
      Json event;
      try {
        event = json::parse(*line);
      } catch (const ValueError&) {
        continue;
      }
      if (event.value("type", "") != "response") continue;
      logger()->info("void_host ready: {}", json::dumps(event.value("data", Json::object())));
      break;
    }
  }
  const std::string id = hash::uuid4_hex().substr(0, 8);
  if (!child->proc.write_stdin(json::dumps(Json{{"id", id}, {"command", command}, {"params", params}}) + "\n")) {
    drop_child();
    const std::string text = child->failure("no longer reads its requests");
    throw RuntimeError(text);
  }
  // A callback's own exception leaves the pass where it stands, and the child
  // with it; the next call starts a fresh one.
  const auto relay = [this](const std::function<void()>& callback) {
    try {
      callback();
    } catch (...) {
      drop_child();
      throw;
    }
  };
  for (;;) {
    const std::optional<std::string> line = child->out->read_line();
    if (!line) {
      drop_child();
      const std::string text = child->failure("ended during " + command);
      throw RuntimeError(text);
    }
    Json event;
    try {
      event = json::parse(*line);
    } catch (const ValueError&) {
      continue;
    }
    const std::string type = event.value("type", "");
    if (type == "progress" && on_progress) {
      relay([&] {
        on_progress(values::to_int(event.value("current", Json(0))), values::to_int(event.value("total", Json(0))),
                    event.value("message", ""));
      });
    } else if (type == "stage" && on_stage) {
      relay([&] { on_stage(event.value("message", "")); });
    } else if (type == "response" && event.value("id", Json()) == Json(id)) {
      const Json data = event.value("data", Json::object());
      if (event.value("success", false)) return data;
      // An out-of-memory text stays one: is_oom reads it from the error.
      throw RuntimeError(data.is_object() ? data.value("error", "void_host failed " + command)
                                          : "void_host failed " + command);
    }
  }
}

void VoidHostWrapper::preload(const std::string& gpu_memory_mode, const std::string& sample_size) {
  request("load_model", {{"gpu_memory_mode", gpu_memory_mode}, {"sample_size", sample_size}}, {}, {});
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
  const Json* elapsed = json::find(data, "elapsed_sec");
  return PassResult{.elapsed_sec = elapsed != nullptr && elapsed->is_number()
                                       ? elapsed->get<double>()
                                       : std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                                             .count()};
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
