#pragma once
// The operator's marks in a run, internal to the library: the positions the
// marks leave as they are, a run's marks maps and kept trimaps, and the
// windows round the marks.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/crop_window.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::matte_jobs {

// ---- Positions the marks leave, trimap marks of a run, mark windows

namespace detail {

// The array index of every name, in order; none when one name tells no frame
// (or there are no names).
std::optional<std::vector<long long>> _array_indices_for(const std::vector<std::string>& names,
                                                         const ClipEntry& clip);

struct MarksLeaveOptions {
  std::optional<stdfs::path> alpha_dir;  // the layer's MEMatte folder
  std::vector<stdfs::path> mask_paths;   // the mask of every position of the run
  Json mask_preprocess = nullptr;
};
// The positions among `positions` whose stored result a recompute with the
// frame's marks would leave as it is (on the "marks-leave" pool). A frame that
// cannot be judged (no number, no mask of the plate's size, an unreadable
// carried picture, any failure) is not left. `plate_size` is (height, width).
std::set<long long> _positions_the_marks_leave(const SegSession& session, Layer& layer,
                                               const std::vector<std::string>& names,
                                               const std::vector<long long>& positions, const ClipEntry& clip,
                                               std::pair<long long, long long> plate_size,
                                               const MarksLeaveOptions& options);

// What one run takes of the operator's marks: the folder of its marks maps
// (the "trimap_marks" subfolder of a "tarnwick_run_*" temporary folder), per
// run frame the map's file name, the frame's kept trimap and the map's box.
// The caller owns the temporary folder and removes it with discard.
struct RunMarks {
  RunMarks(std::optional<stdfs::path> folder, std::vector<std::optional<std::string>> names,
           std::optional<std::vector<std::optional<stdfs::path>>> bases = std::nullopt,
           std::optional<std::vector<std::optional<Box>>> boxes = std::nullopt);

  // Removes the temporary folder (the parent of `folder`); errors and a
  // second call are ignored.
  void discard() const;

  std::optional<stdfs::path> folder;
  std::vector<std::optional<std::string>> names;
  std::optional<std::vector<std::optional<stdfs::path>>> bases;
  std::optional<std::vector<std::optional<Box>>> boxes;
};

struct FrameMapOptions {
  bool tag_carried = false;  // the carried picture's pixels are told apart in the map
  bool own = true;           // the frame's own marks are drawn
};
// One frame's marks map (its own marks over its carried picture), none when
// it has neither; and whether a carried picture it holds could not be read.
std::pair<std::optional<cv::Mat>, bool> _frame_marks_map(const SegSession& session, Layer& layer, long long index,
                                                        const std::optional<stdfs::path>& alpha_dir,
                                                        long long start, std::pair<long long, long long> size,
                                                        const FrameMapOptions& options);
// The marks maps of the given disks whose frames hold marks, written into the
// caller's `folder` (on the "smooth-marks" pool): disk -> map file. A map that
// paints nothing is not written.
std::map<long long, stdfs::path> _marks_maps_of(const SegSession& session, Layer& layer, const ClipEntry& clip,
                                                const std::vector<long long>& disks,
                                                std::pair<long long, long long> size, const stdfs::path& folder,
                                                const std::optional<stdfs::path>& alpha_dir = std::nullopt);

struct RunMarksOptions {
  std::optional<stdfs::path> alpha_dir;  // the layer's MEMatte folder
  bool keep_base = false;                // the run keeps its frames' trimaps
};
// The run's marks maps, one per marked frame (on the "marks-maps" pool), in a
// fresh temporary folder; none when the engine takes no marks, the names tell
// no frames, or no frame has marks or a kept trimap. A failure after the
// folder is made removes it.
std::optional<RunMarks> _trimap_marks_for_run(const SegSession& session, Layer& layer, std::string_view engine,
                                              const std::vector<std::string>& names, const ClipEntry& clip,
                                              std::pair<long long, long long> plate_size,
                                              const RunMarksOptions& options = {});
// Keeps every run frame's hand area in `alpha_dir`; how many the writer reports.
long long _keep_hand_areas(const SegSession& session, Layer& layer, std::string_view engine,
                           const std::vector<std::string>& names, const ClipEntry& clip,
                           std::pair<long long, long long> plate_size, const std::optional<stdfs::path>& alpha_dir);

struct MarkWindowOptions {
  double margin_px = 0;
  std::string label;
  std::optional<stdfs::path> alpha_dir;
  std::optional<std::vector<std::optional<long long>>> disks;  // per run frame
};
// The window list with each marked frame that keeps its trimap, and whose
// earlier alpha takes a pasted-back window, narrowed to a window round its
// marks (and the marks its earlier alpha was made with).
std::vector<std::optional<app::crop_window::Window>> _mark_windows(
    const std::vector<std::optional<app::crop_window::Window>>& window_list, const RunMarks& marks,
    std::pair<long long, long long> plate_hw, const MarkWindowOptions& options);

}  // namespace detail


}  // namespace twk::matte_jobs
