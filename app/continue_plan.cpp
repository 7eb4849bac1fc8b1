/*
 * Turns the frames on disk into a set of covered numbers, then walks a range once to list its
 * holes, each tied to the covered position before it.
 */
#include "app/continue_plan.hpp"

#include "app/dir_scan.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::app::continue_plan {

std::set<long long> alpha_coverage(const std::filesystem::path& folder, long long start_frame,
                                   long long lo, long long hi) {
  std::set<long long> covered;
  for (const auto& [disk, path] : dir_scan::frames_by_disk(folder, dir_scan::ALPHA_FRAME_EXTS)) {
    const long long number = disk - start_frame;
    if (lo <= number && number <= hi) covered.insert(number);
  }
  return covered;
}

std::vector<Segment> continue_segments(const std::set<long long>& covered, long long first,
                                       long long last, std::string_view direction) {
  if (direction != "forward") {
    throw ValueError("Unknown continue direction " + text::repr(direction) + " (expected \"forward\")");
  }
  std::vector<Segment> segments;
  long long at = first;
  while (at <= last) {
    if (covered.contains(at)) {
      ++at;
      continue;
    }
    const long long hole = at;
    while (at <= last && !covered.contains(at)) ++at;
    Segment segment{.start = hole, .end = at - 1};
    // Past first, the position before a hole is covered, or the hole would have begun earlier.
    // With 0, 1 and 4 covered in 0 to 6, the holes 2-3 and 5-6 become segments 1-3 and 4-6.
    if (hole > first) {
      segment.anchor = hole - 1;
      segment.start = hole - 1;
    }
    segments.push_back(segment);
  }
  return segments;
}

}  // namespace twk::app::continue_plan
