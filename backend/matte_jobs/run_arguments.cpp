// MEMatte run arguments: the one reader of a job's MEMatte keys and the one
// definition of the map the engine is loaded with.

#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "models/mematte/registry.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {
namespace {

// The value under `key`; none when the key is missing (null stays null).
const Json* given(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &*it;
}

long long whole(const Json& params, std::string_view key, long long fallback) {
  const Json* value = given(params, key);
  return value != nullptr ? values::to_int(*value) : fallback;
}

}  // namespace

Json mematte_run_arguments(const Json& params) {
  const Json* variant = given(params, "model_variant");
  const Json* adaptive = given(params, "adaptive_trimap");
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
  return Json{{"model_variant", p.model_variant},
              {"trimap_erode_px", p.trimap_erode_px},
              {"trimap_dilate_px", p.trimap_dilate_px},
              {"max_internal_size", p.max_internal_size},
              {"adaptive_trimap", p.adaptive_trimap}};
}

}  // namespace detail
}  // namespace twk::matte_jobs
