#pragma once
// Stands for the application's backend.sam3_prompt_plan module: the detection
// threshold a phrase prompt uses when the request names none.

namespace twk::app::sam3_prompt_plan {

// On the scale of the detector's scores.
inline constexpr double DEFAULT_DETECTION_THRESHOLD = 0.5;

}  // namespace twk::app::sam3_prompt_plan
