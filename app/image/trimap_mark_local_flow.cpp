/*
 * Computes dense optical flow between pairs of plates, keeps it in .flo files, and uses it to
 * carry a painted mark from frame to frame. compute_pair_jobs writes a list of pairs ahead of
 * time. run_guarded_walks moves each mark along its frames, taking flow through cached_flow, which
 * reads a stored pair or makes it. A walk ends early once forward and backward flow disagree over
 * too much of the carried area. Both entry points parse their whole input before work starts, so a
 * malformed entry fails before anything is written.
 */
#include "app/image/trimap_mark_local_flow.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "app/image/atomic_io.hpp"
#include "app/image/frame_io.hpp"
#include "app/matte_review/frame_pool.hpp"
#include "app/names.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"

namespace twk::app::trimap_mark_local_flow {
namespace {

constexpr float FLO_TAG = 202021.25F;  // "PIEH" in little-endian bytes

// Both pictures of a pair go through here, because the flow needs two single-channel images of one
// size. An unreadable picture raises an error and never yields an empty image.
cv::Mat grey_at(const std::filesystem::path& path, cv::Size size) {
  std::optional<cv::Mat> grey = frame_io::read_mask_u8(path);
  if (!grey) throw ValueError("could not read the picture " + path.string());
  // Area averaging keeps fine detail from turning into false texture when a plate is shrunk.
  if (grey->size() != size) cv::resize(*grey, *grey, size, 0, 0, cv::INTER_AREA);
  return *grey;
}

std::filesystem::path path_of(const Json& value, std::string_view key) {
  const Json* entry = json::find(value, key);
  if (entry == nullptr || !entry->is_string()) {
    throw ValueError("a flow job needs a path text under " + std::string(key) + ": " +
                     json::dumps(value));
  }
  // A missing key and a value that is not text have been refused above with the offending JSON in
  // the message.
  return values::path_param(*entry, key);
}

struct PairJob {
  std::filesystem::path from;
  std::filesystem::path to;
  std::filesystem::path out;
};

PairJob pair_job_of(const Json& entry) {
  const Json* job = json::find(entry, "job");
  if (job == nullptr || !job->is_object()) {
    throw ValueError("a flow job is {\"job\": {\"from\", \"to\", \"path\"}}: " + json::dumps(entry));
  }
  return {.from = path_of(*job, "from"), .to = path_of(*job, "to"), .out = path_of(*job, "path")};
}

// Falls back to the position in the frame list when the file name has no trailing number.
long long frame_number(const std::string& frame, long long position) {
  return names::parse_trailing(std::filesystem::path(frame).filename().string()).value_or(position);
}

// One mark to carry. `first` and `last` are positions in the frame list, not disk numbers, and
// `last` may be the smaller one for a walk backwards.
struct Walk {
  std::string id;
  long long first = 0;
  long long last = 0;
  std::filesystem::path mark;
};

Walk walk_of(const Json& walk, long long frame_count) {
  const Json* frames = json::find(walk, "frames");
  if (frames == nullptr || !frames->is_array() || frames->size() != 2) {
    throw ValueError("a walk needs \"frames\": [first, last]: " + json::dumps(walk));
  }
  const Json* id = json::find(walk, "id");
  if (id == nullptr) throw ValueError("a walk needs an \"id\": " + json::dumps(walk));
  // The id names the walk's folder under out_dir, so it must stay one plain name.
  const std::string name = values::str(*id);
  // "." and ".." would lead to out_dir itself or its parent, and "a/b" would make a nested folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw ValueError("a walk id must be a plain name: " + json::dumps(*id));
  }
  Walk parsed{.id = name,
              .first = values::to_int((*frames)[0]),
              .last = values::to_int((*frames)[1]),
              .mark = path_of(walk, "mark")};
  // run_walk indexes the frame list without a check of its own, so both ends must lie within 0 to
  // frame_count - 1. The positions between them then do too.
  for (const long long position : {parsed.first, parsed.last}) {
    if (position < 0 || position >= frame_count) {
      throw IndexError("walk " + parsed.id + " names frame position " + std::to_string(position) +
                       " of " + std::to_string(frame_count));
    }
  }
  return parsed;
}

// Of the carried area, the share of pixels whose way back along `forward`
// ends near where they came from.
double consistent_share(const cv::Mat& carried, const cv::Mat& backward, const cv::Mat& forward) {
  // Samples the forward flow where each pixel came from, so that both vectors compared below
  // belong to the same point of the picture.
  const cv::Mat forward_there = pull(forward, backward, false);
  long long inside = 0;
  long long kept = 0;
  for (int y = 0; y < carried.rows; ++y) {
    const unsigned char* c = carried.ptr<unsigned char>(y);
    const cv::Vec2f* b = backward.ptr<cv::Vec2f>(y);
    const cv::Vec2f* f = forward_there.ptr<cv::Vec2f>(y);
    for (int x = 0; x < carried.cols; ++x) {
      if (c[x] == 0) continue;
      ++inside;
      // A true match goes back and returns: (-4, 0) plus (4, 0) is length 0, and the pixel is
      // kept. With (1, 0) as the way forward, the sum is 3 pixels long and has to fit the
      // tolerance.
      if (cv::norm(b[x] + f[x]) <= FB_TOLERANCE_PX) ++kept;
    }
  }
  // An empty area gives 0 and avoids a division by zero.
  return inside == 0 ? 0.0 : static_cast<double>(kept) / static_cast<double>(inside);
}

Json run_walk(const Walk& walk, const std::vector<std::string>& frames, cv::Size size,
              const std::filesystem::path& cache_dir, const std::filesystem::path& out_dir,
              const CheckCancel& check_cancel) {
  std::optional<cv::Mat> mark = frame_io::read_mask_u8(walk.mark);
  if (!mark) throw ValueError("could not read the picture " + walk.mark.string());
  // Nearest keeps the mark's own values; blended edge pixels would all count as marked in the test
  // above zero and widen the area.
  if (mark->size() != size) cv::resize(*mark, *mark, size, 0, 0, cv::INTER_NEAREST);
  // The comparison gives a mask of 255 and 0, whatever values the mark picture holds.
  cv::Mat area = *mark > 0;
  const std::filesystem::path folder = out_dir / walk.id;
  std::filesystem::create_directories(folder);
  Json events = Json::array();
  // From 5 to 2 the walk writes frames 4, 3 and 2. The starting frame gets no file and no event,
  // and equal ends give an empty list.
  const long long step = walk.last >= walk.first ? 1 : -1;
  for (long long at = walk.first; at != walk.last; at += step) {
    // Asked once per frame; pictures already written stay when it throws.
    if (check_cancel) check_cancel();
    const std::filesystem::path from = frames[static_cast<std::size_t>(at)];
    const std::filesystem::path to = frames[static_cast<std::size_t>(at + step)];
    const long long number = frame_number(to.string(), at + step);
    // Each pixel of the next frame looks back to where it came from.
    const cv::Mat backward = cached_flow(cache_dir, to, from, size);
    // The forward flow moves nothing; it serves the consistency test alone.
    const cv::Mat forward = cached_flow(cache_dir, from, to, size);
    const cv::Mat carried = pull(area, backward, true);
    // The empty test comes first and spares the costlier comparison. Either failure ends the walk,
    // so the frames beyond it get neither a picture nor an event.
    if (cv::countNonZero(carried) == 0 || consistent_share(carried, backward, forward) < FB_KEEP) {
      events.push_back({{"frame", number}, {"state", "stopped"}});
      break;
    }
    const std::filesystem::path out = folder / names::seq_name(folder, number, "png");
    if (!atomic_io::atomic_imwrite(out, carried)) throw OSError("could not write " + out.string());
    events.push_back({{"frame", number}, {"state", "carried"}});
    // The next step starts from this result and not from the painted mark, since each flow spans
    // just two neighbouring frames. This is why the steps of one walk have to run in order.
    area = carried;
  }
  return events;
}

}  // namespace

cv::Size flow_size(const std::vector<long long>& size) {
  // The shift binds tighter than the comparison, so each side may be at most 65536, which also
  // keeps the casts to int below within range.
  if (size.size() != 2 || size[0] <= 0 || size[1] <= 0 || size[0] > 1 << 16 || size[1] > 1 << 16) {
    throw ValueError("a flow size is (height, width), not " + text::tuple_text(size));
  }
  // Swaps the order: the text form is (height, width) while cv::Size takes the width first, so
  // {64, 96} becomes 96 wide and 64 high.
  return {static_cast<int>(size[1]), static_cast<int>(size[0])};
}

// Gives, for each pixel of `from`, the offset to its match in `to`, measured in pixels at `size`.
// A new solver is made per call, so calls running at the same time share none.
cv::Mat pair_flow(const std::filesystem::path& from, const std::filesystem::path& to, cv::Size size) {
  const cv::Mat a = grey_at(from, size);
  const cv::Mat b = grey_at(to, size);
  cv::Mat flow;
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(a, b, flow);
  return flow;
}

void write_flo(const std::filesystem::path& path, const cv::Mat& flow) {
  // The copy below takes all rows as one block, which holds only for a matrix without gaps between
  // rows.
  CV_Assert(flow.type() == CV_32FC2 && flow.isContinuous());
  const std::int32_t width = flow.cols;
  const std::int32_t height = flow.rows;
  // Twelve bytes of header, then two floats per pixel: a flow 96 wide and 64 high takes 12 + 6144
  // * 8 = 49164 bytes.
  std::string bytes(12 + flow.total() * 8, '\0');
  std::memcpy(bytes.data(), &FLO_TAG, 4);
  std::memcpy(bytes.data() + 4, &width, 4);
  std::memcpy(bytes.data() + 8, &height, 4);
  std::memcpy(bytes.data() + 12, flow.data, flow.total() * 8);
  fs::write_atomic(path, bytes);
}

cv::Mat read_flo(const std::filesystem::path& path) {
  const std::string bytes = fs::read_file(path);
  float tag = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // A file too short for the header leaves the tag at 0, which the test below refuses.
  if (bytes.size() >= 12) {
    std::memcpy(&tag, bytes.data(), 4);
    std::memcpy(&width, bytes.data() + 4, 4);
    std::memcpy(&height, bytes.data() + 8, 4);
  }
  if (tag != FLO_TAG || width <= 0 || height <= 0 ||
      bytes.size() != 12 + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 8) {
    throw ValueError("not a .flo file: " + path.string());
  }
  cv::Mat flow(height, width, CV_32FC2);
  std::memcpy(flow.data, bytes.data() + 12, flow.total() * 8);
  return flow;
}

std::filesystem::path cached_pair(const std::filesystem::path& cache_dir,
                                  const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // Only the stems count: "/p/f_1001.png" and "/p/f_1002.png" give "f_1001__f_1002.flo". Neither
  // the plates' folders nor the flow size are in the name, so a cache folder should serve one set
  // of plates.
  return cache_dir / (from.stem().string() + "__" + to.stem().string() + ".flo");
}

cv::Mat cached_flow(const std::filesystem::path& cache_dir, const std::filesystem::path& from,
                    const std::filesystem::path& to, cv::Size size) {
  const std::filesystem::path path = cached_pair(cache_dir, from, to);
  try {
    cv::Mat flow = read_flo(path);
    // The name does not tell the size, so a pair stored at another size is computed again and
    // overwritten. A change in a plate's content is not noticed; its pairs must be removed for new
    // ones to be made.
    if (flow.size() == size) return flow;
  } catch (const std::exception&) {
    // Missing or unreadable: made anew below.
  }
  cv::Mat flow = pair_flow(from, to, size);
  std::filesystem::create_directories(cache_dir);
  write_flo(path, flow);
  return flow;
}

// Warps by looking back: output pixel (x, y) takes the picture's value at (x, y) plus the flow
// there. With a flow of (-4, 0), pixel 46 reads pixel 42. The result has the flow's size, and
// `nearest` keeps a mask free of in-between values.
cv::Mat pull(const cv::Mat& picture, const cv::Mat& flow, bool nearest) {
  cv::Mat map(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) {
      m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0], static_cast<float>(y) + f[x][1]);
    }
  }
  cv::Mat out;
  // Places outside the picture read as 0, so a marked area does not grow in from beyond the
  // frame's edge.
  cv::remap(picture, out, map, cv::noArray(), nearest ? cv::INTER_NEAREST : cv::INTER_LINEAR,
            cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

long long compute_pair_jobs(const Json& jobs, const std::vector<long long>& size, int workers,
                            const CheckCancel& check_cancel, const Progress& on_done) {
  const cv::Size at = flow_size(size);
  // Every job is read before the first pair is computed.
  std::vector<PairJob> items;
  for (const Json& entry : jobs) items.push_back(pair_job_of(entry));
  const long long total = static_cast<long long>(items.size());
  long long written = 0;
  matte_review::frame_pool::ordered(
      [&](const PairJob& job) {
        if (check_cancel) check_cancel();
        // Computes the pair even when its file exists, unlike cached_flow, and replaces what was
        // there.
        write_flo(job.out, pair_flow(job.from, job.to, at));
        return true;
      },
      items, workers, workers * 2, [&](const PairJob& /*job*/, bool /*done*/) {
        ++written;
        // Counts from 1, so the last report of a full run is (total, total).
        if (on_done) on_done(written, total);
      });
  return written;
}

Json run_guarded_walks(const Json& walks, const std::vector<std::string>& frames,
                       const std::vector<long long>& size, const std::filesystem::path& cache_dir,
                       const std::filesystem::path& out_dir, int workers,
                       const CheckCancel& check_cancel, const Progress& on_done) {
  const cv::Size at = flow_size(size);
  const long long frame_count = static_cast<long long>(frames.size());
  std::vector<Walk> items;
  // The positions are checked against this very list, so the walks stay valid as long as `frames`
  // is unchanged.
  for (const Json& walk : walks) items.push_back(walk_of(walk, frame_count));
  const long long total = static_cast<long long>(items.size());
  Json events = Json::object();
  long long done = 0;
  matte_review::frame_pool::ordered(
      [&](const Walk& walk) { return run_walk(walk, frames, at, cache_dir, out_dir, check_cancel); },
      items, workers, workers * 2, [&](const Walk& walk, const Json& walk_events) {
        // Events are keyed by id, and the id also names the output folder, so ids have to differ
        // within one call.
        events[walk.id] = walk_events;
        ++done;
        if (on_done) on_done(done, total);
      });
  return events;
}

}  // namespace twk::app::trimap_mark_local_flow
