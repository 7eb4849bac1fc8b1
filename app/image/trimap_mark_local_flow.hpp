#pragma once
// Stands for the application's trimap-mark local flow module: the DIS optical
// flow of the trimap brush's Track marks, and the guarded walks that carry its
// Background and Unknown marks from frame to frame.
//
// A pair job is {"job": {"from": picture, "to": picture, "path": flow file}}
// (other entries are not read): the flow of `from` to `to`, both taken as grey
// at `size`, written whole as an OpenCV .flo file.
//
// A walk is {"id", "kind", "frames": [first, last], "mark": picture}: first and
// last are positions in the frame list (last may come before first: the walk
// then goes back), and the mark is the picture of the marked area (non-zero) at
// the first. The area is carried along the flow one frame at a time; each
// carried area is written as 8-bit (255 inside) into <out_dir>/<id>/ under the
// name seq_name gives that folder for the frame's number (the trailing number
// of its file name, else its position). Flow pairs are cached in `cache_dir` as
// "<from stem>__<to stem>.flo". A walk stops at the first frame where the
// forward-backward check fails: fewer than FB_KEEP of the carried pixels come
// back within FB_TOLERANCE_PX of where they started, or nothing is left.
// Its events are {"frame": number, "state": "carried" | "stopped"}, one per
// frame after the first up to the stop.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json.hpp"
#include "core/progress.hpp"

namespace twk::app::trimap_mark_local_flow {

inline constexpr double FB_TOLERANCE_PX = 1.5;
inline constexpr double FB_KEEP = 0.6;

// Called between pieces of work, on the pool's threads; a throw ends the work.
// The work's on_done is told (done, total) as pieces finish, in order, on the
// calling thread.
using CheckCancel = std::function<void()>;

// The size a request gives as (height, width); ValueError for another form.
cv::Size flow_size(const std::vector<long long>& size);

// The flow of `from` to `to` at `size` (CV_32FC2). ValueError naming the file
// for a picture that cannot be read.
cv::Mat pair_flow(const std::filesystem::path& from, const std::filesystem::path& to, cv::Size size);

// The .flo file's flow written whole (staging name, then rename), and read back;
// ValueError naming the file for one that is no .flo file.
void write_flo(const std::filesystem::path& path, const cv::Mat& flow);
cv::Mat read_flo(const std::filesystem::path& path);

// Computes every pair job into its file on up to `workers` threads; the
// number of pairs written. A job of another form, or a path in it that names
// no place (values::path_param), fails before any pair; a failure while the
// pairs are made (a picture that cannot be read, a throw of check_cancel) ends
// the work after the pairs before it, and the files already written stay.
long long compute_pair_jobs(const Json& jobs, const std::vector<long long>& size, int workers,
                            const CheckCancel& check_cancel, const Progress& on_done);

// Runs every walk on up to `workers` threads; walk id (as text) to its events,
// in walk order. check_cancel is called at every frame.
Json run_guarded_walks(const Json& walks, const std::vector<std::string>& frames,
                       const std::vector<long long>& size, const std::filesystem::path& cache_dir,
                       const std::filesystem::path& out_dir, int workers,
                       const CheckCancel& check_cancel, const Progress& on_done);

// Where run_guarded_walks caches the flow of `from` to `to`.
std::filesystem::path cached_pair(const std::filesystem::path& cache_dir,
                                  const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The flow of `from` to `to` at `size` from the cache, computed and kept there
// when it is missing or unreadable.
cv::Mat cached_flow(const std::filesystem::path& cache_dir, const std::filesystem::path& from,
                    const std::filesystem::path& to, cv::Size size);

// `picture` (one channel) pulled along `flow`: out(x) = picture(x + flow(x)),
// nearest neighbour or linear, 0 outside.
cv::Mat pull(const cv::Mat& picture, const cv::Mat& flow, bool nearest);

}  // namespace twk::app::trimap_mark_local_flow
