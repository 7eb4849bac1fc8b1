// The MEMatte engine's load, warm pass, build ahead and unload.

#include "cli/matte_host/engines/mematte.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/engine_host/messages/matte.hpp"
#include "app/errors.hpp"
#include "app/trimap.hpp"
#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/options.hpp"
#include "core/values.hpp"
#include "models/mematte/registry.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

namespace registry = models::mematte;

namespace messages = app::engine_host::messages;

messages::MEMatteLoad load_of(const Json& params) {
  return options::from_request<messages::MEMatteLoad>(params, messages::MEMATTE_LOAD);
}

// A band width given as null is given, and fails to convert.
long long band_width(const std::optional<Json>& value, long long fallback) {
  return value ? values::to_int(*value) : fallback;
}

}  // namespace

cv::Mat warm_pass_trimap(long long side) {
  cv::Mat trimap = cv::Mat::zeros(static_cast<int>(side), static_cast<int>(side), CV_8UC1);
  // For a side of 100 the cuts fall at 33 and 66: columns 0 to 32 stay background, 33 to 65 become
  // UNKNOWN and 66 to 99 FOREGROUND.
  const int third = static_cast<int>(side / 3);
  const int two_thirds = static_cast<int>(2 * side / 3);
  trimap.colRange(third, two_thirds).setTo(app::trimap::UNKNOWN);
  trimap.colRange(two_thirds, static_cast<int>(side)).setTo(app::trimap::FOREGROUND);
  return trimap;
}

void MEMatteEngine::_say_build(const std::string& message, std::optional<double> share) {
  if (on_load_status) on_load_status(message, share);
}

void MEMatteEngine::_debug(const std::string& message) const {
  diagnostics::write_line(TAG, "MEMatte: " + message);
}

Json MEMatteEngine::load(const Json& params) {
  if (!models::runtime::device_present()) throw EngineError(std::string(NO_CARD_TEXT));
  const messages::MEMatteLoad load = load_of(params);
  const std::string variant = registry::normalize_variant(load.model_variant);
  // Another variant needs another processor. unload also clears _warmed, so the new processor gets
  // its own warm pass; the same variant keeps its processor and is only configured again below.
  if (_proc != nullptr && _variant != variant) unload();
  if (_proc == nullptr) {
    _proc = std::make_unique<registry::MEMatteProcessor>(
        "cuda", variant, band_width(load.trimap_erode_px, registry::DEFAULT_ERODE_PX),
        band_width(load.trimap_dilate_px, registry::DEFAULT_DILATE_PX));
    _variant = variant;
  }
  // Runs on each load, because a processor kept from an earlier load or made by prebuild was not
  // constructed with this request's band widths.
  _proc->configure(load.trimap_erode_px, load.trimap_dilate_px, load.max_internal_size);
  _adaptive = app::adaptive_trimap::options_for_engine(NAME, load.adaptive_trimap);
  // Set before the weights load, so that status raised during that step already reaches
  // on_load_status.
  _proc->build_status = [this](const std::string& message, std::optional<double> share) {
    _say_build(message, share);
  };
  _load_weights_now();
  if (load.warm_pass) _warm_pass();
  return {{"engine", NAME}, {"variant", variant}};
}

// A failed load drops the processor before the error goes on. Otherwise loaded(), which only asks
// whether a processor is held, would answer true for one without weights.
void MEMatteEngine::_load_weights_now() {
  try {
    _proc->_ensure_loaded();
  } catch (...) {
    unload();
    throw;
  }
}

// Runs one inference on a black square, at most once per processor after it succeeds. It is
// optional: an ordinary failure is logged and leaves _warmed false, so a later load that asks for
// the pass tries again.
void MEMatteEngine::_warm_pass() {
  if (_warmed || _proc == nullptr) return;
  const long long side = registry::MIN_SHORT_SIDE;
  const cv::Mat image = cv::Mat::zeros(static_cast<int>(side), static_cast<int>(side), CV_8UC3);
  const cv::Mat trimap = warm_pass_trimap(side);
  const auto started = std::chrono::steady_clock::now();
  try {
    _proc->_ensure_loaded();
    _proc->_infer_single(image, trimap);
  } catch (const std::exception& e) {
    // A poisoned CUDA context is no mere skipped warm-up, so this error goes to the caller.
    if (app::is_cuda_context_poisoned(e)) throw;
    _debug(std::string("warm pass skipped (") + e.what() + ")");
    return;
  }
  _warmed = true;
  _debug(fmt::format("warm pass: {:.2f}s", clock::seconds_since(started)));
}

// Takes only the variant from the params; the band widths and the adaptive options wait for load.
void MEMatteEngine::prebuild(const Json& params) {
  const std::string variant = registry::normalize_variant(load_of(params).model_variant);
  if (_proc == nullptr) {
    _proc = std::make_unique<registry::MEMatteProcessor>("cuda", variant);
    _variant = variant;
  }
  _proc->prebuild();
}

void MEMatteEngine::unload() {
  // Moved out first, so the engine is already empty if the processor's unload throws. The
  // processor itself is destroyed when held leaves scope.
  std::unique_ptr<registry::MEMatteProcessor> held = std::move(_proc);
  _variant.clear();
  _warmed = false;
  if (held == nullptr) return;
  try {
    held->unload();
  } catch (const std::exception&) {
    // The engine is already empty; the processor's own failure changes nothing.
  }
}

}  // namespace twk::matte_host
