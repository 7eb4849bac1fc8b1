#pragma once
// Stands for the application's cli.sam3_size_gate module: the gate that keeps
// a session's frames within what the tracker's memory holds.

#include <functional>
#include <memory>

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_size_gate {

struct SizeGate {
  long long image_size = 0;  // the side the tracker sees
  // Plate pixels per model pixel of a frame, by area; none until a cropped session gives it.
  std::function<double(long long frame)> frame_scale;
  void forget() { frame_scale = nullptr; }
  void set_frame_scale(std::function<double(long long frame)> scale) { frame_scale = std::move(scale); }
};

// The gate installed on the tracker, or none.
std::shared_ptr<SizeGate> install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_size_gate
