#pragma once
// farm_host: the persistent farm worker. It watches one inbox folder for task
// requests ("<id>.json"), claims each by renaming it ("<id>.json.claimed"), runs
// it through the farm task module on one worker thread per GPU, and answers in
// the job folder with the result file and the done marker "server.done". Each
// worker keeps its own service cache (and with it its GPU's engine) alive from
// one task to the next, which is what the persistent worker is for.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/farm/cli/farm_task.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace twk::farm_host {

namespace detail {

// The worker's log channel.
std::shared_ptr<log::Logger> logger();

// A pending request "<id>.json" is claimed by renaming it to "<id>.json.claimed".
inline constexpr std::string_view CLAIM_SUFFIX = ".claimed";
// Asks a supervised session to end once nothing is pending or running.
inline constexpr std::string_view STOP_MARKER = ".stop";
// The inbox's folder of claimed requests that could not be run, kept for the
// farm side to look at under their pending names.
inline constexpr std::string_view FAILED_DIR = "failed";
// A request holds a few paths; a file larger than this is none.
inline constexpr std::uint64_t REQUEST_LIMIT = std::uint64_t{4} << 20;
// Test hook: seconds a worker's first claim waits between counting itself busy
// and the rename, so tests can hold a claim open while the supervision loop looks.
inline constexpr std::string_view CLAIM_DELAY_ENV = "TARNWICK_FARM_TEST_CLAIM_DELAY_SEC";

// The session's busy/idle record, shared by the workers and the supervision
// loop. Each enter_claim is matched by one leave_claim (nothing claimed) or one
// mark_done (the claimed task ended), with mark_claimed between.
class SessionState {
 public:
  using Clock = std::function<double()>;
  // `clock` gives seconds; the monotonic clock when none is given.
  explicit SessionState(Clock clock = {});

  void enter_claim();
  void leave_claim();
  void mark_claimed();
  void mark_done();
  // (workers claiming or running, seconds since work was last taken or finished)
  std::pair<int, double> snapshot() const;

  // Raised by the supervision loop while it decides to exit; workers start no
  // claim while it is up. Read and written without the lock.
  std::atomic<bool> draining{false};

 private:
  mutable std::mutex _lock;
  Clock _clock;
  int _running = 0;         // _lock
  double _last_activity;    // _lock
};

// One stage line "STAGE: <msg>" on standard output, flushed: the farm manager's
// plugin reads these as its stage protocol. Messages are plain ASCII.
void emit_stage(std::string_view msg);

// Whether `name` ends in ".json" (any letter case) and does not begin with ".".
bool is_request_name(std::string_view name);

// Deletes one file, ignoring every file-system failure.
void safe_unlink(const std::filesystem::path& p) noexcept;

// The oldest pending request, claimed by this process, with "_claimed_path"
// set to its claim file; none when nothing could be claimed. On the way, text
// that is no JSON document is logged and deleted, and a claimed entry that
// cannot be read, is no regular file, is larger than REQUEST_LIMIT or holds no
// JSON object is set aside.
std::optional<Json> claim_next(const std::filesystem::path& inbox);

// Whether the inbox holds a request that can be claimed now; false when it
// cannot be listed.
bool has_pending(const std::filesystem::path& inbox);

// Ends this process's claim: the claim file and its owner's record go.
void release_claim(const std::filesystem::path& claim) noexcept;
// Ends this process's claim of a request it will not run: the request gets its
// pending name back (left claimed, for the next session to settle, when that
// name is taken meanwhile) and its owner's record goes.
void give_back(const std::filesystem::path& claim) noexcept;
// Moves a claim that will not be run into the inbox's FAILED_DIR under its
// pending name (numbered when that is taken) and logs why, in one line; a
// claim that cannot be moved is deleted. Either way its id is free again.
void set_aside(const std::filesystem::path& claim, const std::string& reason);

// At start-up: claims whose owner no longer runs get their pending names back
// (`reclaim`) or are deleted, and those owners' records go. Claims of a live
// worker, such as another session's on the same inbox, stay. OSError when the
// inbox cannot be listed.
void settle_orphans(const std::filesystem::path& inbox, bool reclaim);

// Runs one claimed request through the farm task module and writes its result
// file, then its done marker ("0" success, "2" cancelled, "1" anything else),
// then releases the claim. A request naming no usable job folder is set aside;
// one naming a folder but no usable task file is answered there as failed,
// then set aside. A stop asked of `stop` cancels the running task as its
// cancel file does.
void process(const Json& req, app::cli::farm_task::ServiceCache& cache,
             const std::optional<std::string>& default_config, std::stop_token stop = {});

// Claims and runs requests back to back until `stop` is asked or an error
// leaves the loop; the cache is then torn down, which shuts its hosts down.
// The stop cancels the task in hand (answered "2"), and a request claimed as
// it came is given back. `state` is null in an unsupervised session.
void worker_loop(const std::filesystem::path& inbox, app::cli::farm_task::ServiceCache& cache,
                 double poll, SessionState* state, const std::optional<std::string>& default_config,
                 std::stop_token stop);

// GPUs that "nvidia-smi -L" lists (lines beginning "GPU "), at least 1; 1 when
// the tool is missing, fails, runs past 15 seconds or `stop_signal` is set
// while it runs.
int detect_gpu_count(const std::atomic<int>* stop_signal = nullptr);

// "Kind: message" of a failure, the form the crash result and logs carry.
std::string error_text(const std::exception& e);

}  // namespace detail

// The most workers a session runs: more cards than a machine holds, while each
// worker is a thread with engines of its own.
inline constexpr int MAX_GPU_WORKERS = 64;

struct ServeOptions {
  // A worker's sleep when it finds nothing to do; the supervision loop sleeps the
  // smaller of this and one second.
  double poll = 0.5;
  // Worker count, at most MAX_GPU_WORKERS; 0 or less: detect.
  int gpus = 0;
  // Above 0: the session ends after this many seconds without work, or on the
  // stop marker; otherwise it runs until the process is stopped.
  double idle_timeout = 0.0;
  // Claims an earlier run left behind get their pending names back (true) or
  // are deleted (false).
  bool reclaim_orphans = false;
  // Worker configuration for requests that name none.
  std::optional<std::string> default_config;
  // A caller's own busy/idle record; a supervised session makes its own otherwise.
  detail::SessionState* state = nullptr;
  // Set to a signal's number (SIGTERM, SIGINT) by the program's handler: the
  // session then ends at once, supervised or not: no request is claimed any
  // more, the running tasks are cancelled (answered "2"), the workers shut their
  // hosts down, and a supervised session says so in a stage line. Requests
  // still pending stay for the next session. Null: only the stop marker and
  // the idle time-out end a session.
  const std::atomic<int>* stop_signal = nullptr;
};

// One session over `inbox`; 0 when it has ended.
int serve(const std::filesystem::path& inbox, const ServeOptions& options = {});

}  // namespace twk::farm_host
