#include "app/engine_host/segmentation_wrapper.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/engine_host/proc_handles.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::segmentation_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace proc_handles = engine_host::proc_handles;

constexpr std::size_t TAIL_LINES = 20;
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);

std::optional<std::string> text_of(const Json& config, std::string_view key) {
  const Json* value = json::find(config, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ValueError("the wrapper configuration's " + std::string(key) + " must be a path");
  return value->get<std::string>();
}

// A protocol line as an object; none for any other line.
std::optional<Json> event_of(const std::string& line) {
  try {
    Json event = json::parse(line);
    if (event.is_object()) return event;
  } catch (const ValueError&) {
    // Not a protocol line: nothing to read in it.
  }
  return std::nullopt;
}

}  // namespace

struct Sam3HostWrapper::Child {
  process::Child proc;
  std::unique_ptr<process::LineReader> out;
  std::string program;
  std::string stop_file;
  std::atomic<bool> cancelled{false};  // set by cancel before it stops the tree
  std::mutex tail_mutex;
  std::deque<std::string> tail;  // tail_mutex
  std::thread drain;

  // The program and the last lines of its standard error, for a failure's text.
  // Called once the child is stopped: a child still alive with its standard
  // error open would keep the reader, and this join, waiting.
  std::string failure(const std::string& what) {
    if (drain.joinable()) drain.join();
    const std::lock_guard lock(tail_mutex);
    const std::string last = text::join(std::vector<std::string>(tail.begin(), tail.end()), " | ");
    return "sam3_host (" + program + ") " + what + (last.empty() ? "" : "; stderr tail: " + last);
  }
};

WrapperConfig WrapperConfig::from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("the wrapper configuration must be a JSON object");
  return {.sam3_host = text_of(config, "sam3_host").value_or(""),
          .checkpoint_dir = text_of(config, "sam3_checkpoint_dir").value_or("")};
}

Sam3HostWrapper::Sam3HostWrapper(WrapperConfig config) : config_(std::move(config)) {
  if (config_.sam3_host.empty()) config_.sam3_host = process::program_beside("sam3_host").string();
}

Sam3HostWrapper::~Sam3HostWrapper() {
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

std::optional<pid_t> Sam3HostWrapper::child_pid() const {
  const std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->proc.pid();
}

void Sam3HostWrapper::start() {
  const std::vector<std::string> argv = {config_.sam3_host, "--checkpoint-dir", config_.checkpoint_dir, "--server"};
  auto child = std::make_shared<Child>();
  child->program = config_.sam3_host;
  child->stop_file = proc_handles::new_stop_file("sam3_host");
  std::map<std::string, std::string> env = process::current_environment();
  env[std::string(proc_handles::STOP_FILE_ENV)] = child->stop_file;
  try {
    child->proc = process::spawn(argv, {.env = env,
                                        .in = process::Stream::Pipe,
                                        .out = process::Stream::Pipe,
                                        .err = process::Stream::Pipe});
  } catch (const std::exception& e) {
    throw RuntimeError("sam3_host (" + config_.sam3_host + ") could not start: " + e.what());
  }
  proc_handles::register_child(child->proc.pid(), "sam3_host");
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
    const std::optional<Json> event = event_of(*line);
    if (event && event->value("type", "") == "server_ready") return;
  }
}

void Sam3HostWrapper::drop_child() {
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

void Sam3HostWrapper::cancel() {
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

Json Sam3HostWrapper::request(const std::string& command, const Json& params, const OnProgress& on_progress,
                              const OnFrameMask& on_frame_mask) {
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
  const std::string id = hash::uuid4_hex().substr(0, 8);
  if (!child->proc.write_stdin(json::dumps(Json{{"id", id}, {"command", command}, {"params", params}}) + "\n")) {
    drop_child();
    const std::string text = child->failure("no longer reads its requests");
    throw RuntimeError(text);
  }
  // A callback's own exception leaves the request where it stands, and the
  // child with it: its session is lost, and the next request starts afresh.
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
    const std::optional<Json> event = event_of(*line);
    if (!event || event->value("id", Json()) != Json(id)) continue;
    const std::string type = event->value("type", "");
    if (type == "progress" && on_progress) {
      relay([&] {
        on_progress(values::to_int(event->value("current", Json(0))), values::to_int(event->value("total", Json(0))),
                    event->value("message", ""));
      });
    } else if (type == "frame_mask" && on_frame_mask) {
      relay([&] { on_frame_mask(*event); });
    } else if (type == "response") {
      const Json data = event->value("data", Json::object());
      if (event->value("success", false)) return data;
      const Json* error = json::find(data, "error");
      throw RuntimeError(error != nullptr && error->is_string() ? error->get<std::string>()
                                                                : "sam3_host failed " + command);
    }
  }
}

Json Sam3HostWrapper::start_video_session(const Json& params, const OnProgress& on_progress) {
  return request("start_video_session", params, on_progress);
}

Json Sam3HostWrapper::add_prompt(const Json& params) { return request("add_prompt", params); }

Json Sam3HostWrapper::propagate(const Json& params, const OnProgress& on_progress, const OnFrameMask& on_frame_mask) {
  return request("propagate", params, on_progress, on_frame_mask);
}

Json Sam3HostWrapper::close_video_session(const Json& params) { return request("close_video_session", params); }

}  // namespace twk::app::segmentation_wrapper
