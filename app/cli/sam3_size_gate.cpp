#include "app/cli/sam3_size_gate.hpp"

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_size_gate {

std::shared_ptr<SizeGate> install(models::sam3::Sam3VideoModel& model) {
  return std::make_shared<SizeGate>(SizeGate{.image_size = model.image_size});
}

}  // namespace twk::app::cli::sam3_size_gate
