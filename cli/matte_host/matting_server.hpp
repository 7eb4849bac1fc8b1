#pragma once
// The matting host's server: its command table, the engine slot, loading with
// the card cap, the run request and its validation, the run command and the
// frame reader.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/engine_host/messages/matte.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/image/frame_sequence.hpp"
#include "app/image/matte_review/frame_store.hpp"
#include "cli/matte_host/engines/engine.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"

namespace twk::matte_host {

// Frames the reader decodes ahead, from TARNWICK_MATTING_PREFETCH (default 16);
// read once at start, and a value that is no whole number stops the host.
inline constexpr std::string_view PREFETCH_ENV = "TARNWICK_MATTING_PREFETCH";
namespace detail {
long long PREFETCH();
}  // namespace detail
// The reader's queue capacity and chunk size for a prefetch setting.
long long reader_batch(long long prefetch);

// What --help prints after the usage line: the protocol in brief, the
// commands, the engines and the settings the host reads.
std::string help_text();

namespace detail {

// The engine name of a load's or warmup's parameters; absent or empty gives the empty name.
std::string engine_name(const Json* params);

// The parsed run request.
struct RunRequest {
  app::engine_host::messages::MatteRun message;
  std::vector<std::string> names;
  long long total = 0;
  stdfs::path frames_dir;
  stdfs::path out_dir;
  std::optional<stdfs::path> masks_dir;
  std::optional<Json> mask_names;
  EngineKwargs engine_kwargs;
  std::optional<CropKwargs> crop_kwargs;
  std::optional<Json> lowered;  // the size the run was lowered to, when it was
};

}  // namespace detail

// How masks from a run's masks folder are prepared.
struct MaskPrep {
  std::optional<Json> threshold;
  std::optional<Json> preprocess;
  std::optional<Json> policy;
  std::optional<Json> morph;
};

namespace detail {

// The mask file as one 8-bit channel; EngineError "could not read mask <path>".
cv::Mat read_mask(const stdfs::path& path);
// Policy, threshold, cleanup, morphology, in that order, each when given.
cv::Mat prepare_mask(cv::Mat mask, const MaskPrep& prep);
// Removes the staging files (core/fs's staging names, and "*.tmp.*") an
// interrupted run left directly in `out_dir`.
void sweep_staging(const stdfs::path& out_dir, const std::function<void(const std::string&)>& debug);
// Writes one frame of a review publish whole; EngineError "could not write the
// review frame <disk>".
void publish_review_frame(long long disk, const stdfs::path& recover_path, const cv::Mat& recovered);

}  // namespace detail

namespace detail {

// Two request maps are the same request when they hold the same keys with the
// same values, compared as parsed JSON: objects key by key whatever their
// order, lists element by element, numbers by value, texts exactly.
bool same_request(const Json& a, const Json& b);

// What a first-request watcher's thread shares with the load that started it.
struct FirstRequestWatch;

// The next request's first frames, read ahead on the thread
// "host-read-ahead" while the current work goes on.
class ReadAhead {
 public:
  using Debug = std::function<void(const std::string&)>;
  struct State;

  ReadAhead(Json params, std::unique_ptr<FrameSource> source, long long want);
  const Json& params() const { return params_; }
  // The source with the items read ahead first, then the rest of the same
  // source; none when the thread did not end in time or the reading failed.
  std::unique_ptr<FrameSource> take(const Debug& debug);
  // Stops the reading and lets the source go (or leaves both to a thread that
  // has not ended in time).
  void close(const Debug& debug);

 private:
  bool _joined(const Debug& debug);

  Json params_;
  std::shared_ptr<State> state_;
  threads::OutlivingThread thread_;
};

}  // namespace detail

struct ReaderArgs {
  stdfs::path frames_dir;
  std::vector<std::string> names;
  std::optional<stdfs::path> masks_dir;
  std::optional<std::vector<std::optional<std::string>>> mask_names;
  MaskPrep mask;
  Prepare prepare;                          // each frame's preparation, when there is one
  long long prepare_workers = 1;            // above 1: on a pool of that many threads
  std::optional<std::string> prepare_kind;  // the cpu_budget kind the width came from
  app::frame_sequence::LoadOptions load;
};

// The decoded-frame store kept across one-frame MEMatte runs, with the identity
// of the frame file it was made for.
struct SingleFrameCache {
  fs::FileIdentity key;
  std::shared_ptr<app::matte_review::frame_store::FrameStore> store;
};

class MattingServer : public app::engine_host::base_server::BaseImageServer {
 public:
  static constexpr std::string_view SERVER_NAME = "matting_server";
  static constexpr std::string_view HEARTBEAT_ENV_PREFIX = "TARNWICK_MATTING";

  MattingServer(std::string env, std::shared_ptr<app::engine_host::emit_channel::EmitChannel> emit_stream);

  HandlerTable handlers() override;
  bool is_loaded() const override;
  std::optional<std::string> snapshot() const override;
  void on_shutdown() override;
  void _cap_before(std::string_view command, const Json* params) override;

  void handle_warmup(const std::string& req_id, const Json& params);
  void handle_load(const std::string& req_id, const Json& params);
  void handle_run(const std::string& req_id, const Json& params);
  void handle_memory_preflight(const std::string& req_id, const Json& params);
  void handle_recover(const std::string& req_id, const Json& params);
  void handle_trimap_flow(const std::string& req_id, const Json& params);
  void handle_trimap_guarded_walks(const std::string& req_id, const Json& params);
  void handle_temporal_smooth(const std::string& req_id, const Json& params);
  void handle_unload(const std::string& req_id, const Json& params);

  detail::RunRequest _parse_run(const Json& params, const OnStatus& stage = {}, bool dry = false);
  std::unique_ptr<FrameSource> _open_source(const detail::RunRequest& run);
  std::unique_ptr<FrameSource> _read_frames(ReaderArgs args);
  void _load_report(const std::string& req_id, const std::string& message,
                    std::optional<double> share);
  void _release();
  std::optional<double> _prebuild(const Json& params);

  // The read-ahead slot: one announced request at most.
  void _start_read_ahead(const Json& params);
  std::unique_ptr<FrameSource> _take_read_ahead(const Json& params);
  void _drop_read_ahead();
  // Starts the watch for the first request's note when the held engine reads
  // ahead; the operation that ends the watch.
  std::function<void()> _watch_for_first_request(const Json& load_params);
  // The hook long host-side work calls at every frame: marks the request busy
  // and ends the work (twk::Interrupt) once the host is asked to stop.
  std::function<void()> _between_frames(const std::string& req_id);

  const std::optional<SingleFrameCache>& single_frame_cache() const { return _single_frame_cache; }
  bool has_read_ahead() const;
  bool has_prebuilt() const { return _prebuilt != nullptr; }

 private:
  std::unique_ptr<detail::ReadAhead> _take_slot();

  std::unique_ptr<Engine> _engine;
  std::unique_ptr<Engine> _prebuilt;
  // Written by the first-request watcher while a load runs; every use takes
  // the content out under the lock first.
  mutable std::mutex _read_ahead_mutex;
  std::unique_ptr<detail::ReadAhead> _read_ahead;
  std::optional<Json> _load_params;
  std::optional<SingleFrameCache> _single_frame_cache;
};

}  // namespace twk::matte_host
