#pragma once
// Stands for the application's temporal smoothing module, the jobs' side of
// it: the jobs build a layer's smoothing request and compute its optical-flow
// pairs ahead (FlowAhead, a processor-only flow_ahead child beside the card
// work of a pass). The matting host runs the request
// (app/cli/matting/temporal_smoothing.hpp), reading the very pair files the
// read-ahead wrote.
//
// The layer request, a map:
//   "plates"       {"<disk>": plate picture}, for every frame read
//   "mematte_dir"  the MEMatte folder; frame d's alpha is the file seq_name
//                  gives that folder for d ("png")
//   "mattes"       the disks that hold an alpha; when absent, every neighbour
//                  whose alpha file is there
//   "targets"      the disk numbers to smooth, in the order worked
//   "radius"       neighbours on each side averaged in (whole number, default 1)
//   "rect"         [x0, y0, x1, y1], inclusive: only these pixels change; the
//                  whole frame when null or absent
//   "size"         [height, width] the flow and the averaging work at
//   "cache_dir"    where flow pairs are kept (trimap_mark_local_flow's cache
//                  naming), computed when missing
//   "painted"      optional {"<disk>": marks map or null}: a neighbour is
//                  averaged into a pixel only where it holds the same mark as
//                  the target
//   "pairs"        the flow jobs the averaging reads (not read by run_layer:
//                  they are what the read-ahead computes)
// Other entries ("cancel_file", ...) are not read by run_layer.
//
// A flow job is {"job": {"from": plate, "to": plate, "path": flow file}}, as
// trimap_mark_local_flow computes it; the file is the one run_layer reads for
// the flow of that target to that neighbour. Each target's smoothed copy goes,
// 16-bit, into smoothed_dir(mematte_dir) under the name seq_name gives that
// folder for its disk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/image/crop_window.hpp"
#include "app/image/layer_crop.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace twk::app::temporal_smoothing {

namespace stdfs = std::filesystem;

// The job parameter that carries a job's smoothing radius.
inline constexpr std::string_view PARAM = "temporal_smoothing";
// The radius of no smoothing, and the largest radius (frames on each side).
inline constexpr long long OFF = 0;
inline constexpr long long MAX_RADIUS = 8;
// How far the read-ahead for a whole clip reaches (its pairs serve the
// smoothing at radius 1; a wider smoothing makes the farther pairs itself).
inline constexpr long long FLOW_AHEAD_REACH = 1;

// (height, width)
using PlateSize = std::pair<long long, long long>;
// disk -> picture
using FrameMap = std::map<long long, stdfs::path>;

// The folder of a MEMatte folder's smoothed copies, by its name.
inline constexpr std::string_view SMOOTHED_DIR_NAME = "smoothed";
inline stdfs::path smoothed_dir(const stdfs::path& mematte_dir) { return mematte_dir / SMOOTHED_DIR_NAME; }

// Where R behind a smoothing reads the layer's smoothed frames, for the MEMatte
// folder a published mix names: that folder itself when it is a smoothed
// folder already (a mix made with smoothing), else its smoothed_dir.
stdfs::path layer_mematte_dir(const stdfs::path& mix_mematte_dir);

// A requested radius (a whole number, a number or a number's text; null is
// OFF) within OFF..MAX_RADIUS. ValueError or TypeError naming the value for
// one that is no number.
long long clamp_radius(const Json& radius);

// The one window a layer is smoothed in: the smallest box holding all of its
// crop windows, within the plate; none (the whole plate) without windows or
// when they miss the plate.
std::optional<crop_window::Box> window_of(const std::map<long long, layer_crop::PlannedWindow>& windows,
                                          PlateSize size);

struct LayerRequestArgs {
  FrameMap plates;
  stdfs::path mematte_dir;
  FrameMap mattes;                  // disks that hold a MEMatte alpha
  std::vector<long long> targets;   // disks to smooth, in the order worked
  long long radius = 1;
  std::optional<crop_window::Box> rect;
  PlateSize size{0, 0};
  stdfs::path cache_dir;
  std::map<long long, stdfs::path> painted;  // disk -> marks map; empty: no marks
};

// The request of the host's temporal_smooth for one layer; an empty map when
// there is no target. Its "pairs" name the flow from each target that has a
// plate to each neighbour within the radius that holds a matte and a plate,
// each file once, in target order.
Json layer_request(const LayerRequestArgs& args);

// The flow jobs of smoothing the `wanted` disks of `frames` in `window` at
// `size`, into `flow_dir`: the pairs of each wanted disk with its neighbours
// within FLOW_AHEAD_REACH, each file once, in the order of `wanted`. The pairs
// are of the whole plate, so the window and size change no file: one pair
// serves every layer whose smoothing reads it.
Json flow_jobs(const FrameMap& frames, const std::vector<long long>& wanted,
               const std::optional<crop_window::Box>& window, PlateSize size,
               const stdfs::path& flow_dir);

// Removes the flow pairs (and read-ahead job lists) the folder holds; nothing
// when the folder is missing. OSError naming a file that cannot go.
void clear_flow(const stdfs::path& flow_dir);

// The flow_ahead program FlowAhead starts: the one set here, else
// process::program_beside("flow_ahead").
void set_flow_ahead_program(std::optional<stdfs::path> program);
stdfs::path flow_ahead_program();

// One flow read-ahead: a flow_ahead child writing its jobs' pairs. Used on the
// job's thread. A handle that goes stops its child.
class FlowAhead {
 public:
  // Starts the child on `jobs` at `size` into `flow_dir` (made when missing);
  // null when there is no job. FileNotFoundError naming the program when it
  // is missing.
  static std::shared_ptr<FlowAhead> start(const Json& jobs, PlateSize size, const stdfs::path& flow_dir);
  ~FlowAhead();
  FlowAhead(const FlowAhead&) = delete;
  FlowAhead& operator=(const FlowAhead&) = delete;

  // Ends the child; what it wrote stays for the caller to clear.
  void stop();
  // Returns once the child has ended, calling `check` between looks; when the
  // check throws, the child is stopped and the throw passes on. A child that
  // failed leaves its missing pairs to the smoothing, which makes them: a warning.
  void wait(const std::function<void()>& check);
  // Whether the child has ended.
  bool done();

 private:
  FlowAhead(process::Child child, stdfs::path jobs_file);
  void finish(process::ExitStatus status);

  process::Child child_;
  stdfs::path jobs_file_;
  bool ended_ = false;
};

}  // namespace twk::app::temporal_smoothing
