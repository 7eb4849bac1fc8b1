/*
 * Checks tunable tracker parameters and writes them into the settings of a predictor's model. A
 * request passes through normalize_model_parameters, which rejects bad values, and then
 * apply_model_parameters, which reports what it really set.
 */
#include "app/cli/sam3_model_settings.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_model_settings {

Json normalize_model_parameters(const Json& params) {
  Json parameters = Json::object();
  for (const char* name : MODEL_PARAMETERS) {
    const Json* value = json::find(params, name);
    if (value == nullptr) continue;
    // The type check comes first, so 2.0, true or a string is refused before the value is read as
    // an integer.
    if (!value->is_number_integer() || value->get<long long>() < 0) {
      throw ValueError("model parameter " + text::repr(name) + " must be a whole number of 0 or more, not " +
                       json::dumps(*value));
    }
    parameters[name] = *value;
  }
  return parameters;
}

Json apply_model_parameters(models::sam3::Sam3VideoPredictor* predictor, const Json& parameters) {
  Json applied = Json::object();
  if (predictor == nullptr || !predictor->model || !parameters.is_object()) return applied;
  Json& settings = predictor->model->settings;
  for (const auto& [name, value] : parameters.items()) {
    // Names the model has no setting for are skipped rather than added, so the result can hold
    // fewer entries than the input.
    if (!settings.contains(name)) continue;
    settings[name] = value;
    applied[name] = value;
  }
  return applied;
}

Json apply_video_runtime_profile(models::sam3::Sam3VideoPredictor& predictor,
                                 bool trim_past_non_cond_mem) {
  if (!predictor.model) throw ValueError("the video predictor has no model");
  predictor.model->settings["trim_past_non_cond_mem_for_eval"] = trim_past_non_cond_mem;
  return predictor.model->settings;
}

std::vector<const models::sam3::TrackerModel*> _video_model_targets(const models::sam3::Sam3VideoPredictor* predictor) {
  if (predictor == nullptr) return {};
  const auto& model = predictor->model;
  // The list has one entry even without a tracker, and that entry is then null, so callers must
  // check it.
  return {model && model->tracker ? model->tracker->model.get() : nullptr};
}

}  // namespace twk::app::cli::sam3_model_settings
