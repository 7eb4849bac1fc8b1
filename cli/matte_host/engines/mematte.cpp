// The MEMatte engine's load, warm pass, build ahead and unload.

#include "cli/matte_host/engines/mematte.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/errors.hpp"
#include "app/trimap.hpp"
#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/values.hpp"
#include "models/mematte/registry.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

namespace registry = models::mematte;

// A load parameter as given, null included: a band width of null is given,
// and fails to convert.
std::optional<Json> member(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  return it == params.end() ? std::nullopt : std::optional<Json>(*it);
}

long long band_width(const Json& params, std::string_view key, long long fallback) {
  const std::optional<Json> value = member(params, key);
  return value ? values::to_int(*value) : fallback;
}

}  // namespace

cv::Mat warm_pass_trimap(long long side) {
  cv::Mat trimap = cv::Mat::zeros(static_cast<int>(side), static_cast<int>(side), CV_8UC1);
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
  const std::string variant = registry::normalize_variant(member(params, "model_variant"));
  if (_proc != nullptr && _variant != variant) unload();
  if (_proc == nullptr) {
    _proc = std::make_unique<registry::MEMatteProcessor>(
        "cuda", variant, band_width(params, "trimap_erode_px", registry::DEFAULT_ERODE_PX),
        band_width(params, "trimap_dilate_px", registry::DEFAULT_DILATE_PX));
    _variant = variant;
  }
  _proc->configure(member(params, "trimap_erode_px"), member(params, "trimap_dilate_px"),
                   member(params, "max_internal_size"));
  _adaptive = app::adaptive_trimap::options_for_engine(NAME, member(params, "adaptive_trimap"));
  _proc->build_status = [this](const std::string& message, std::optional<double> share) {
    _say_build(message, share);
  };
  _load_weights_now();
  const Json* warm = json::find(params, registry::WARM_PASS_OPTION);
  if (warm != nullptr && values::truthy(*warm)) _warm_pass();
  return {{"engine", NAME}, {"variant", variant}};
}

void MEMatteEngine::_load_weights_now() {
  try {
    _proc->_ensure_loaded();
  } catch (...) {
    unload();
    throw;
  }
}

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
    if (app::is_cuda_context_poisoned(e)) throw;
    _debug(std::string("warm pass skipped (") + e.what() + ")");
    return;
  }
  _warmed = true;
  _debug(fmt::format("warm pass: {:.2f}s", clock::seconds_since(started)));
}

void MEMatteEngine::prebuild(const Json& params) {
  const std::string variant = registry::normalize_variant(member(params, "model_variant"));
  if (_proc == nullptr) {
    _proc = std::make_unique<registry::MEMatteProcessor>("cuda", variant);
    _variant = variant;
  }
  _proc->prebuild();
}

void MEMatteEngine::unload() {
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
