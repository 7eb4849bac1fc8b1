// The run command: one run request from request to response.

#include <chrono>

#include "app/cpu_budget.hpp"
#include "app/file_identity.hpp"
#include "app/image/cpu_budget_pin.hpp"
#include "app/trimap_brush_work.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/options.hpp"
#include "core/values.hpp"

namespace twk::matte_host {

namespace messages = app::engine_host::messages;
namespace {

// Ends a run between frames once the host is asked to stop: its parent stops
// the job, so no frame after the stop may be written as if it went on.
void stop_if_asked() {
  if (app::engine_host::base_server::stop_asked()) throw Interrupt{"the host was asked to stop"};
}

// Hands the source's items on, looking at the stop and the cancel file before each.
class CancelFeed : public FrameSource {
 public:
  CancelFeed(FrameSource& source, std::optional<std::string> cancel_file)
      : source_(source), cancel_file_(std::move(cancel_file)) {}
  std::optional<FrameItem> next() override {
    // The item is read before the checks, so a stop or cancel that arrives while the source is
    // still reading keeps that frame from the engine. At the end of the source neither check runs
    // and the empty item passes through.
    std::optional<FrameItem> item = source_.next();
    if (item) {
      stop_if_asked();
      app::trimap_brush_work::check_request(cancel_file_);
    }
    return item;
  }
  void close() override { source_.close(); }

 private:
  // Held by reference, so the source must outlive the feed. handle_run keeps the source outside
  // the block that holds the feed and closes it itself.
  FrameSource& source_;
  const std::optional<std::string> cancel_file_;
};

// A one-frame store holds this share of the host's memory budget.
constexpr std::size_t SINGLE_FRAME_SHARE = 16;

}  // namespace

// Gathers everything a reader needs from the parsed run and the held engine: names and folders,
// mask and load options, the engine's own frame preparation, and a kept store for one-frame runs.
// handle_run calls it only when no source read ahead was handed over.
std::unique_ptr<FrameSource> MattingServer::_open_source(const detail::RunRequest& run) {
  ReaderArgs args{.frames_dir = run.frames_dir, .names = run.names, .masks_dir = run.masks_dir};
  // Names are matched to frames by position, so a null entry becomes an empty optional instead of
  // being left out. Anything but a filled list leaves mask_names unset.
  if (run.mask_names && run.mask_names->is_array() && !run.mask_names->empty()) {
    std::vector<std::optional<std::string>> names;
    for (const Json& entry : *run.mask_names) {
      names.push_back(entry.is_null() ? std::nullopt : std::optional(values::str(entry)));
    }
    args.mask_names = std::move(names);
  }
  const messages::MatteRun& m = run.message;
  args.mask = {.threshold = unless_null(m.mask_threshold),
               .preprocess = unless_null(m.mask_preprocess),
               .policy = unless_null(m.mask_policy),
               .morph = unless_null(m.mask_morph)};
  args.load = {.as_float32 = m.as_float32,
               .is_exr_sequence = m.is_exr_sequence,
               .gamma_correct_exr = m.gamma_correct_exr,
               .highlight_rolloff = m.highlight_rolloff.value_or(nullptr),
               .frame_store = nullptr};

  const EngineTraits traits = _engine->traits();
  if (_engine->has_frame_preparer()) {
    args.prepare = _engine->frame_preparer(run.engine_kwargs, run.crop_kwargs);
    // A pure preparation depends on nothing but its frame, so frames may be
    // prepared side by side.
    if (traits.PREPARE_IS_PURE) {
      // Side-by-side work is set up only for a pure preparation. An impure one is still passed on,
      // but prepare_kind and prepare_workers keep their defaults.
      if (traits.PREPARE_PINS_LIBRARY_THREADS) app::cpu_budget::pin_library_threads();
      const std::string_view kind = app::cpu_budget::kind(traits.PREPARE_KIND);
      args.prepare_kind = std::string(kind);
      args.prepare_workers = app::cpu_budget::workers(kind, run.total);
    }
  }

  // Repeated one-frame runs on an unchanged file reuse its decoded frame.
  if (run.total == 1 && traits.KEEPS_SINGLE_FRAME) {
    // front() is valid because _parse_run refuses a run without names. When the file yields no
    // key, the frame is read without a store and the cache stays as it was.
    if (const std::optional<fs::FileIdentity> key =
            app::file_identity::file_key(run.frames_dir / run.names.front())) {
      // The key covers the file's identity, so another file or a changed one gets a new store.
      // With a budget of 1600 MiB the store may hold 100 MiB.
      if (!_single_frame_cache || _single_frame_cache->key != *key) {
        _single_frame_cache = SingleFrameCache{
            .key = *key,
            .store = std::make_shared<app::matte_review::frame_store::FrameStore>(
                app::matte_review::frame_store::budget_bytes() / SINGLE_FRAME_SHARE)};
      }
      args.load.frame_store = _single_frame_cache->store;
    }
  } else {
    // A run of several frames, or an engine that does not keep single frames, gives the held store
    // up.
    _single_frame_cache.reset();
  }
  return _read_frames(std::move(args));
}

// Checks the request, wires the engine's callbacks to this request's id, picks a source and lets
// the engine pull frames through CancelFeed. The response goes out only once the engine has
// returned and the source is closed; a failure leaves by exception and sends no response from
// here.
void MattingServer::handle_run(const std::string& req_id, const Json& params) {
  if (_engine == nullptr) throw EngineError("run before load");
  if (!_engine->has_run()) throw EngineError(std::string(_engine->name()) + " publishes no frames");
  // The next request, announced for reading ahead, is no part of this one.
  const messages::MatteRun sent =
      options::from_request<messages::MatteRun>(params, messages::MATTE_RUN);
  const std::optional<Json> next_request = unless_null(sent.read_ahead.value_or(nullptr));
  Json request = params;
  // The trimmed copy is what _parse_run and _take_read_ahead both see, so the announcement of a
  // later run plays no part in recognising this one.
  if (next_request) request.erase("read_ahead");

  // The clean-up options are a map; any other value would clean nothing, unsaid.
  if (const Json& preprocess = sent.mask_preprocess; !preprocess.is_null() && !preprocess.is_object()) {
    throw ValueError("mask_preprocess must be a map of clean-up options, not " +
                     std::string(json::type_name(preprocess)) + " " + values::repr(preprocess));
  }
  const detail::RunRequest run =
      _parse_run(request, [this, req_id](const std::string& text) { _stage(req_id, text); });
  const messages::MatteRun& m = run.message;
  // Sent before any frame, so the parent knows the size in use ahead of the first progress event.
  if (run.lowered) _artifact(req_id, {{"lowered_to", *run.lowered}});

  const std::optional<Json> cancel = unless_null(m.cancel_file.value_or(nullptr));
  const std::optional<std::string> cancel_file =
      cancel ? std::optional(values::str(*cancel)) : std::nullopt;

  // The callbacks refer to run and cancel_file on this stack, so args must not be used after this
  // method returns. check_stop looks only at the cancel file; the host's own stop is seen in
  // on_frame and in CancelFeed.
  RunArgs args{.source = nullptr,
               .out_dir = run.out_dir,
               .frame_ms = 0.0,
               .on_frame =
                   [&](long long done, const std::string& name) {
                     // Progress goes out before the two checks, so a finished frame is reported
                     // even when the run is then stopped.
                     _progress(req_id, done, run.total, name);
                     stop_if_asked();
                     app::trimap_brush_work::check_request(cancel_file);
                   },
               .on_piece = nullptr,
               .check_stop = [&] { app::trimap_brush_work::check_request(cancel_file); },
               .kwargs = run.engine_kwargs,
               .crop = run.crop_kwargs};
  if (_engine->traits().REPORTS_PIECES) {
    args.on_piece = [this, req_id](const Json& piece) { _artifact(req_id, piece); };
  }
  if (next_request && _engine->traits().READS_AHEAD) {
    // The next request is copied into the callback, which the engine calls while this run is still
    // going. Without an announcement, or without READS_AHEAD, the callback stays unset.
    args.on_last_window = [this, next = *next_request] { _start_read_ahead(next); };
  }

  std::unique_ptr<FrameSource> source = _take_read_ahead(request);
  if (source == nullptr) source = _open_source(run);
  // The clock starts after the source is in hand, so elapsed_sec leaves out the time spent opening
  // it.
  const auto started = std::chrono::steady_clock::now();
  long long written = 0;
  try {
    CancelFeed feed(*source, cancel_file);
    args.source = &feed;
    // A null or zero frame_ms keeps the 0.0 set above.
    if (const Json frame_ms = m.frame_ms.value_or(nullptr); values::truthy(frame_ms)) {
      args.frame_ms = values::to_float(frame_ms);
    }
    written = _engine->run(args);
    source->close();
  } catch (...) {
    // The source is closed on this path too, before the error travels on. The callback for the
    // last window may already have begun reading the next request, so that work is dropped as
    // well.
    source->close();
    _drop_read_ahead();
    throw;
  }
  const double elapsed = clock::seconds_since(started);
  _respond(req_id, true,
           {{"status", "ok"},
            {"frames_written", written},
            {"out_dir", run.out_dir.string()},
            {"elapsed_sec", values::round_half_even(elapsed, 3)}});
}

}  // namespace twk::matte_host
