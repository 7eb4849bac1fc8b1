/*
 * Turns a propagate request into walk directions and an inclusive frame range, then counts which
 * visited frames fall inside that range.
 */
#include "app/cli/sam3_propagation.hpp"

#include <algorithm>

namespace twk::app::cli::sam3_propagation {

long long PropagationPlan::validate_coverage(const std::set<long long>& frames_seen) const {
  return static_cast<long long>(std::count_if(frames_seen.begin(), frames_seen.end(), [this](long long frame) {
    return frame >= coverage_start && frame <= coverage_end;
  }));
}

PropagationPlan build_propagation_plan(const PlanArgs& args) {
  PropagationPlan plan;
  if (args.forward_only) {
    plan.directions = {"forward"};
  } else if (args.backward_only) {
    plan.directions = {"backward"};
  } else {
    plan.directions = {"forward", "backward"};
  }
  long long first = std::max(args.start_frame.value_or(0), 0LL);
  // For 100 frames, a request for 10 to 150 is clipped to 10 to 99.
  long long last = std::min(args.end_frame.value_or(args.num_frames - 1), args.num_frames - 1);
  // The anchor narrows the range only for a single direction: forward from 40 turns 10 to 99 into
  // 40 to 99, which is 60 frames.
  if (args.start_frame_index && plan.directions.size() == 1) {
    if (plan.directions.front() == "forward") {
      first = std::max(first, *args.start_frame_index);
    } else {
      last = std::min(last, *args.start_frame_index);
    }
  }
  plan.coverage_start = first;
  plan.coverage_end = last;
  // A range whose end lies before its start counts as 0 frames, never a negative number.
  plan.expected_frame_count = std::max(last - first + 1, 0LL);
  return plan;
}

}  // namespace twk::app::cli::sam3_propagation
