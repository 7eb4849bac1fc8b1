#pragma once
// Stands for the application's matting service: the client of the matting host
// that every matting job uses. It owns one EngineLink, which starts the built
// matte_host as [matte_host, --env, matting] at the first request, and maps each
// operation onto host commands. Every failure of an operation is a ServerError.
//
// The host holds one engine and refuses to swap it in place, so a load of
// another engine starts a fresh host. A stop aborts the request in flight; an
// aborted link refuses requests, so the next request gets a fresh link.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/progress_context.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/json.hpp"

namespace twk::app::matting_service {

namespace stdfs = std::filesystem;
using engine_link::ServerError;

struct ServiceConfig {
  stdfs::path matte_host;  // the host program
  stdfs::path repo_root;   // the host's working folder; empty: the current one
  std::map<std::string, std::string> extra_env;
};

// The progress callbacks of a load: stages and the load's own progress (the
// host counts a build in thousandths).
struct LoadReports {
  engine_link::StageCallback on_stage;
  engine_link::ProgressCallback on_progress;
};

struct RunOptions {
  std::optional<Json> read_ahead;  // the next run request, announced to the host
  engine_link::ProgressCallback on_progress;
  engine_link::StageCallback on_stage;
  engine_link::ArtifactCallback on_artifact;
  engine_link::ShortageCallback on_shortage;
};

// One request as it was sent.
struct SentRequest {
  std::string command;
  Json params;

  bool operator==(const SentRequest&) const = default;
};

class MattingService;

namespace detail {
struct Ahead;
}  // namespace detail

// The scope of a load that runs ahead of a pass on a thread of its own. The
// load starts on entry, or at the first ask() when made to wait to be asked; the
// service's later requests queue behind a started one. Leaving the scope waits
// for the load; its failure is left for the pass's own load to meet.
class LoadingAhead {
 public:
  LoadingAhead(LoadingAhead&&) noexcept;
  LoadingAhead& operator=(LoadingAhead&&) = delete;
  ~LoadingAhead();

  // Starts the load if it has not started; later calls do nothing.
  void ask() const;
  // The same as a callable without arguments, for the pass to keep.
  std::function<void()> asker() const;
  // Waits for a started load to end (the scope's exit).
  void close();

 private:
  friend class MattingService;
  explicit LoadingAhead(std::shared_ptr<detail::Ahead> ahead);
  std::shared_ptr<detail::Ahead> ahead_;
};

// The client of the matting host: one engine link, one engine resident at a time.
class MattingService : public progress_context::Stoppable {
 public:
  static constexpr std::string_view ENV = "matting";

  explicit MattingService(ServiceConfig config);
  // Closes the host.
  ~MattingService() override;
  MattingService(const MattingService&) = delete;
  MattingService& operator=(const MattingService&) = delete;

  // Leaves the run request beside the running host as its first-request note,
  // so the host may start reading while the engine loads. Nothing when no host runs.
  void announce_first_request(const Json& request);
  // Withdraws the note if it is still there.
  void forget_announcement();

  // Makes `engine` resident, with `params` as its load parameters; the load's
  // answer. A host holding another engine is ended first and a fresh one started.
  Json load(const std::string& engine, const LoadReports& reports = {},
            const Json& params = Json::object());
  // One host run of `request`; the response's data (its "frames_written" is read).
  Json run(const Json& request, const RunOptions& options = {});
  // The load of `engine` ahead of a pass (see LoadingAhead).
  LoadingAhead loading_ahead(const std::string& engine, const LoadReports& reports,
                             bool when_asked, const Json& params = Json::object());
  // The loaded engine's memory estimate for a layer: empty when it fits.
  Json memory_preflight(long long width, long long height, long long frame_count);
  // Returns at once. Only while idle() is true, lets the resident engine go
  // (its host ends now) unless it is `next_engine`; true when one was let go.
  bool let_go_when_idle(const std::function<bool()>& idle, const std::string& next_engine);
  // Loads `engine` only while idle() is true; true when it is resident after.
  // keep_segmenter asks that the segmentation model stay on the card; there is
  // no segmentation host beside this one, so it changes nothing.
  bool load_when_idle(const std::string& engine, const std::function<bool()>& idle,
                      bool keep_segmenter, const Json& params = Json::object());
  // The host's flow pairs for trimap marks, its answer passed on unchanged.
  Json trimap_flow(const Json& jobs, const Json& size,
                   const engine_link::ProgressCallback& on_progress = {});
  // The host's guarded Background and Unknown walks, its answer passed on unchanged.
  Json trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                            const std::string& cache_dir, const std::string& out_dir);
  // The host's temporal smoothing of one layer, its answer passed on unchanged.
  Json temporal_smooth(const Json& request, const engine_link::ProgressCallback& on_progress = {});

  // Ends the request in flight at once (it fails with ServerError); the next
  // request starts a fresh host. From any thread.
  void stop_request() override;

  // The engine the host holds, as far as this service knows; none when none.
  std::optional<std::string> loaded_engine() const;
  // Every request sent so far, in order.
  std::vector<SentRequest> sent_requests() const;

 private:
  friend struct detail::Ahead;
  friend class LoadingAhead;
  std::shared_ptr<engine_link::EngineLink> _link();
  Json _request(std::string_view command, const Json& params,
                const engine_link::RequestOptions& options = {});
  Json _load(const std::string& engine, const LoadReports& reports, const Json& params);
  void _wait_for_ahead();
  void _drop_link(const std::shared_ptr<engine_link::EngineLink>& link);

  const ServiceConfig config_;

  mutable std::mutex mutex_;  // guards what follows
  std::shared_ptr<engine_link::EngineLink> link_;
  std::optional<std::string> loaded_engine_;
  std::optional<std::string> announcement_;
  std::shared_ptr<detail::Ahead> ahead_;
  std::vector<SentRequest> sent_;

  // Held by a load from its recycle decision to its answer.
  std::mutex load_mutex_;
};

}  // namespace twk::app::matting_service
