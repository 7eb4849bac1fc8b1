// MEMatte run arguments: the one reader of a job's MEMatte keys and the one
// definition of the map the engine is loaded with.

#include "backend/matte_settings/matte_settings.hpp"
#include "core/values.hpp"
#include "models/mematte/registry.hpp"

namespace twk::matte_jobs {

namespace messages = app::engine_host::messages;
namespace {

long long whole(const Json& params, std::string_view key, long long fallback) {
  const Json* value = json::member(params, key);
  return value != nullptr ? values::to_int(*value) : fallback;
}

}  // namespace

Json mematte_run_arguments(const Json& params) {
  const Json* variant = json::member(params, "model_variant");
  const Json* adaptive = json::member(params, "adaptive_trimap");
  return detail::_mematte_engine_params({
      .model_variant = models::mematte::normalize_variant(variant != nullptr ? std::optional<Json>(*variant) : std::nullopt),
      .trimap_erode_px = whole(params, "trimap_erode_px", models::mematte::DEFAULT_ERODE_PX),
      .trimap_dilate_px = whole(params, "trimap_dilate_px", models::mematte::DEFAULT_DILATE_PX),
      .max_internal_size = whole(params, "max_internal_size", 0),
      .adaptive_trimap = adaptive != nullptr ? *adaptive : Json(),
  });
}

namespace detail {

Json _mematte_engine_params(const MEMatteParams& p) {
  return options::to_request<messages::MEMatteLoad>(p, messages::MEMATTE_LOAD);
}

}  // namespace detail
}  // namespace twk::matte_jobs
