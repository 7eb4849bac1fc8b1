#pragma once
// The application's side of one engine-host child process. An EngineLink starts
// its host at the first request, writes one JSON request per line to the host's
// standard input, turns the events on its standard output into the caller's
// callbacks, guards each request with a no-progress time-out and a stall guard,
// keeps the host's standard error in a log file, and recycles the host when a
// request cannot end in order. One request runs at a time.

#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/threads.hpp"

namespace twk::app::card_residency {
class ShortageGuard;
}

namespace twk::engine_link {

// current, total, message of each progress event (0, 1 and "" when absent).
using ProgressCallback = MessageProgress;
using StageCallback = std::function<void(const std::string& message)>;
// A copy of each artifact event's data.
using ArtifactCallback = std::function<void(const Json& data)>;
// The card-memory shortage guard's finding, as the guard hands it over.
using ShortageCallback = std::function<void(const Json& finding)>;

// The failure of a request as its owner sees it; nothing but its text.
class ServerError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ServerError"; }
};

inline constexpr std::string_view POLL_INTERVAL_ENV = "TARNWICK_PROXY_POLL_INTERVAL_SEC";

namespace detail {

inline constexpr std::array<std::string_view, 8> STALL_GUARDED_COMMANDS = {
    "generate",   "batch_explore",        "run",             "recover",
    "trimap_flow", "trimap_guarded_walks", "temporal_smooth", "memory_preflight"};

struct StallTimes {
  double silence_sec;
  double gpu_idle_silence_sec;
  double no_heartbeat_sec;
};

inline constexpr std::array<std::pair<std::string_view, StallTimes>, 5> STALL_DEFAULTS = {{
    {"zimage", {180.0, 60.0, 30.0}},
    {"flux2", {180.0, 60.0, 30.0}},
    {"krea2", {300.0, 100.0, 30.0}},
    {"ltx", {600.0, 200.0, 30.0}},
    {"matting", {600.0, 200.0, 30.0}},
}};
inline constexpr StallTimes STALL_FALLBACK = {300.0, 100.0, 30.0};
inline constexpr double STALL_GPU_IDLE_PCT = 5.0;
inline constexpr int STALL_MIN_GPU_SAMPLES = 3;

}  // namespace detail

// The stall guard's thresholds for one engine environment.
struct StallPolicy {
  bool enabled = true;
  double silence_sec = 300.0;
  double gpu_idle_silence_sec = 100.0;
  double no_heartbeat_sec = 45.0;
  double gpu_idle_pct = detail::STALL_GPU_IDLE_PCT;
  int min_gpu_samples = detail::STALL_MIN_GPU_SAMPLES;
  std::set<std::string, std::less<>> commands = {detail::STALL_GUARDED_COMMANDS.begin(),
                                                 detail::STALL_GUARDED_COMMANDS.end()};

  bool operator==(const StallPolicy&) const = default;
};

// The policy of environment tag `env`: the engine's row of the table (or the
// fallback), changed by the TARNWICK_GEN_STALL_* settings and their per-engine
// twins TARNWICK_<ENGINE>_STALL_*, read now.
StallPolicy stall_policy_for(std::string_view env);

namespace detail {

// Settings from the process environment; a number that does not parse is logged
// ("Invalid %s=%r; using %.3f") and replaced by the default.
bool env_bool(std::string_view name, bool fallback);
double env_float(std::string_view name, double fallback, double min_value = 0.0);
std::string stall_env_key(std::string_view env);
double stall_setting(std::string_view key, std::string_view suffix, double fallback);

// The CPU budget sent with each request; an empty object when the budget fails.
Json cpu_fields(std::string_view server);

// One heartbeat's card use: when it arrived (seconds) and the percentage.
struct GpuSample {
  double time;
  double percent;
};

struct StallReadings {
  double now = 0.0;
  double quiet_for = 0.0;       // since the last progress, stage or artifact
  double heartbeat_age = 0.0;   // since the last heartbeat
  double heartbeat_idle = 0.0;  // idle time the last heartbeat reported
  const std::deque<GpuSample>* gpu_samples = nullptr;  // oldest first
  bool heartbeat_seen = false;
};

// "engine stopped responding", "no progress", "no progress, GPU idle", or none
// when the host is not judged stalled.
std::optional<std::string> stall_verdict(const StallPolicy& policy, const StallReadings& r);

struct Shared;
struct ChildRecord;
struct ChildThread;

}  // namespace detail

struct EngineLinkConfig {
  std::string env;  // the engine environment's tag
  // The interpreter that runs the host script; none: server_script is the host
  // program itself and is started directly.
  std::optional<std::filesystem::path> python_exe;
  // Its stem names the label, the log file, the stop file and the CPU budget.
  std::filesystem::path server_script;
  std::filesystem::path repo_root;  // every child's working folder
  double startup_timeout = 60.0;
  std::map<std::string, std::string> extra_env;
  std::string display_name;  // empty: the tag
  // Thresholds in place of the environment's (tests).
  std::optional<StallPolicy> stall_policy;
};

struct RequestOptions {
  ProgressCallback on_progress;
  StageCallback on_stage;
  ArtifactCallback on_artifact;
  std::optional<double> timeout;  // seconds without progress; none: DEFAULT_TIMEOUT
  ShortageCallback on_shortage;
};

struct UnloadOptions {
  double lock_timeout = 0.25;
  double request_timeout = 60.0;
};

// The parent side of one engine host: starts it, sends it requests one at a time
// and turns its events into callbacks.
class EngineLink {
 public:
  static constexpr double DEFAULT_TIMEOUT = 600.0;

  // Starts nothing: the first request starts the host.
  explicit EngineLink(EngineLinkConfig config);
  // A host still running is stopped, as by abort.
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  const std::string& env() const noexcept { return env_; }
  // "<script stem>[<env>]", the link's tag in its log lines and failure texts.
  const std::string& label() const noexcept { return _label; }

  // Whether the host this link started is there to take a request. Never waits.
  bool has_live_child() const;

  // Runs one host command and returns its response's data. ServerError for every
  // failure of the request; what a callback throws passes unchanged.
  Json request(std::string_view command, const Json& params = nullptr,
               const RequestOptions& options = {});

  // The orderly end: a shutdown line, up to `timeout` seconds for the host to
  // leave, then a stop of its process tree. The link then refuses requests.
  void close(double timeout = 5.0);
  // The hard end, from any thread: wakes the waiting request with `reason` and
  // stops the process tree. The link then refuses requests.
  void abort(std::string_view reason = "cancelled");
  // Sends "unload" when the host is idle; false when a request runs (found within
  // lock_timeout) or there is no live host.
  bool try_unload(const UnloadOptions& options = {});
  // Whether a request holds the link now (the link stayed busy for lock_timeout).
  bool request_in_flight(double lock_timeout = 0.25);

  // Leaves `payload` beside the running host as its next request; the note's
  // path, or none when no note was written.
  std::optional<std::string> leave_first_request(const Json& payload);

 private:
  void _ensure_proc();
  void _clear_ended_child();
  std::map<std::string, std::string> _child_env();
  void _wait_for_ready(const std::shared_ptr<detail::ChildRecord>& proc);
  Json _request(std::string_view command, const Json& params, const RequestOptions& options,
                app::card_residency::ShortageGuard* shortage);
  // After an abort: the progress the host reports until it has gone (its
  // stop ends it within proc_handles::ENDED_WAIT_S), so that a stopped run's
  // count takes in every frame it wrote after the abort was asked.
  void _hear_out(const std::string& req_id, const RequestOptions& options);
  template <class F>
  void _call_back(F&& call);
  void _send_raw(const Json& payload);
  bool _should_use_stall_guard(std::string_view command) const;
  void _kill_and_reset();
  void _drain_inbox();
  static std::string _exit_suffix(const std::shared_ptr<detail::ChildRecord>& proc);
  void _terminate_process_tree(detail::ChildRecord& proc);
  std::string _stderr_hint() const;

  const std::string env_;
  const std::optional<std::filesystem::path> _python_exe;
  const std::filesystem::path _server_script;
  const std::filesystem::path _repo_root;
  const std::string _label;
  const std::string _display_name;
  const double _startup_timeout;
  const std::map<std::string, std::string> _extra_env;
  const double _poll_interval_sec;
  const StallPolicy _stall_policy;

  // What the child's threads and the lock-free operations share with the link.
  std::shared_ptr<detail::Shared> shared_;
  // Held for the whole of a request, and by close.
  std::timed_mutex _lock;
  // The current child's reader, as the event it sets when it ends.
  std::shared_ptr<threads::Event> _reader_thread;  // lock
  bool _heartbeat_supported = false;               // lock
  std::string _next_request_id;                    // lock; empty: none drawn yet
  // The reader and drain threads of the current child and of earlier ones
  // still reading; the link's end asks each to stop and waits for it.
  std::vector<detail::ChildThread> _threads;  // lock
};

}  // namespace twk::engine_link
