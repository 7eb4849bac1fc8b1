#pragma once
// Stands for the application's cli.sam3_exact_paths module: which TensorRT
// plan a video model's image tower runs on, and the backbone-only frame
// features of the tracker.

#include <memory>

#include "app/cli/tower_plan.hpp"
#include "core/json.hpp"

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_exact_paths {

// The neck set a tower plan is made for.
inline const Json NECKS = Json::array({0, 1, 2});

// The plan `model` runs its image tower on, or none.
std::shared_ptr<tower_plan::Plan> tower_plan_of(const models::sam3::Sam3VideoModel& model);
// Attaches `plan` (true when it fits the model's input size and necks, false
// and nothing attached otherwise); none detaches the attached one.
bool use_tower_plan(models::sam3::Sam3VideoModel& model, std::shared_ptr<tower_plan::Plan> plan);

// Installs the backbone-only frame features on the tracker; true once installed.
bool install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_exact_paths
