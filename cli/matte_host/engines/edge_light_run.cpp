// The Edge Light engine's frame preparation, and its run: the span pulled
// into the window feed, matted window by window, and each piece published on
// the publish queue while the network goes on with the next window.

#include <chrono>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "app/cpu_budget.hpp"
#include "app/edge_light/sizes.hpp"
#include "app/image/alpha_publish.hpp"
#include "app/image/edge_light/window_feed.hpp"
#include "app/matte_review/frame_pool.hpp"
#include "app/publish_queue.hpp"
#include "app/twk_text.hpp"
#include "cli/matte_host/engines/edge_light.hpp"
#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

namespace inference = models::edge_light;
namespace feed_ns = app::edge_light::window_feed;

// The publishing threads of one run: pieces come one window at a time.
constexpr int PUBLISH_WORKERS = 2;

// The run's shared working state; the inner operations close over it.
struct RunState {
  long long total = 0;
  PlateSize plate;
  stdfs::path out_dir;
  OnPiece on_piece;
  OnStatus on_status;
  FrameSource* source = nullptr;
  std::vector<std::optional<std::string>> names;  // written by pull before a position reaches the network
  // Also the index the next frame must carry, since positions are pulled from 0 without gaps.
  long long pulled_count = 0;
  // The last seed status passed on, kept so that a run of frames with the same status is reported
  // once.
  std::optional<std::string> pulled_status;
  std::chrono::steady_clock::time_point began;
  long long first_window = 0;
  std::mutex published_lock;
  // A set, so a position published twice still counts once in the run's result.
  std::set<long long> published;  // published_lock
  std::mutex running_lock;
  long long first = 0;  // running_lock
  // Starting below first marks that no window is running yet, and decoded() then ignores any
  // fraction it is given.
  long long last = -1;  // running_lock
  // The position last announced; -1 equals no frame, so the next announcement goes out.
  long long at = -1;    // running_lock
};

// The first window's readiness, on the host's standard error like its other lines.
void say_ready(long long frames, double seconds) {
  diagnostics::write_line(TAG, fmt::format("{}: the first window's {} frames were ready {:.2f} s after the request",
                                           EdgeLightEngine::NAME, frames, seconds));
}

// Feeds the network one prepared frame at a time and insists on the exact sequence, because
// windows, names and alphas are all matched by position. A source that ends early or skips a frame
// ends the run with an error instead of shifting the rest.
feed_ns::FeedFrame pull(RunState& state) {
  std::optional<FrameItem> item = state.source->next();
  if (!item) {
    throw EngineError(fmt::format("the request named {} frames and the source ended after {}", state.total,
                                  state.pulled_count));
  }
  if (item->index != state.pulled_count) {
    throw EngineError(fmt::format("frame {} arrived where {} was next", item->index, state.pulled_count));
  }
  // The type must be the one frame_preparer returns; any other makes any_cast throw. The value is
  // moved out, so the item's preparation is spent.
  EdgeLightPrepared prepared = std::any_cast<EdgeLightPrepared>(std::move(*item->prepared));
  if (prepared.status) {
    // A status is told only when it differs from the last one told. Frames without a status leave
    // that memory alone, so the same status after them stays quiet.
    if (prepared.status != state.pulled_status && state.on_status) {
      state.on_status(app::twk_text::tr("Adaptive seed - {frame}: {status}",
                                        {{"frame", item->name}, {"status", *prepared.status}},
                                        "{frame} is a frame's file name; {status} says how its seed was made."));
    }
    state.pulled_status = prepared.status;
  }
  state.names[static_cast<std::size_t>(item->index)] = item->name;
  ++state.pulled_count;
  // The count passes this value once, so the line is written a single time per run.
  if (state.pulled_count == state.first_window) {
    say_ready(state.first_window, clock::seconds_since(state.began));
  }
  return {std::move(prepared.frame), std::move(prepared.mask)};
}

// Under running_lock.
void say_at(RunState& state, long long position) {
  // Several fractions can round to the same frame, and repeats of it are dropped here.
  if (!state.on_piece || position == state.at) return;
  state.at = position;
  state.on_piece({{"at", position}});
}

// Turns the share of the running window that is decoded into a frame position. The lock keeps
// on_chunk from changing the window's bounds between reading them and announcing the position.
void decoded(RunState& state, double fraction) {
  std::lock_guard lock(state.running_lock);
  if (state.last < state.first) return;
  say_at(state, detail::decoded_position(state.first, state.last, fraction));
}

void on_chunk(RunState& state, feed_ns::WorkProgress& progress, const feed_ns::PrefetchFeed& feed, long long index,
              const feed_ns::Span& window) {
  progress.window_started(index, feed.window_count());
  std::lock_guard lock(state.running_lock);
  state.first = window.start;
  // The window's end is exclusive and may lie past the span. With a total of 50, a window from 40
  // to 61 is announced as 40 to 49.
  state.last = std::min(window.end, state.total) - 1;
  // Forgets the previous window's position, so this window's first frame is announced even if that
  // same frame, shared through the overlap, was the last one named.
  state.at = -1;
  if (state.on_piece) state.on_piece({{"window", Json::array({state.first, state.last})}});
  say_at(state, state.first);
}

using Item = std::pair<long long, cv::Mat>;

// A failed write throws, so true is the only value returned and publish() can ignore it.
bool publish_frame(const RunState& state, const Item& item) {
  const std::string& name = *state.names[static_cast<std::size_t>(item.first)];
  const stdfs::path path = _alpha_out_path(state.out_dir, name);
  if (!app::alpha_publish::publish_alpha_frame(path, item.second, state.plate)) {
    throw EngineError("could not publish " + path.filename().string());
  }
  return true;
}

// Runs on the queue's threads, possibly for two pieces at once. The list of written positions is
// therefore local to the call, while the run's set is changed under its lock.
void publish(RunState& state, feed_ns::WorkProgress& progress, inference::Piece& piece) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < piece.alphas.size(); ++i) {
    const long long position = piece.start + static_cast<long long>(i);
    // Alphas past the span's end are dropped. With a total of 50, a piece of 8 starting at 45
    // keeps positions 45 to 49.
    if (position < state.total) items.emplace_back(position, std::move(piece.alphas[i]));
  }
  const int width = app::cpu_budget::workers(app::cpu_budget::ALPHA_MAP, static_cast<long long>(items.size()));
  Json written = Json::array();
  const auto report = [&] {
    // Sends one message for the whole piece, and none when nothing reached the disk.
    if (state.on_piece && !written.empty()) state.on_piece({{"written", written}});
  };
  try {
    app::matte_review::frame_pool::ordered(
        [&state](const Item& item) { return publish_frame(state, item); }, items, width, width,
        [&](const Item& item, bool /*published*/) {
          std::lock_guard lock(state.published_lock);
          state.published.insert(item.first);
          written.push_back(item.first);
        });
  } catch (...) {
    // Frames written before the failure are already on disk, so they are named before the error
    // travels on.
    report();
    throw;
  }
  // The piece goes out before the frames are counted: counting checks for a
  // stop, and a stop must not leave frames on disk that no piece named.
  report();
  for (const Json& position : written) progress.published(*state.names[position.get<std::size_t>()]);
}

}  // namespace

// Rounds the share to whole frames and steps back one to the last frame finished. For frames 10 to
// 19, a fraction of 0.25 gives 2.5, rounded to 2, hence frame 11. A fraction of 0 stays at 10, and
// 1 or more gives 19.
long long detail::decoded_position(long long first, long long last, double fraction) {
  const long long span = last - first + 1;
  const long long step = std::min(span, static_cast<long long>(std::nearbyint(fraction * static_cast<double>(span))));
  return first + std::max(step - 1, 0LL);
}

// The callable returned holds copies of the adaptive options, windows and folders and doesn't
// refer back to the engine, so a later take_settings leaves frames already being prepared for this
// request unaffected.
Prepare EdgeLightEngine::frame_preparer(const EngineKwargs& kwargs, const std::optional<CropKwargs>& crop) {
  const std::optional<app::adaptive_trimap::Options> adaptive = this->adaptive();
  std::shared_ptr<app::adaptive_trimap::SupportReader> reader;
  // Held by shared pointer, so every copy of the callable uses the same reader.
  if (adaptive) reader = std::make_shared<app::adaptive_trimap::SupportReader>();
  auto [windows, cut] = _windows(crop ? crop->crop_windows : Json(nullptr));
  std::optional<std::pair<long long, long long>> canvas;
  // All cut frames share one canvas size, worked out from the whole set of windows.
  if (cut) canvas = inference::input_size(windows);
  return [adaptive, reader, windows = std::move(windows), cut = cut, canvas, masks_dir = kwargs.support_masks_dir,
          mask_names = kwargs.support_mask_names](long long index, const std::string& /*name*/,
                                                  const cv::Mat& frame,
                                                  const std::optional<cv::Mat>& given_mask) -> std::any {
    if (!given_mask) throw EngineError("Edge Light needs a mask for every frame");
    EdgeLightPrepared prepared{.frame = frame, .mask = *given_mask, .status = std::nullopt};
    // Seeding works on the mask as given and comes before the cut, so the support mask is matched
    // against the uncut mask.
    if (reader) {
      app::adaptive_trimap::Seeded seeded = app::adaptive_trimap::grey_band_seed_for_mask(
          prepared.mask, _support_mask_path(masks_dir, mask_names, index), *adaptive, *reader);
      prepared.mask = std::move(seeded.mask);
      prepared.status = std::move(seeded.status);
    }
    if (cut) {
      // With the cut flag set every position in the list has a window. An index beyond the list
      // makes at() throw.
      const app::crop_window::Window& window = windows.at(index);
      prepared.frame = inference::canvas_frame(app::crop_window::crop(window, frame), canvas->first, canvas->second);
      prepared.mask = app::crop_window::crop(window, prepared.mask);
    }
    return prepared;
  };
}

long long EdgeLightEngine::run(const RunArgs& args) {
  const std::shared_ptr<inference::Pipeline> pipeline = _current_pipeline();
  if (pipeline == nullptr) throw EngineError("run before load");
  if (!args.crop) throw EngineError("Edge Light needs a plate size");
  // Shared, because the feed, the progress and the publishing queue each hold callbacks that use
  // it.
  auto state = std::make_shared<RunState>();
  state->plate = args.crop->plate_size;
  const app::engine_host::messages::EdgeLightLoad settings = this->settings();
  // Both knobs are looked at before refusing, so one error can name everything that is missing.
  std::vector<std::string> missing;
  if (settings.overlap.is_null()) missing.emplace_back("overlap");
  if (settings.seed.is_null()) missing.emplace_back("seed");
  if (!missing.empty()) throw EngineError("Edge Light request is missing " + text::join(missing, ", "));
  if (!args.kwargs.frame_count) throw EngineError("Edge Light needs the span's frame count");
  state->total = *args.kwargs.frame_count;
  // An empty span ends here, before windows are sized or the source is touched.
  if (state->total <= 0) return 0;

  long long chunk_size = 0;
  long long overlap = 0;
  try {
    // The window length comes from the same _window that frames_ahead uses. Settings that don't go
    // together arrive as a ValueError and leave as the engine's own error.
    std::tie(chunk_size, overlap) = app::edge_light::validate_temporal_settings(
        _window(state->total), values::to_int(settings.overlap), pipeline->vae_decode_chunk);
  } catch (const ValueError& e) {
    throw EngineError(e.what());
  }
  auto [windows, cut] = _windows(args.crop->crop_windows);

  state->out_dir = args.out_dir;
  state->on_piece = args.on_piece;
  state->on_status = args.kwargs.on_status;
  state->names.assign(static_cast<std::size_t>(state->total), std::nullopt);
  state->source = args.source;
  state->began = std::chrono::steady_clock::now();
  // A span shorter than a window is ready once all its frames are: with a total of 12 and windows
  // of 20, the twelfth frame triggers the line.
  state->first_window = std::min(state->total, chunk_size);
  feed_ns::WorkProgress progress(state->total, args.on_frame, [state](double fraction) { decoded(*state, fraction); });
  // Declared after progress, which its callback refers to, so it is destroyed first.
  feed_ns::PrefetchFeed feed(state->total, [state] { return pull(*state); },
                             {.on_prepared = [&progress] { progress.prepared(); },
                              .frames_cut = cut,
                              .frames_at_canvas = cut,
                              .on_last_window = args.on_last_window});

  const inference::InferenceArgs inference_args{
      .chunk_size = chunk_size,
      .overlap = overlap,
      .mask_feedback = overlap > 0,
      .boundary_blend = overlap > 0,
      .on_status = [&progress](double fraction) { progress.on_status(fraction); },
      .on_chunk = [&](long long index, const feed_ns::Span& window) { on_chunk(*state, progress, feed, index, window); },
      .crop_windows = windows.empty() ? std::nullopt : std::optional(windows),
      .plate_size = state->plate,
      .seed = values::to_int(settings.seed)};
  {
    // The queue's threads use progress by reference, so the queue has a block of its own and is
    // gone before progress is.
    app::publish_queue::PublishQueue<inference::Piece> queue(
        [state, &progress](inference::Piece& piece) { publish(*state, progress, piece); }, "edge-light-pub",
        PUBLISH_WORKERS);
    inference::run_inference(*pipeline, feed, inference_args, [&queue](inference::Piece piece) { queue.put(std::move(piece)); });
    // Closed before progress.finished() and the final count, which both depend on the pieces
    // having been published.
    queue.close();
  }
  progress.finished();
  std::lock_guard lock(state->published_lock);
  // The number of distinct positions written, not the number of frames asked for.
  return static_cast<long long>(state->published.size());
}

}  // namespace twk::matte_host
