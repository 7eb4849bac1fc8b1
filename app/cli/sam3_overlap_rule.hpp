#pragma once
// Stands for the application's cli.sam3_overlap_rule module: one object per
// pixel when the tracker's masks overlap.

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_overlap_rule {

// Installs the rule on the tracker; true once installed.
bool install(models::sam3::Sam3VideoModel& model);

}  // namespace twk::app::cli::sam3_overlap_rule
