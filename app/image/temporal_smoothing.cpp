// The jobs' side of the temporal smoothing module: the radius, the window,
// the layer request, its flow pairs and their read-ahead in a flow_ahead child.

#include "app/image/temporal_smoothing.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "app/image/trimap_mark_local_flow.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/values.hpp"

namespace twk::app::temporal_smoothing {

namespace {

// The read-ahead's job lists lie in the flow folder under this prefix, so a
// clear of the folder takes them with the pairs.
constexpr std::string_view JOBS_PREFIX = ".flow_ahead_";

std::shared_ptr<log::Logger> logger() { return log::get("app.temporal_smoothing"); }

// Guards program_setting(), which both the setter and flow_ahead_program touch. As function-local
// statics, the two are built on first use and do not depend on the order in which files are
// initialised.
std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}

std::optional<stdfs::path>& program_setting() {
  static std::optional<stdfs::path> program;
  return program;
}

// The pairs from each target with a picture to its neighbours within `radius`
// that have one and that `holds`, each file once, in target order.
Json pairs_of(const FrameMap& pictures, const std::vector<long long>& targets, long long radius,
              const std::function<bool(long long)>& holds, const stdfs::path& flow_dir) {
  Json jobs = Json::array();
  std::set<stdfs::path> named;
  for (const long long target : targets) {
    const auto from = pictures.find(target);
    if (from == pictures.end()) continue;
    // With radius 1, target 1002 looks at 1001 and 1003; a gap in the numbering is skipped, not
    // bridged by a farther frame.
    for (long long n = target - radius; n <= target + radius; ++n) {
      const auto to = pictures.find(n);
      if (n == target || to == pictures.end() || !holds(n)) continue;
      const stdfs::path path = trimap_mark_local_flow::cached_pair(flow_dir, from->second, to->second);
      // A target listed twice would name its pairs again, and two children's worth of work would
      // go into one file. Direction matters: 1001 to 1002 and 1002 to 1001 are different files,
      // and both stay.
      if (!named.insert(path).second) continue;
      jobs.push_back(
          {{"job", {{"from", from->second.string()}, {"to", to->second.string()}, {"path", path.string()}}}});
    }
  }
  return jobs;
}

// JSON object keys are text, so disk 1001 becomes "1001".
Json disk_map(const std::map<long long, stdfs::path>& files) {
  Json out = Json::object();
  for (const auto& [disk, path] : files) out[std::to_string(disk)] = path.string();
  return out;
}

}  // namespace

long long clamp_radius(const Json& radius) {
  if (radius.is_null()) return OFF;
  // Text and fractions become whole numbers before the clamp: "3" and 3.9 both give 3, then -2
  // gives 0 and 99 gives 8.
  return std::clamp(values::to_int(radius), OFF, MAX_RADIUS);
}

stdfs::path layer_mematte_dir(const stdfs::path& mix_mematte_dir) {
  // Works on the text of the path alone, so the folder need not exist; "layer_1/./smoothed"
  // becomes "layer_1/smoothed" and is recognised below.
  stdfs::path folder = mix_mematte_dir.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  // Without this a mix already made from smoothed frames would lead to "smoothed/smoothed".
  if (folder.filename() == SMOOTHED_DIR_NAME) return folder;
  return smoothed_dir(folder);
}

std::optional<crop_window::Box> window_of(const std::map<long long, layer_crop::PlannedWindow>& windows,
                                          PlateSize size) {
  if (windows.empty()) return std::nullopt;
  const auto& [height, width] = size;
  // Starts inside out, so the first window's sides replace these values in the min and max below.
  crop_window::Box box{width, height, -1, -1};
  for (const auto& [index, window] : windows) {
    const crop_window::CropWindow& w = window.box;
    box = {std::min(box[0], w.x0), std::min(box[1], w.y0), std::max(box[2], w.x1), std::max(box[3], w.y1)};
  }
  // Sides are inclusive, hence the minus one. On a plate 64 high and 96 wide, windows (10, 20, 40,
  // 50) and (30, 5, 120, 30) join to (10, 5, 120, 50), which is cut to (10, 5, 95, 50).
  box = {std::max(0LL, box[0]), std::max(0LL, box[1]), std::min(width - 1, box[2]), std::min(height - 1, box[3])};
  // Windows wholly off the plate come out of the cut inside out, for example x0 = 200 with x1 =
  // 95. Equal sides still make a box one pixel wide.
  if (box[2] < box[0] || box[3] < box[1]) return std::nullopt;
  return box;
}

Json layer_request(const LayerRequestArgs& args) {
  if (args.targets.empty()) return Json::object();
  Json mattes = Json::array();
  // Just the disk numbers go into the request; the alpha paths in the map are not passed on.
  for (const auto& [disk, file] : args.mattes) mattes.push_back(disk);
  Json request{{"plates", disk_map(args.plates)},
               {"mematte_dir", args.mematte_dir.string()},
               {"mattes", std::move(mattes)},
               {"targets", args.targets},
               {"radius", args.radius},
               {"rect", args.rect ? Json(*args.rect) : Json()},
               {"size", {args.size.first, args.size.second}},
               {"cache_dir", args.cache_dir.string()}};
  if (!args.painted.empty()) request["painted"] = disk_map(args.painted);
  // The matte condition falls on the neighbour, not on the target: a target without a matte still
  // gets its pairs.
  request["pairs"] = pairs_of(args.plates, args.targets, args.radius,
                              [&](long long disk) { return args.mattes.contains(disk); }, args.cache_dir);
  return request;
}

Json flow_jobs(const FrameMap& frames, const std::vector<long long>& wanted,
               const std::optional<crop_window::Box>& /*window*/, PlateSize /*size*/,
               const stdfs::path& flow_dir) {
  // Asks for no matte, unlike layer_request, so it may list more pairs than a request reads. For
  // the same plates, disks and flow folder it covers each pair of a radius 1 request.
  return pairs_of(frames, wanted, FLOW_AHEAD_REACH, [](long long) { return true; }, flow_dir);
}

void clear_flow(const stdfs::path& flow_dir) {
  std::error_code ec;
  // Paths are gathered first and removed afterwards, because removing entries during a directory
  // walk leaves it unspecified what the walk still sees. A missing folder sets the error code,
  // which ends the loop with nothing gathered.
  std::vector<stdfs::path> doomed;
  for (stdfs::directory_iterator it(flow_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The extension test also takes half-written pairs whose temporary name ends in .flo, such as
    // "a__b.tmp-1a2b3c.flo".
    if (it->path().extension() == ".flo" || name.starts_with(JOBS_PREFIX)) doomed.push_back(it->path());
  }
  for (const stdfs::path& path : doomed) {
    stdfs::remove(path, ec);
    if (ec) throw OSError("Could not remove " + path.string() + ": " + ec.message(), ec);
  }
}

void set_flow_ahead_program(std::optional<stdfs::path> program) {
  const std::lock_guard lock(program_mutex());
  program_setting() = std::move(program);
}

stdfs::path flow_ahead_program() {
  {
    // The setting is copied while the lock is held, so a set_flow_ahead_program on another thread
    // cannot change it midway.
    const std::lock_guard lock(program_mutex());
    if (program_setting()) return *program_setting();
  }
  return process::program_beside("flow_ahead");
}

// ---- FlowAhead

std::shared_ptr<FlowAhead> FlowAhead::start(const Json& jobs, PlateSize size, const stdfs::path& flow_dir) {
  // Comes before the program look-up, so a missing program is no error when there is nothing to
  // compute.
  if (!jobs.is_array() || jobs.empty()) return nullptr;
  const stdfs::path program = flow_ahead_program();
  if (!fs::is_file(program)) {
    throw FileNotFoundError("The flow read-ahead program is missing: " + program.string());
  }
  std::error_code ec;
  stdfs::create_directories(flow_dir, ec);
  if (ec) throw OSError("Could not create " + flow_dir.string() + ": " + ec.message(), ec);
  // The random part keeps read-aheads that share a flow folder from overwriting each other's job
  // list.
  const stdfs::path jobs_file = flow_dir / (std::string(JOBS_PREFIX) + hash::uuid4_hex().substr(0, 12) + ".json");
  // The child is given the path and not the jobs, so the list has to be complete on disk before
  // the spawn.
  fs::write_atomic(jobs_file, json::dumps(jobs));
  try {
    process::Child child =
        process::spawn({program.string(), "--jobs", jobs_file.string(), "--height", std::to_string(size.first),
                        "--width", std::to_string(size.second)},
                       {.in = process::Stream::Null});
    // The constructor is private, which rules out make_shared. From here the handle owns both the
    // child and its job list.
    return std::shared_ptr<FlowAhead>(new FlowAhead(std::move(child), jobs_file));
  } catch (...) {
    // No handle exists yet whose end would remove the list, so it is removed here before the error
    // passes on.
    stdfs::remove(jobs_file, ec);
    throw;
  }
}

FlowAhead::FlowAhead(process::Child child, stdfs::path jobs_file)
    : child_(std::move(child)), jobs_file_(std::move(jobs_file)) {}

FlowAhead::~FlowAhead() {
  try {
    // An exception leaving a destructor would end the program, so a failed stop is logged instead.
    stop();
  } catch (const std::exception& e) {
    logger()->warn("The flow read-ahead did not stop cleanly: {}", e.what());
  }
}

void FlowAhead::finish(process::ExitStatus status) {
  // Set first, so a later stop, including the destructor's, leaves the ended child alone.
  ended_ = true;
  std::error_code ec;
  stdfs::remove(jobs_file_, ec);
  if (status != 0) {
    logger()->warn("The flow read-ahead ended with status {}; the smoothing makes the pairs it misses", status);
  }
}

void FlowAhead::stop() {
  // Makes a repeated stop do nothing, so the destructor may follow an explicit stop or a completed
  // wait.
  if (ended_) return;
  ended_ = true;
  child_.stop(std::chrono::seconds(2));
  std::error_code ec;
  stdfs::remove(jobs_file_, ec);
}

bool FlowAhead::done() {
  if (ended_) return true;
  // The call that first sees the exit also does the clean-up of finish: it removes the job list
  // and logs a failed status.
  if (const std::optional<process::ExitStatus> status = child_.poll()) finish(*status);
  return ended_;
}

void FlowAhead::wait(const std::function<void()>& check) {
  while (!ended_) {
    // The check runs before the child is looked at, so a wait on a child not yet known to have
    // ended calls it at least once, then about every 50 milliseconds.
    if (check) {
      try {
        check();
      } catch (...) {
        // The child is stopped before the throw goes on, so the caller can clear the flow folder
        // without new pairs landing in it.
        stop();
        throw;
      }
    }
    if (const std::optional<process::ExitStatus> status = child_.wait_for(std::chrono::milliseconds(50))) {
      finish(*status);
    }
  }
}

}  // namespace twk::app::temporal_smoothing
