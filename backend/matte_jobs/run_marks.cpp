// Trimap marks of a run: the operator's marks and the carried pictures turned
// into the marks maps, kept trimaps and hand areas the matting host reads; the
// frames a marks recompute would leave as they are; and the windows a marked
// frame is recomputed in.

#include <algorithm>
#include <set>

#include <opencv2/imgproc.hpp>

#include "app/cpu_budget.hpp"
#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/trimap_mark_maps.hpp"
#include "app/names.hpp"
#include "app/trimap_mark_carry.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "core/fs.hpp"
#include "core/values.hpp"
#include "models/mematte/registry.hpp"

namespace twk::matte_jobs::detail {
namespace {

namespace marks_module = app::trimap_marks;
using app::cpu_budget::MASK_SCAN;

// Array indices, not disk numbers. Copied into a set because the callers ask about one frame after
// another.
std::set<long long> marked_frames(const SegSession& session, Layer& layer) {
  const std::vector<long long> frames = session.layer_trimap_mark_frames(layer);
  return {frames.begin(), frames.end()};
}

// Counts the entries that hold a path, that is the frames with a kept trimap.
long long count_true(const std::vector<std::optional<stdfs::path>>& entries) {
  return std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.has_value(); });
}

}  // namespace

// ---------------------------------------------------------------- array indices

std::optional<std::vector<long long>> _array_indices_for(const std::vector<std::string>& names,
                                                         const ClipEntry& clip) {
  // All or nothing: a single name without a readable index voids the whole answer, because
  // skipping it would shift each later index away from its name. On success indices[i] belongs to
  // names[i].
  std::vector<long long> indices;
  indices.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<long long> index = app::frame_naming::parse_array_index(name, clip.start_frame);
    if (!index) return std::nullopt;
    indices.push_back(*index);
  }
  // An empty list also gives no value, so callers that get a list can rely on at least one frame.
  if (indices.empty()) return std::nullopt;
  return indices;
}

// ---------------------------------------------------------------- positions the marks leave

std::set<long long> _positions_the_marks_leave(const SegSession& session, Layer& layer,
                                               const std::vector<std::string>& names,
                                               const std::vector<long long>& positions, const ClipEntry& clip,
                                               std::pair<long long, long long> plate_size,
                                               const MarksLeaveOptions& o) {
  // Without a folder of earlier results there is nothing to compare with, so no position is left
  // out. The answer is cautious throughout: wherever a frame cannot be judged it is missing from
  // the set, which means it is run.
  if (!o.alpha_dir || positions.empty()) return {};
  const long long start = clip.start_frame;
  const auto [height, width] = plate_size;
  const std::set<long long> marked = marked_frames(session, layer);
  const stdfs::path alpha_dir = *o.alpha_dir;

  // Rebuilds the object mask, the marks and the carried picture for one frame and asks whether a
  // recompute would leave that frame as it is. Runs on pool threads, so it only reads the shared
  // session and layer.
  const auto leaves = [&](long long position) -> bool {
    try {
      if (position < 0 || position >= static_cast<long long>(names.size())) return false;
      const std::optional<long long> index =
          app::frame_naming::parse_array_index(names[static_cast<std::size_t>(position)], start);
      if (!index || position >= static_cast<long long>(o.mask_paths.size())) return false;
      // Marks and carried flags are looked up by array index, files in the alpha folder by disk
      // number; the two must not be swapped.
      const long long disk = app::frame_naming::to_disk_number(*index, start);
      const stdfs::path& mask_path = o.mask_paths[static_cast<std::size_t>(position)];
      std::optional<cv::Mat> mask;
      if (stdfs::exists(mask_path)) mask = app::frame_io::read_mask_u8(mask_path);
      // A missing or unreadable mask, or one that does not match the plate's height and width,
      // cannot be judged, so the frame is run.
      if (!mask || mask->rows != height || mask->cols != width) return false;
      // Values above 10 become 255 and the rest 0: a pixel of 10 is background, one of 11 is
      // object. This comes before the clean-up so that step receives a two-valued mask.
      cv::threshold(*mask, *mask, 10, 255, cv::THRESH_BINARY);
      // The copied Mat shares its pixels with `mask`, but the clean-up may replace the entry in
      // the vector, so the result is read from cleaned[0] from here on.
      std::vector<cv::Mat> cleaned{*mask};
      _apply_mask_preprocess_inplace(cleaned, o.mask_preprocess);
      // A frame without marks is still judged, with an empty list.
      const std::vector<app::trimap_marks::TrimapMark> drawn =
          marked.contains(*index) ? session.trimap_marks(layer, *index) : std::vector<app::trimap_marks::TrimapMark>{};
      std::optional<cv::Mat> carried;
      if (session.trimap_carried_on(layer, *index)) {
        carried = marks_module::read_carried_map(marks_module::carried_map_path(alpha_dir, disk), {height, width});
        // The layer says a picture was carried here but it cannot be read. Going on as if there
        // were none would compare against the wrong input, so the frame is run.
        if (!carried) return false;
      }
      const cv::Mat object = cleaned[0] > 127;
      return marks_module::recompute_leaves_frame(alpha_dir, disk, drawn, carried, object, {height, width});
    } catch (const std::exception& error) {
      // A failure on one frame costs only its skip: the error is logged, the frame is run, and the
      // other frames are still judged.
      logger()->debug("trimap marks: frame {} read for the skip; run: {}", position, error.what());
      return false;
    }
  };
  // The answers are char because std::vector<bool> packs its elements into shared words, which
  // threads cannot write independently. answers[i] belongs to positions[i].
  const std::vector<char> answers = ordered_pool<char>(
      MASK_SCAN, "marks-leave", positions.size(), [&](std::size_t i) -> char { return leaves(positions[i]); });
  std::set<long long> left;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (answers[i] != 0) left.insert(positions[i]);
  }
  return left;
}

// ---------------------------------------------------------------- trimap marks of a run

RunMarks::RunMarks(std::optional<stdfs::path> folder_, std::vector<std::optional<std::string>> names_,
                   std::optional<std::vector<std::optional<stdfs::path>>> bases_,
                   std::optional<std::vector<std::optional<Box>>> boxes_)
    : folder(std::move(folder_)), names(std::move(names_)), bases(std::move(bases_)), boxes(std::move(boxes_)) {}

// Removes the parent, because `folder` is the trimap_marks folder inside the run's own scratch
// folder. A record with kept trimaps only has no folder and nothing is removed; the kept trimaps
// themselves lie in the alpha folder and stay. Errors are ignored, so a second call does no harm.
void RunMarks::discard() const {
  if (!folder) return;
  std::error_code ignored;
  stdfs::remove_all(folder->parent_path(), ignored);
}

// Returns the map, if there is anything to draw, and whether a carried picture was expected but
// could not be read. The two are independent: a frame with its own marks and an unreadable picture
// gives a map and true, one without marks gives no map and true.
std::pair<std::optional<cv::Mat>, bool> _frame_marks_map(const SegSession& session, Layer& layer, long long index,
                                                        const std::optional<stdfs::path>& alpha_dir,
                                                        long long start, std::pair<long long, long long> size,
                                                        const FrameMapOptions& o) {
  const auto [height, width] = size;
  // With `own` off the session is not asked for marks, and only a carried picture can produce a
  // map.
  const std::vector<app::trimap_marks::TrimapMark> marks =
      o.own ? session.trimap_marks(layer, index) : std::vector<app::trimap_marks::TrimapMark>{};
  std::optional<cv::Mat> carried;
  bool lost = false;
  // Without an alpha folder no picture is looked for, so the loss flag stays false.
  if (alpha_dir && session.trimap_carried_on(layer, index)) {
    carried = marks_module::read_carried_map(
        marks_module::carried_map_path(*alpha_dir, app::frame_naming::to_disk_number(index, start)),
        {height, width});
    lost = !carried;
  }
  if (marks.empty() && !carried) return {std::nullopt, lost};
  // `size` is height first, while the renderer takes width first.
  return {marks_module::render_marks_map(marks, width, height, carried, {.tag_carried = o.tag_carried}), lost};
}

// Works from disk numbers and returns a path for those frames only whose map was written; a caller
// must treat a missing key as a frame without marks.
std::map<long long, stdfs::path> _marks_maps_of(const SegSession& session, Layer& layer, const ClipEntry& clip,
                                                const std::vector<long long>& disks,
                                                std::pair<long long, long long> size, const stdfs::path& folder,
                                                const std::optional<stdfs::path>& alpha_dir) {
  const std::set<long long> marked = marked_frames(session, layer);
  const long long start = app::frame_naming::clip_start_frame(clip.start_frame);
  std::vector<long long> wanted;
  for (const long long disk : disks) {
    const long long index = app::frame_naming::to_array_index(disk, start);
    // Picks the frames by flags alone, so the pool does not spend a task on frames that have
    // neither marks nor a carried picture.
    if (marked.contains(index) || (alpha_dir && session.trimap_carried_on(layer, index))) wanted.push_back(disk);
  }
  if (wanted.empty()) return {};
  const std::vector<std::optional<stdfs::path>> written = ordered_pool<std::optional<stdfs::path>>(
      MASK_SCAN, "smooth-marks", wanted.size(), [&](std::size_t i) -> std::optional<stdfs::path> {
        const long long disk = wanted[i];
        auto [map, lost] = _frame_marks_map(session, layer, app::frame_naming::to_array_index(disk, start),
                                            alpha_dir, start, size, {.tag_carried = false});
        // A map can exist and still have no painted pixel. Such a frame is dropped here, so no
        // file is written and it does not appear in the result.
        if (!map || cv::countNonZero(*map != marks_module::UNPAINTED) == 0) return std::nullopt;
        const stdfs::path path = folder / app::names::seq_name(folder, disk, "png");
        marks_module::write_marks_map(path, *map);
        return path;
      });
  std::map<long long, stdfs::path> maps;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // The pool's answers line up with `wanted`, so the disk number is taken from there and not
    // from `disks`.
    if (written[i]) maps.emplace(wanted[i], *written[i]);
  }
  return maps;
}

// Has three outcomes: no value when there is nothing to use, a record with kept trimaps only, or a
// record with a scratch folder of marks maps. In the last case the caller owns the folder and has
// to call discard when the run is done.
std::optional<RunMarks> _trimap_marks_for_run(const SegSession& session, Layer& layer, std::string_view engine,
                                              const std::vector<std::string>& names, const ClipEntry& clip,
                                              std::pair<long long, long long> plate_size,
                                              const RunMarksOptions& o) {
  if (!marks_module::takes_marks(engine)) return std::nullopt;
  const std::optional<std::vector<long long>> indices = _array_indices_for(names, clip);
  if (!indices) return std::nullopt;
  const long long start = clip.start_frame;
  std::optional<std::vector<std::optional<stdfs::path>>> kept;
  // Collects one entry per frame, empty where no trimap is kept, so the list lines up with the
  // names.
  if (o.keep_base && o.alpha_dir) {
    kept.emplace();
    for (const long long index : *indices) {
      kept->push_back(marks_module::kept_trimap_path(*o.alpha_dir, app::frame_naming::to_disk_number(index, start)));
    }
    // A list without a single path is turned into no value, so further down a set `kept` means at
    // least one frame has a trimap.
    if (count_true(*kept) == 0) kept.reset();
  }
  const std::set<long long> marked = marked_frames(session, layer);
  const bool any_marked =
      std::any_of(indices->begin(), indices->end(), [&](long long index) { return marked.contains(index); });
  const long long frames = static_cast<long long>(indices->size());
  // Decided on the run's own frames: marks elsewhere in the clip do not count. The function
  // returns here before any carried picture is read.
  if (!any_marked) {
    if (!kept) return std::nullopt;
    logger()->info("Object {} ({}): kept trimap on {} of {} frames, no marks", layer.object_id, layer.name,
                   count_true(*kept), frames);
    return RunMarks(std::nullopt, {}, kept);
  }
  const auto [height, width] = plate_size;
  fs::TempDir scratch("tarnwick_run_");
  // `boxes` starts as a present but empty list, since the loop below appends through it; with no
  // value there that append would be undefined.
  RunMarks record(scratch.path() / "trimap_marks", {}, kept, std::vector<std::optional<Box>>{});
  struct Triple {
    std::optional<std::string> name;
    std::optional<Box> box;
    bool lost = false;
  };
  // Until the record is handed over, a failure removes the folder with `scratch`.
  long long count = 0;
  // The workers write files and return their findings, and only read the record. Names and boxes
  // are appended afterwards on the calling thread, which keeps them in frame order without a lock.
  const std::vector<Triple> triples = ordered_pool<Triple>(
      MASK_SCAN, "marks-maps", indices->size(), [&](std::size_t i) -> Triple {
        const long long index = (*indices)[i];
        // Carried paint is tagged in these maps, unlike those of _marks_maps_of, and a frame
        // outside the marked set is drawn from its carried picture alone.
        auto [map, lost] = _frame_marks_map(session, layer, index, o.alpha_dir, start, {height, width},
                                            {.tag_carried = true, .own = marked.contains(index)});
        if (!map) return {std::nullopt, std::nullopt, lost};
        const stdfs::path path =
            *record.folder / app::names::seq_name(*record.folder, app::frame_naming::to_disk_number(index, start), "png");
        marks_module::write_marks_map(path, *map);
        // Only the file name is kept; it has to be joined with the record's folder to find the
        // map.
        return {path.filename().string(), marks_module::marks_box(*map), lost};
      });
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const Triple& triple = triples[i];
    if (triple.lost) {
      // Changes the layer, so it waits until the pool has finished: the workers read the same
      // layer while drawing. The frame may still have a map from its own marks.
      app::trimap_mark_carry::invalidate_picture(layer.trimap_carry ? &*layer.trimap_carry : nullptr,
                                                 (*indices)[i]);
      logger()->warn("Object {} ({}): frame {} holds no readable carried picture", layer.object_id, layer.name,
                     (*indices)[i]);
    }
    // Empty entries are appended as well, so names[i], boxes[i] and bases[i] speak of the same
    // frame. With three frames and marks on the second only, the names are none, file, none and
    // the count is 1.
    record.names.push_back(triple.name);
    record.boxes->push_back(triple.box);
    if (triple.name) ++count;
  }
  scratch.release();  // the record owns the folder now; discard removes it
  logger()->info("Object {} ({}): trimap marks on {} of {} frames{}", layer.object_id, layer.name, count, frames,
                 kept ? fmt::format(", kept trimap on {}", count_true(*kept)) : std::string());
  return record;
}

// Goes through the run's frames one by one on the calling thread and returns the sum of what the
// writer reports. Gives 0 without an alpha folder, for an engine that takes no marks, or when a
// frame name has no index.
long long _keep_hand_areas(const SegSession& session, Layer& layer, std::string_view engine,
                           const std::vector<std::string>& names, const ClipEntry& clip,
                           std::pair<long long, long long> plate_size, const std::optional<stdfs::path>& alpha_dir) {
  if (!alpha_dir || !marks_module::takes_marks(engine)) return 0;
  const std::optional<std::vector<long long>> indices = _array_indices_for(names, clip);
  if (!indices) return 0;
  const std::set<long long> marked = marked_frames(session, layer);
  const long long start = clip.start_frame;
  const auto [height, width] = plate_size;
  long long written = 0;
  for (const long long index : *indices) {
    // Frames without marks are passed on too, with an empty list, so the writer hears about each
    // frame of the run.
    const std::vector<app::trimap_marks::TrimapMark> marks =
        marked.contains(index) ? session.trimap_marks(layer, index) : std::vector<app::trimap_marks::TrimapMark>{};
    // Passing the result through JSON lets it be added as a whole number; a true would count as 1.
    written += values::to_int(Json(marks_module::write_hand_area(
        *alpha_dir, app::frame_naming::to_disk_number(index, start), marks, width, height)));
  }
  return written;
}

// ---------------------------------------------------------------- mark windows

std::vector<std::optional<app::crop_window::Window>> _mark_windows(
    const std::vector<std::optional<app::crop_window::Window>>& window_list, const RunMarks& marks,
    std::pair<long long, long long> plate_hw, const MarkWindowOptions& o) {
  // A record without boxes or bases counts as having empty lists. That leaves no candidates, and
  // the given windows come back unchanged.
  const std::vector<std::optional<Box>> boxes = marks.boxes.value_or(std::vector<std::optional<Box>>{});
  const std::vector<std::optional<stdfs::path>> bases = marks.bases.value_or(std::vector<std::optional<stdfs::path>>{});
  std::vector<std::optional<app::crop_window::Window>> windows = window_list;
  std::vector<std::size_t> candidates;
  if (o.alpha_dir && o.disks) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // A frame qualifies only with a marks box, a kept trimap and a disk number. The size checks
      // allow lists of different lengths and make the later access to windows[i] valid. The given
      // window itself may be empty and is still replaced.
      if (boxes[i] && i < windows.size() && i < bases.size() && bases[i] && i < o.disks->size() &&
          (*o.disks)[i]) {
        candidates.push_back(i);
      }
    }
  }
  struct Earlier {
    bool can_paste = false;
    std::optional<Box> box;
  };
  // Indexed by candidate and not by frame: answers[c] belongs to frame candidates[c]. With
  // candidates 2 and 5, answers[1] is about frame 5.
  const std::vector<Earlier> answers =
      ordered_pool<Earlier>(MASK_SCAN, "mark-windows", candidates.size(), [&](std::size_t c) -> Earlier {
        const long long disk = *(*o.disks)[candidates[c]];
        // The default answer says no pasting, and the loop below then leaves that frame's window
        // as it was given.
        if (!marks_module::can_paste_back(*o.alpha_dir, disk, plate_hw)) return {};
        return {true, marks_module::earlier_marks_box(*o.alpha_dir, disk)};
      });
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (!answers[c].can_paste) continue;
    const std::size_t i = candidates[c];
    // The earlier marks' box is joined in, because a window round the present marks alone could
    // miss an area that only the earlier marks touched.
    const Box box = marks_module::union_box(*boxes[i], answers[c].box);
    const Box window =
        marks_module::recompute_window(box, o.margin_px, models::mematte::MIN_SHORT_SIDE, plate_hw);
    windows[i] = app::crop_window::CropWindow{window[0], window[1], window[2], window[3]};
    // The window's corners are inclusive, hence the added 1: corners 10, 20, 109, 69 are logged as
    // 100x50.
    logger()->info("{}: frame {} recomputed in a {}x{} window round the marks", o.label, i,
                   window[2] - window[0] + 1, window[3] - window[1] + 1);
  }
  return windows;
}

}  // namespace twk::matte_jobs::detail
