#pragma once
// Stands for the application's cli.sam3_size_gate module: the gate that keeps
// an object absent on a frame where the tracker's mask of it is too small to
// be the object.
//
// The rule the tracker consults for every tracked object on every frame it
// walks: an object whose mask covers fewer than MIN_PLATE_PIXELS plate pixels
// (its pixels on the tracker's frame times the frame's scale, plate pixels per
// model pixel, 1 for an uncropped session) is kept absent from that frame's
// outputs. Its memory stays, so it comes back on the next frame where it is
// large enough. The gate remembers where it did so during one run.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace twk::models::sam3 {
class Sam3VideoModel;
class TrackerModel;
struct TrackingState;
}  // namespace twk::models::sam3

namespace twk::app::cli::sam3_size_gate {

using TrackingStates = std::vector<std::shared_ptr<models::sam3::TrackingState>>;

struct SizeGate {
  static constexpr double MIN_PLATE_PIXELS = 64;

  long long image_size = 0;  // the side the tracker sees
  // Plate pixels per model pixel of a frame, by area; none until a cropped session gives it.
  std::function<double(long long frame)> frame_scale;
  // The tracker model whose objects the gate judges.
  std::shared_ptr<models::sam3::TrackerModel> tracker;

  // A session starts or ends: its scale and what the gate learned go.
  void forget();
  void set_frame_scale(std::function<double(long long frame)> scale) { frame_scale = std::move(scale); }
  // A propagate run starts: what the last run learned goes.
  void clear();
  // A direction starts over these tracking states; only their objects are judged.
  void start_direction(const TrackingStates& states);
  // The walk read the frame (local index).
  void passed(long long frame);
  // Whether the object (its index in `state`) stays present on the frame,
  // covering `model_pixels` of the tracker's frame; the tracker's question.
  bool keeps(const models::sam3::TrackingState& state, long long obj_idx, long long frame, double model_pixels);
  // Whether the gate kept any object absent on a frame the walk read.
  bool fired() const;
  // Object id -> plate frames (ascending) where it was kept absent and the walk read them.
  std::map<long long, std::vector<long long>> lost_frames(
      const TrackingStates& states,
      const std::function<long long(const models::sam3::TrackingState&, long long)>& obj_idx_to_id,
      long long frame_offset) const;

 private:
  std::set<const models::sam3::TrackingState*> watched_;
  std::map<std::pair<const models::sam3::TrackingState*, long long>, std::set<long long>> lost_;
  std::set<long long> passed_;
};

// The gate installed on the tracker (which then consults it), or none.
std::shared_ptr<SizeGate> install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_size_gate
