#pragma once
// Stands for the application's backend.engines.sam3_tracker.tower_plan module:
// the store of TensorRT plans of the video model's image tower, one per card,
// checkpoint, input size and neck set. There is no TensorRT here: no plan
// exists and none can be built.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::models::nn {
class Module;
}

namespace twk::app::cli::tower_plan {

// The identifier the acceleration module knows the tower's plans by.
inline constexpr std::string_view MODEL = "sam3_image_tower";

// A plan the image tower can run on; close releases it.
class Plan {
 public:
  virtual ~Plan() = default;
  virtual void close() = 0;
  // The input size and neck set it was made for.
  virtual std::int64_t size() const = 0;
  virtual Json necks() const = 0;
};

using Say = std::function<void(std::string_view message, std::optional<double> share)>;

// A plan already made for these, or none.
std::shared_ptr<Plan> existing(const std::string& checkpoint, const std::string& device,
                               std::int64_t size, const Json& necks);
// A plan built for the tower (progress through `say`), or none.
std::shared_ptr<Plan> built(models::nn::Module& backbone, const std::string& checkpoint,
                            const Say& say, std::int64_t size, const Json& necks);

}  // namespace twk::app::cli::tower_plan
