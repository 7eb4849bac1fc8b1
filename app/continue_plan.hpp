#pragma once
// Stands for the application's backend.continue_plan module: which frames an
// alpha folder already holds, and the holes a continued run still computes.

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace twk::app::continue_plan {

// The numbers (disk number less `start_frame`) from `lo` to `hi`, both
// included, of the alpha frames the folder holds: its PNG, EXR and TIFF
// pictures whose names carry a disk number. Empty for a missing folder.
std::set<long long> alpha_coverage(const std::filesystem::path& folder, long long start_frame = 0,
                                   long long lo = 0, long long hi = 1000000000);

// One stretch of uncovered positions, start to end inclusive. `anchor` is the
// covered position the stretch continues from, the one just before it going
// forward, and then `start` is that anchor; none when the stretch opens the
// range, and then `start` is its first uncovered position.
struct Segment {
  long long start = 0;
  long long end = 0;
  std::optional<long long> anchor;
  bool operator==(const Segment&) const = default;
};

// The positions `first` to `last` split around the covered ones into the
// segments still to compute, in order. Only the direction "forward" is
// known: ValueError naming any other.
std::vector<Segment> continue_segments(const std::set<long long>& covered, long long first,
                                       long long last, std::string_view direction);

}  // namespace twk::app::continue_plan
