// The Edge Light engine's settings, windows, load with its room, the lower
// resolution and the memory preflight.

#include "cli/matte_host/engines/edge_light.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/edge_light/sizes.hpp"
#include "app/engine_host/server/vram_probe.hpp"
#include "app/image/crop_window.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

namespace messages = app::engine_host::messages;
namespace sizes = app::edge_light;
namespace runtime = models::runtime;

// The frames two windows share; KeyError when the load gave none.
long long overlap_of(const messages::EdgeLightLoad& settings) {
  if (settings.overlap.is_null()) throw KeyError("overlap");
  return values::to_int(settings.overlap);
}

}  // namespace

// Hands out a shared reference taken under the lock, so a caller that keeps it can go on using the
// pipeline even if unload() drops the engine's own meanwhile.
std::shared_ptr<models::edge_light::Pipeline> EdgeLightEngine::_current_pipeline() const {
  std::lock_guard lock(mutex_);
  return _pipeline;
}

messages::EdgeLightLoad EdgeLightEngine::settings() const {
  std::lock_guard lock(mutex_);
  return _settings;
}

// settings() takes the lock itself and returns a copy. The mutex is not recursive, so this must
// not be called with the lock held.
Json EdgeLightEngine::knobs() const { return options::to_request(settings(), messages::EDGE_LIGHT_LOAD); }

std::optional<app::adaptive_trimap::Options> EdgeLightEngine::adaptive() const {
  std::lock_guard lock(mutex_);
  return _adaptive;
}

std::optional<std::int64_t> EdgeLightEngine::room() const {
  std::lock_guard lock(mutex_);
  return _room;
}

// Everything that can refuse the parameters runs on local values before the lock is taken, so a
// bad request throws with the earlier settings still in place.
void EdgeLightEngine::take_settings(const Json& params) {
  messages::EdgeLightLoad settings =
      options::from_request<messages::EdgeLightLoad>(params, messages::EDGE_LIGHT_LOAD);
  std::optional<app::adaptive_trimap::Options> adaptive;
  // A knob left out and a knob given as null both mean no adaptive trimap, and the assignment
  // below then clears an earlier one.
  if (settings.adaptive_trimap && !settings.adaptive_trimap->is_null()) {
    adaptive = app::adaptive_trimap::options_for_engine(NAME, *settings.adaptive_trimap);
  }
  settings.adaptive_trimap.reset();  // kept as the options it gave
  std::lock_guard lock(mutex_);
  _settings = std::move(settings);
  _adaptive = adaptive;
}

// Keys each window by its position in the list, and an entry that yields no window leaves a gap.
// Three entries with the middle one null give windows 0 and 2 and a false flag.
std::pair<EdgeLightEngine::WindowMap, bool> EdgeLightEngine::_windows(const Json& crop_windows) {
  WindowMap windows;
  if (!crop_windows.is_array()) return {windows, false};
  for (std::size_t i = 0; i < crop_windows.size(); ++i) {
    std::optional<app::crop_window::Window> window;
    try {
      window = app::crop_window::window_from_json(crop_windows[i]);
    } catch (const Error& e) {
      throw EngineError(fmt::format("the crop window of frame index {} is not a window: {}", i, e.what()));
    }
    if (window) windows.emplace(static_cast<long long>(i), *window);
  }
  // The emptiness test matters for an empty list, where 0 == 0 would otherwise count as every
  // frame being cut.
  const bool cut = !windows.empty() && windows.size() == crop_windows.size();
  return {std::move(windows), cut};
}

long long EdgeLightEngine::_window(long long total) const {
  const auto pipeline = _current_pipeline();
  // Read ahead of the pipeline check, so a missing overlap is the KeyError even when nothing is
  // loaded.
  const long long overlap = overlap_of(settings());
  if (pipeline == nullptr) throw EngineError("Edge Light has no pipeline to size its windows by");
  return sizes::window_length(total, sizes::window_ceiling(pipeline->accelerated), overlap,
                              pipeline->vae_decode_chunk);
}

// Plans the same windows as the run would for this total and takes the largest model_length, the
// figure memory_preflight asks the accelerator about. A plan without windows gives 0.
long long EdgeLightEngine::_model_frames(long long total) const {
  const long long length = _window(total);
  const long long overlap = overlap_of(settings());
  const auto pipeline = _current_pipeline();
  long long longest = 0;
  for (const sizes::PlannedWindow& window :
       sizes::plan_windows(total, length, overlap, pipeline->vae_decode_chunk)) {
    longest = std::max(longest, window.model_length);
  }
  return longest;
}

// Before the load it isn't known whether the pipeline will be accelerated, so the larger of the
// two ceilings is taken and the overlap isn't needed. Afterwards the real window length decides.
// Neither answer exceeds the span.
long long EdgeLightEngine::frames_ahead(long long total) {
  if (_current_pipeline() == nullptr) {
    return std::min(total, std::max(sizes::window_ceiling(false), sizes::window_ceiling(true)));
  }
  return std::min(total, _window(total));
}

// The smaller of what is free and what this process may still reserve. With 24 GiB in total, a
// fraction of 0.5 and 2 GiB reserved, 10 GiB may still be taken, so 16 GiB free gives 10 and 7 GiB
// free gives 7. The result is negative once more is reserved than the fraction grants.
std::int64_t EdgeLightEngine::measured_room(std::int64_t free_bytes) {
  const runtime::MemInfo info = runtime::mem_get_info();
  const auto granted = static_cast<std::int64_t>(runtime::memory_fraction() * static_cast<double>(info.total)) -
                       runtime::memory_reserved();
  return std::min(free_bytes, granted);
}

Json EdgeLightEngine::load(const Json& params) {
  if (!runtime::device_present()) throw EngineError(std::string(EDGE_LIGHT_NO_CARD_TEXT));
  // Taken before the early return, so a repeated load changes the settings while the pipeline and
  // its measured room stay as they are.
  take_settings(params);
  if (_current_pipeline() != nullptr) return {{"engine", NAME}};
  std::shared_ptr<models::edge_light::Pipeline> pipeline = models::edge_light::load_edge_light("cuda", on_load_status);
  // Comes before the measuring, because memory_reserved() is subtracted from the room and cached
  // blocks left by the load would make it look smaller.
  runtime::empty_cache();
  const std::int64_t room = measured_room(runtime::mem_get_info().free);
  // Published whole: a read-ahead asking frames_ahead meanwhile sees no
  // pipeline or this one.
  std::lock_guard lock(mutex_);
  _pipeline = std::move(pipeline);
  _room = room;
  return {{"engine", NAME}};
}

void EdgeLightEngine::unload() {
  std::lock_guard lock(mutex_);
  _pipeline.reset();
  _settings = {};
  _room.reset();
}

void EdgeLightEngine::prebuild(const Json& /*params*/) { models::edge_light::prebuild(); }

// Takes the largest of the figures, not their sum: buffers of 3 and 5 GiB need 5. With no figures
// the need is 0.
std::int64_t EdgeLightEngine::need_of(const models::edge_light::Accelerator& accelerator, long long width,
                                      long long height, long long n) {
  std::int64_t need = 0;
  for (const auto& [buffer, bytes] : accelerator.needs(width, height, n)) need = std::max(need, bytes);
  return need;
}

// Works from the room last stored by load or memory_preflight and measures nothing itself, so a
// preflight just before it gives it the current figure.
Lowered EdgeLightEngine::lowered_windows(const Json& crop_windows, long long frame_count) {
  const auto pipeline = _current_pipeline();
  const std::shared_ptr<models::edge_light::Accelerator> accelerator =
      pipeline ? pipeline->_accelerator : nullptr;
  const std::optional<std::int64_t> room = this->room();
  // Checked before the accelerator, since without a pipeline that is null too and the caller would
  // be told about missing plans instead of a missing load.
  if (pipeline == nullptr || !room) throw EngineError(std::string(LOWER_BEFORE_LOAD_TEXT));
  if (accelerator == nullptr) throw EngineError(std::string(LOWER_WITHOUT_PLANS_TEXT));
  // A set folds equal sizes together: fifty windows of 640 by 360 count as one. Entries without a
  // width, such as null, name no size.
  std::set<std::pair<long long, long long>> sizes_named;
  const auto sized = [](const Json& item) { return item.is_object() && item.contains("width"); };
  for (const Json& item : crop_windows) {
    if (sized(item)) sizes_named.emplace(values::to_int(json::required(item, "width")),
                                      values::to_int(json::required(item, "height")));
  }
  // Refuses both no size at all and several, as one fitted size has to serve every window. The
  // count ends the message.
  if (sizes_named.size() != 1) throw EngineError(std::string(LOWER_SIZES_TEXT) + std::to_string(sizes_named.size()));
  const auto [width, height] = *sizes_named.begin();
  const auto fitted = sizes::fit_input(width, height, _window(frame_count), *room,
                                       [&](long long w, long long h, long long n) { return need_of(*accelerator, w, h, n); });
  if (!fitted) throw EngineError(std::string(NOTHING_FITS_TEXT));
  Json rewritten = Json::array();
  for (const Json& item : crop_windows) {
    // Only width and height change. Other keys are kept and entries without a size are passed on
    // as they came, so positions still match the frames.
    Json copy = item;
    if (sized(item)) {
      copy["width"] = fitted->first;
      copy["height"] = fitted->second;
    }
    rewritten.push_back(std::move(copy));
  }
  return {std::move(rewritten), Json::array({fitted->first, fitted->second})};
}

// An empty object means there is nothing to object to: either no accelerator gives figures, or the
// need fits. Otherwise the figures of the shortfall come back, and the caller decides what to do
// with them.
Json EdgeLightEngine::memory_preflight(long long width, long long height, long long total) {
  const auto pipeline = _current_pipeline();
  const std::shared_ptr<models::edge_light::Accelerator> accelerator =
      pipeline ? pipeline->_accelerator : nullptr;
  if (accelerator == nullptr) return Json::object();
  // The engine's own buffer and cache are let go first, so that memory it can take again isn't
  // counted as used.
  accelerator->release_buffer();
  runtime::empty_cache();
  std::int64_t free_bytes = runtime::mem_get_info().free;
  const Json snapshot = app::vram_probe::vram_snapshot();
  const Json* source = json::find(snapshot, "source");
  // With two readings of the free memory the lower one wins: 12 GiB from the runtime and a free_gb
  // of 10.5 give 10.5 GiB.
  if (source != nullptr && *source == "nvml") {
    const auto nvml = static_cast<std::int64_t>(values::to_float(json::required(snapshot, "free_gb")) * app::vram_probe::GIB);
    free_bytes = std::min(free_bytes, nvml);
  }
  // Raised to 0 when the process is already over its share. The value is stored before the
  // verdict, so lowered_windows works from the same room.
  const std::int64_t room = std::max<std::int64_t>(measured_room(free_bytes), 0);
  {
    std::lock_guard lock(mutex_);
    _room = room;
  }
  const long long frames = _model_frames(total);
  const std::int64_t required = need_of(*accelerator, width, height, frames);
  if (required <= room) return Json::object();
  const auto fitted = sizes::fit_input(width, height, _window(total), room,
                                       [&](long long w, long long h, long long n) { return need_of(*accelerator, w, h, n); });
  // A null "fitted" says that no lower size fits either, the case in which lowered_windows throws.
  return {{"input", Json::array({width, height})},
          {"fitted", fitted ? Json::array({fitted->first, fitted->second}) : Json(nullptr)},
          {"required", required},
          {"room", room},
          {"frames", frames}};
}

}  // namespace twk::matte_host
