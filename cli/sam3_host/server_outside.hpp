#pragma once
// What the segmentation server reaches outside itself, which tests replace
// with their recorders, and the progress reporter its long steps are given.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/sam3_host/host_startup.hpp"
#include "core/json.hpp"

namespace twk::models::nn {
class Module;
}
namespace twk::app::cli::tower_plan {
class Plan;
}

namespace twk::sam3_host {

using Plan = app::cli::tower_plan::Plan;

// A progress reporter bound to one request: a message, and a share of the
// work done (none: the start of `total` steps).
using Reporter = std::function<void(std::string_view message, std::optional<double> share)>;

// The host's own (SAM3Server::host_outside) unless a test gives its recorders.
struct ServerOutside {
  Emit emit;  // one message as one protocol line
  // card_marks.command: a breadcrumb of a command's phase.
  std::function<void(std::string_view command, const Json& id, std::string_view phase)> breadcrumb;
  // The error module's check after every failed request.
  std::function<void(const std::exception& error, const std::function<void(std::string_view)>& say)>
      exit_if_context_poisoned;
  // The start-up's device type ("cuda" or "cpu"), switches and component folders.
  std::string device_type = "cpu";
  Switches switches;
  std::vector<std::string> component_lookup;
  // The engine-host base's card cap.
  std::function<void()> cap_card;
  // The frame store's free-RAM share in bytes, asked afresh at every room test.
  std::function<std::int64_t()> free_ram_share;
  // The TensorRT side of the video model's image tower: whether a plan may be
  // built now, the store's existing plan, and a plan built for the tower.
  std::function<bool(std::string_view model_id)> may_build;
  std::function<std::shared_ptr<Plan>(const std::string& checkpoint, const std::string& device, std::int64_t size,
                                      const Json& necks)>
      existing_plan;
  std::function<std::shared_ptr<Plan>(models::nn::Module& backbone, const std::string& checkpoint, const Reporter& say,
                                      std::int64_t size, const Json& necks)>
      build_plan;
};

}  // namespace twk::sam3_host
