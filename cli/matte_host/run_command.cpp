// The run command: one run request from request to response.

#include <chrono>

#include "app/trimap_brush_work.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

// Hands the source's items on, looking at the cancel file before each.
class CancelFeed : public FrameSource {
 public:
  CancelFeed(FrameSource& source, std::optional<std::string> cancel_file)
      : source_(source), cancel_file_(std::move(cancel_file)) {}
  std::optional<FrameItem> next() override {
    std::optional<FrameItem> item = source_.next();
    if (item) app::trimap_brush_work::check_request(cancel_file_);
    return item;
  }
  void close() override { source_.close(); }

 private:
  FrameSource& source_;
  const std::optional<std::string> cancel_file_;
};

bool switch_on(const Json& params, std::string_view key) {
  const Json* value = json::find(params, key);
  return value != nullptr && values::truthy(*value);
}

}  // namespace

std::unique_ptr<FrameSource> MattingServer::_open_source(const _RunRequest& run) {
  ReaderArgs args{.frames_dir = run.frames_dir, .names = run.names, .masks_dir = run.masks_dir};
  if (run.mask_names && run.mask_names->is_array() && !run.mask_names->empty()) {
    std::vector<std::optional<std::string>> names;
    for (const Json& entry : *run.mask_names) {
      names.push_back(entry.is_null() ? std::nullopt : std::optional(py_str(entry)));
    }
    args.mask_names = std::move(names);
  }
  args.mask = {.threshold = given(run.params, "mask_threshold"),
               .preprocess = given(run.params, "mask_preprocess"),
               .policy = given(run.params, "mask_policy"),
               .morph = given(run.params, "mask_morph")};
  args.as_float32 = switch_on(run.params, "as_float32");
  return _read_frames(std::move(args));
}

void MattingServer::handle_run(const std::string& req_id, const Json& params) {
  if (_engine == nullptr) throw EngineError("run before load");
  if (!_engine->has_run()) throw EngineError(std::string(_engine->name()) + " publishes no frames");
  Json request = params;
  request.erase("read_ahead");

  const _RunRequest run =
      _parse_run(request, [this, req_id](const std::string& text) { _stage(req_id, text); });
  if (run.lowered) _artifact(req_id, {{"lowered_to", *run.lowered}});

  const Json* cancel = json::find(request, "cancel_file");
  const std::optional<std::string> cancel_file =
      cancel == nullptr ? std::nullopt : std::optional(py_str(*cancel));
  const Json* frame_ms = json::find(request, "frame_ms");

  std::unique_ptr<FrameSource> source = _open_source(run);
  const auto started = std::chrono::steady_clock::now();
  long long written = 0;
  try {
    CancelFeed feed(*source, cancel_file);
    RunArgs args{.source = &feed,
                 .out_dir = run.out_dir,
                 .frame_ms = frame_ms == nullptr || !values::truthy(*frame_ms)
                                 ? 0.0
                                 : values::to_float(*frame_ms),
                 .on_frame =
                     [&](long long done, const std::string& name) {
                       _progress(req_id, done, run.total, name);
                       app::trimap_brush_work::check_request(cancel_file);
                     },
                 .crop_windows = std::nullopt,
                 .plate_size = std::nullopt};
    if (run.crop_kwargs) {
      args.crop_windows = run.crop_kwargs->crop_windows;
      args.plate_size = run.crop_kwargs->plate_size;
    }
    written = _engine->run(args);
    source->close();
  } catch (...) {
    source->close();
    throw;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  _respond(req_id, true,
           {{"status", "ok"},
            {"frames_written", written},
            {"out_dir", run.out_dir.string()},
            {"elapsed_sec", values::round_half_even(elapsed, 3)}});
}

}  // namespace twk::matte_host
