/*
 * Turns matting operations into commands on one host link, built when first needed. An operation
 * that sends a request first waits for a load already running on its own thread, then goes through
 * _request, which records and sends it. mutex_ guards the link, the engine name and the records,
 * and is not held while a request is under way, so a stop can get in. load_mutex_ covers a whole
 * load and is taken before mutex_.
 */
#include "app/matting/matting_service.hpp"

#include <unistd.h>

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "app/engine_host/messages/matte.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace twk::app::matting_service {

namespace messages = engine_host::messages;

namespace {

std::shared_ptr<log::Logger> logger() { return log::get("app.matting_service"); }

}  // namespace

namespace detail {

// One load on a thread of its own, shared by the scope, its askers and the service's waiters. The
// three flags change only under the mutex. The service is held by a bare pointer, so it must
// outlive the load.
struct Ahead {
  MattingService* service;
  std::string engine;
  LoadReports reports;
  Json params;

  std::mutex mutex;
  std::condition_variable ended;
  bool started = false;
  bool done = false;
  bool closed = false;
  std::thread thread;

  Ahead(MattingService* owner, std::string engine_id, LoadReports load_reports, Json load_params)
      : service(owner),
        engine(std::move(engine_id)),
        reports(std::move(load_reports)),
        params(std::move(load_params)) {}

  ~Ahead() {
    if (thread.joinable()) thread.join();
  }

  void start() {
    // The lock stays held until the thread is assigned, so wait() sees the flag and the thread's
    // id together, and a second ask launches nothing.
    std::lock_guard lock(mutex);
    if (started || closed) return;
    started = true;
    thread = std::thread([this] {
      threads::set_thread_name("matting-ahead");
      try {
        // Calls _load rather than load(), which would first wait for this very load.
        service->_load(engine, reports, params);
      } catch (const std::exception& e) {
        // The pass's own load asks again and meets the failure itself.
        logger()->info("loading {} ahead failed: {}", engine, e.what());
      }
      std::lock_guard done_lock(mutex);
      done = true;
      ended.notify_all();
    });
  }

  // Waits for a started load to end; never for one that was not asked for.
  void wait() {
    std::unique_lock lock(mutex);
    // A callback on the load's own thread that sends a request ends up here; waiting for itself
    // would never end.
    if (thread.get_id() == std::this_thread::get_id()) return;
    ended.wait(lock, [&] { return !started || done; });
  }

  void close() {
    {
      // Locked in a block of its own because wait() takes the same mutex. Once closed is set, a
      // late asker starts nothing, so no thread can appear after the join below.
      std::lock_guard lock(mutex);
      closed = true;
    }
    wait();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace detail

// ---- LoadingAhead ----

LoadingAhead::LoadingAhead(std::shared_ptr<detail::Ahead> ahead) : ahead_(std::move(ahead)) {}

LoadingAhead::LoadingAhead(LoadingAhead&& other) noexcept : ahead_(std::move(other.ahead_)) {}

LoadingAhead::~LoadingAhead() { close(); }

void LoadingAhead::ask() const {
  if (ahead_ != nullptr) ahead_->start();
}

std::function<void()> LoadingAhead::asker() const {
  // The callable shares ownership, so it may outlive the scope; after close() it does nothing.
  return [ahead = ahead_] {
    if (ahead != nullptr) ahead->start();
  };
}

void LoadingAhead::close() {
  if (ahead_ == nullptr) return;
  ahead_->close();
  MattingService& service = *ahead_->service;
  std::lock_guard lock(service.mutex_);
  // A later loading_ahead may have replaced the registered load, and that one must stay in place
  // for its waiters.
  if (service.ahead_ == ahead_) service.ahead_.reset();
}

// ---- MattingService ----

MattingService::MattingService(ServiceConfig config) : config_(std::move(config)) {}

MattingService::~MattingService() {
  std::shared_ptr<engine_link::EngineLink> link;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and closed outside it. A failed close is only logged, since an
    // exception leaving a destructor ends the program.
    link = std::move(link_);
  }
  if (link == nullptr) return;
  try {
    link->close();
  } catch (const std::exception& e) {
    logger()->warn("the matting host did not close: {}", e.what());
  }
}

std::shared_ptr<engine_link::EngineLink> MattingService::_link() {
  std::lock_guard lock(mutex_);
  if (link_ == nullptr) {
    // Checked before the link is built; on failure nothing is stored, so the next request checks
    // again.
    if (::access(config_.matte_host.c_str(), X_OK) != 0) {
      throw ServerError("the matting host program " + text::repr(config_.matte_host.string()) +
                        " is missing or not executable");
    }
    link_ = std::make_shared<engine_link::EngineLink>(engine_link::EngineLinkConfig{
        .env = std::string(ENV),
        .python_exe = std::nullopt,
        .server_script = config_.matte_host,
        .repo_root = config_.repo_root.empty() ? stdfs::current_path() : config_.repo_root,
        .extra_env = config_.extra_env});
  }
  return link_;
}

void MattingService::_drop_link(const std::shared_ptr<engine_link::EngineLink>& link) {
  std::lock_guard lock(mutex_);
  if (link_ == link) {
    link_.reset();
    loaded_engine_.reset();
  }
}

Json MattingService::_request(std::string_view command, const Json& params,
                              const engine_link::RequestOptions& options) {
  const std::shared_ptr<engine_link::EngineLink> link = _link();
  {
    std::lock_guard lock(mutex_);
    // Recorded before sending, so a request that then fails is listed too.
    sent_.push_back({std::string(command), params});
  }
  try {
    return link->request(command, params, options);
  } catch (const ServerError&) {
    // A host that is gone took its engine with it; the link starts a fresh one.
    if (!link->has_live_child()) {
      std::lock_guard lock(mutex_);
      // After a stop, link_ may already be null or a newer link, whose engine is not this
      // request's to clear.
      if (link_ == link) loaded_engine_.reset();
    }
    throw;
  }
}

void MattingService::_wait_for_ahead() {
  std::shared_ptr<detail::Ahead> ahead;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied and the lock released before waiting, because the awaited _load needs
    // mutex_ to finish.
    ahead = ahead_;
  }
  if (ahead != nullptr) ahead->wait();
}

void MattingService::announce_first_request(const Json& request) {
  std::shared_ptr<engine_link::EngineLink> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (link == nullptr) return;
  const std::optional<std::string> note = link->leave_first_request(request);
  std::lock_guard lock(mutex_);
  announcement_ = note;
}

void MattingService::forget_announcement() {
  std::optional<std::string> note;
  {
    std::lock_guard lock(mutex_);
    note = std::exchange(announcement_, std::nullopt);
  }
  if (!note) return;
  std::error_code ec;
  stdfs::remove(*note, ec);
}

Json MattingService::_load(const std::string& engine, const LoadReports& reports,
                           const Json& params) {
  std::lock_guard load(load_mutex_);
  std::shared_ptr<engine_link::EngineLink> held_other;
  {
    std::lock_guard lock(mutex_);
    // With engine A loaded, a load of B takes the link out here, closes it below, and _request
    // then builds a new one. Loading A again keeps the link but still sends the request.
    if (loaded_engine_ && *loaded_engine_ != engine) {
      held_other = std::exchange(link_, nullptr);
      loaded_engine_.reset();
    }
  }
  // The host refuses to swap engines in place: it ends, and a fresh one loads.
  if (held_other != nullptr) held_other->close();

  Json request = options::to_request<messages::MatteLoad>({.engine = engine}, messages::MATTE_LOAD);
  // Written last, so a key in params replaces the same key of the built request.
  for (const auto& [key, value] : params.items()) request[key] = value;
  try {
    Json answer = _request("load", request,
                           {.on_progress = reports.on_progress, .on_stage = reports.on_stage});
    std::lock_guard lock(mutex_);
    loaded_engine_ = engine;
    return answer;
  } catch (...) {
    std::lock_guard lock(mutex_);
    // After a failed load no engine is known to be resident, so none is claimed.
    loaded_engine_.reset();
    throw;
  }
}

Json MattingService::load(const std::string& engine, const LoadReports& reports,
                          const Json& params) {
  _wait_for_ahead();
  return _load(engine, reports, params);
}

Json MattingService::run(const Json& request, const RunOptions& options) {
  _wait_for_ahead();
  Json params = request;
  if (options.read_ahead) params["read_ahead"] = *options.read_ahead;
  return _request("run", params,
                  {.on_progress = options.on_progress,
                   .on_stage = options.on_stage,
                   .on_artifact = options.on_artifact,
                   .on_shortage = options.on_shortage});
}

LoadingAhead MattingService::loading_ahead(const std::string& engine, const LoadReports& reports,
                                           bool when_asked, const Json& params) {
  auto ahead = std::make_shared<detail::Ahead>(this, engine, reports, params);
  {
    std::lock_guard lock(mutex_);
    // Registered before it can start, so requests from then on find it and wait.
    ahead_ = ahead;
  }
  LoadingAhead scope(ahead);
  if (!when_asked) scope.ask();
  return scope;
}

Json MattingService::memory_preflight(long long width, long long height, long long frame_count) {
  _wait_for_ahead();
  return _request("memory_preflight",
                  options::to_request<messages::MatteMemoryPreflight>(
                      {.width = width, .height = height, .total = frame_count}, messages::MATTE_MEMORY_PREFLIGHT));
}

bool MattingService::let_go_when_idle(const std::function<bool()>& idle,
                                      const std::string& next_engine) {
  if (!idle()) return false;
  // Only tries the lock, so the caller is never held up by a load under way. Once it is held, no
  // new load can begin until this call returns.
  std::unique_lock load(load_mutex_, std::try_to_lock);
  if (!load.owns_lock()) return false;
  std::shared_ptr<engine_link::EngineLink> link;
  {
    std::lock_guard lock(mutex_);
    if (link_ == nullptr || !loaded_engine_ || *loaded_engine_ == next_engine) return false;
    link = link_;
  }
  if (link->request_in_flight(0.0)) return false;
  // Detached before closing, so a request arriving meanwhile builds a fresh link instead of using
  // the one being closed.
  _drop_link(link);
  link->close();
  return true;
}

bool MattingService::load_when_idle(const std::string& engine, const std::function<bool()>& idle,
                                    bool /*keep_segmenter*/, const Json& params) {
  // When busy, nothing is loaded and the answer says whether the engine is already there. Past
  // this line a failed load throws and does not return false.
  if (!idle()) return loaded_engine() == engine;
  _wait_for_ahead();
  _load(engine, {}, params);
  return true;
}

Json MattingService::trimap_flow(const Json& jobs, const Json& size,
                                 const engine_link::ProgressCallback& on_progress) {
  _wait_for_ahead();
  return _request("trimap_flow",
                  options::to_request<messages::TrimapFlow>({.jobs = jobs, .size = size}, messages::TRIMAP_FLOW),
                  {.on_progress = on_progress});
}

Json MattingService::trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                          const std::string& cache_dir,
                                          const std::string& out_dir) {
  _wait_for_ahead();
  return _request("trimap_guarded_walks",
                  options::to_request<messages::TrimapGuardedWalks>(
                      {.walks = walks, .frames = frames, .size = size, .cache_dir = cache_dir, .out_dir = out_dir},
                      messages::TRIMAP_GUARDED_WALKS));
}

Json MattingService::temporal_smooth(const Json& request,
                                     const engine_link::ProgressCallback& on_progress) {
  _wait_for_ahead();
  return _request("temporal_smooth", request, {.on_progress = on_progress});
}

void MattingService::stop_request() {
  std::shared_ptr<engine_link::EngineLink> link;
  {
    std::lock_guard lock(mutex_);
    // Detached under the lock, aborted outside it. The failing request's handler then finds a
    // different link_ and leaves the newer state alone.
    link = std::exchange(link_, nullptr);
    loaded_engine_.reset();
  }
  if (link != nullptr) link->abort("cancelled");
}

std::optional<std::string> MattingService::loaded_engine() const {
  std::lock_guard lock(mutex_);
  return loaded_engine_;
}

std::vector<SentRequest> MattingService::sent_requests() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace twk::app::matting_service
