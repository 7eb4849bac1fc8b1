// Warm-up, the build ahead, unload and release.

#include <array>
#include <chrono>

#include "cli/matte_host/matting_server.hpp"
#include "core/clock.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

// The libraries a warm-up brings in, in the reply's order. Only the tensor
// runtime is a library of this host; the other three are Python libraries of
// the application's own host, which a native host has none of.
constexpr std::array<std::string_view, 4> LIBRARIES = {"torch", "torchvision", "diffusers",
                                                       "transformers"};

// Loads the tensor runtime for torch and throws for the other names; handle_warmup catches that
// per library, so one failure does not stop the rest.
void bring_in(std::string_view library) {
  if (library == "torch") {
    models::runtime::load_tensor_runtime();
    return;
  }
  throw RuntimeError("a native host has no Python library " + std::string(library) + " to load");
}

}  // namespace

// Times each library on its own: a load of 1.234 s is reported as 1.23, a failed one as -1.0. The
// reply is a success in both cases, with built_ahead null when nothing was built.
void MattingServer::handle_warmup(const std::string& req_id, const Json& params) {
  Json imported = Json::object();
  for (const std::string_view library : LIBRARIES) {
    const auto start = std::chrono::steady_clock::now();
    try {
      bring_in(library);
      imported[std::string(library)] = values::round_half_even(clock::seconds_since(start), 2);
    } catch (const std::exception& e) {
      imported[std::string(library)] = -1.0;
      _debug("warmup: " + std::string(library) + " did not import (" + e.what() + ")");
    }
  }
  const std::optional<double> built = _prebuild(params);
  // Asked after the imports and the build ahead, so a context made by either one shows.
  const bool cuda_initialised = models::runtime::is_initialized();
  if (cuda_initialised) _debug("WARNING: warmup created a CUDA context; that must not happen");
  _respond(req_id, true,
           {{"imported", imported},
            {"built_ahead", built ? Json(*built) : Json(nullptr)},
            {"cuda_initialised", cuda_initialised}});
}

// Gives the seconds the build took, or none when the engine name is unknown, an engine is already
// loaded, the engine has no such step or its build throws.
std::optional<double> MattingServer::_prebuild(const Json& params) {
  const std::string name = detail::engine_name(&params);
  const EngineMaker* maker = find_engine(name);
  if (maker == nullptr || _engine != nullptr) return std::nullopt;
  std::unique_ptr<Engine> made = (*maker)();
  if (!made->has_prebuild()) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  try {
    made->prebuild(params);
  } catch (const std::exception& e) {
    _debug("warmup: " + name + " could not be built ahead (" + e.what() + ")");
    return std::nullopt;
  }
  // Stored only once prebuild has returned: an engine whose build threw is destroyed on return,
  // and an earlier _prebuilt stays.
  _prebuilt = std::move(made);
  return values::round_half_even(clock::seconds_since(start), 2);
}

// Replies "unloaded" even when the engine's own unload threw a std::exception, since _release only
// logs that.
void MattingServer::handle_unload(const std::string& req_id, const Json& /*params*/) {
  _release();
  _respond(req_id, true, {{"status", "unloaded"}});
}

void MattingServer::_release() {
  _drop_read_ahead();
  _single_frame_cache.reset();
  _load_params.reset();
  _prebuilt.reset();
  // Moving the engine out leaves _engine null before unload runs, so a throwing unload cannot
  // leave it in place.
  std::unique_ptr<Engine> engine = std::move(_engine);
  // The caches and the prebuilt engine are dropped by now even with no engine loaded, but
  // on_cleanup runs only when there was one.
  if (engine == nullptr) return;
  try {
    engine->unload();
  } catch (const std::exception& e) {
    _debug(std::string("engine unload failed: ") + e.what());
  }
  // Destroyed before on_cleanup, so the engine object is gone by the time the cleanup runs.
  engine.reset();
  on_cleanup();
}

}  // namespace twk::matte_host
