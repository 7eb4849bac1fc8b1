/*
 * Keeps a process-wide table of which tower plan each video model uses, and sets the model's
 * backbone-only flag. Lookups and changes take the same mutex, so they may come from different
 * threads.
 */
#include "app/cli/sam3_exact_paths.hpp"

#include <map>
#include <mutex>

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_exact_paths {
namespace {

std::mutex plans_mutex;
std::map<const models::sam3::Sam3VideoModel*, std::shared_ptr<tower_plan::Plan>>& plans() {
  static std::map<const models::sam3::Sam3VideoModel*, std::shared_ptr<tower_plan::Plan>> held;
  return held;
}

}  // namespace

std::shared_ptr<tower_plan::Plan> tower_plan_of(const models::sam3::Sam3VideoModel& model) {
  std::lock_guard guard(plans_mutex);
  const auto found = plans().find(&model);
  // The caller gets shared ownership, so a plan in use survives being detached.
  return found == plans().end() ? nullptr : found->second;
}

bool use_tower_plan(models::sam3::Sam3VideoModel& model, std::shared_ptr<tower_plan::Plan> plan) {
  std::lock_guard guard(plans_mutex);
  if (!plan) {
    plans().erase(&model);
    return true;
  }
  // A plan that doesn't fit leaves an earlier attached plan in place.
  if (plan->size() != model.image_size || plan->necks() != NECKS) return false;
  plans()[&model] = std::move(plan);
  return true;
}

bool install(models::sam3::Sam3VideoModel& model) {
  model.settings["backbone_only_features"] = true;
  return true;
}

}  // namespace twk::app::cli::sam3_exact_paths
