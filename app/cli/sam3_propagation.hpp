#pragma once
// Stands for the application's cli.sam3_propagation module: which directions a
// propagate request walks from its anchor and which frames the walk covers.
//
// The rule: "forward" then "backward", unless forward_only or backward_only
// names one (forward_only wins when both are set). The coverage is the
// requested range (start_frame..end_frame, the whole session by default,
// clipped to it); a walk in one direction only covers the side of the anchor
// it walks, so forward alone starts at the anchor and backward alone ends there.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace twk::app::cli::sam3_propagation {

struct PlanArgs {
  long long num_frames = 0;
  std::optional<long long> start_frame;
  std::optional<long long> end_frame;
  std::optional<long long> start_frame_index;
  bool forward_only = false;
  bool backward_only = false;
};

struct PropagationPlan {
  std::vector<std::string> directions;
  long long coverage_start = 0;
  long long coverage_end = -1;
  // Frames of the coverage; 0 when it is empty.
  long long expected_frame_count = 0;
  // How many of the frames seen lie in the coverage.
  long long validate_coverage(const std::set<long long>& frames_seen) const;
};

PropagationPlan build_propagation_plan(const PlanArgs& args);

}  // namespace twk::app::cli::sam3_propagation
