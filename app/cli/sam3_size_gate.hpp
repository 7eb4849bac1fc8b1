#pragma once
// Stands for the application's cli.sam3_size_gate module: the gate that keeps
// a session's frames within what the tracker's memory holds.

#include <memory>

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_size_gate {

struct SizeGate {
  long long image_size = 0;  // the side the tracker sees
};

// The gate installed on the tracker, or none.
std::shared_ptr<SizeGate> install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_size_gate
