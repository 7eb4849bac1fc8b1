#pragma once
// Stands for the application's cli.sam3_model_settings module: the tracker
// settings the parent may tune through "configure", and the run-time profile a
// freshly built video predictor gets.

#include <vector>

#include "core/json.hpp"

namespace twk::models::sam3 {
class Sam3VideoPredictor;
class TrackerModel;
}  // namespace twk::models::sam3

namespace twk::app::cli::sam3_model_settings {

// The model parameters a "configure" request may carry, by name.
inline constexpr const char* MODEL_PARAMETERS[] = {"fill_hole_area", "max_obj_ptrs_in_encoder"};

// The model parameters among a "configure" request's params, by name, in the
// order of MODEL_PARAMETERS; an empty object when there are none. Each must be
// a whole number of 0 or more: ValueError naming it otherwise.
Json normalize_model_parameters(const Json& params);

// Sets each parameter the predictor's video model has a setting of; returns
// those it set, with their values (an empty object for a null predictor).
Json apply_model_parameters(models::sam3::Sam3VideoPredictor* predictor, const Json& parameters);

// Sets the run-time profile of a predictor just built and returns its baseline:
// the settings it runs with now.
Json apply_video_runtime_profile(models::sam3::Sam3VideoPredictor& predictor,
                                 bool trim_past_non_cond_mem = false);

// The models that carry the tracker's memory settings (num_maskmem,
// max_obj_ptrs_in_encoder): the classical tracker's one model, null when the
// predictor has no tracker yet; none for a null predictor.
std::vector<const models::sam3::TrackerModel*> _video_model_targets(const models::sam3::Sam3VideoPredictor* predictor);

}  // namespace twk::app::cli::sam3_model_settings
