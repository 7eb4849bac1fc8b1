#pragma once
// The Edge Light records that let a finished layer be skipped, internal to
// the library: the fingerprints of masks and results, the crop settings the
// hashes carry, and the completion and progress markers.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::matte_jobs {

// ---- Edge Light fingerprints and hashes

namespace detail {

// {"count", "total_bytes", "newest_mtime_ns"} of a file, or of a folder's
// .png/.jpg/.jpeg files (zeros when nothing is found). OSError when a single
// file's status cannot be read.
Json _edge_light_path_fingerprint(const stdfs::path& path);
// File name -> "size:mtime_ns" of each mask that can be examined, in order.
Json _edge_light_frame_fingerprints(const std::vector<stdfs::path>& mask_paths);
// The recorded mask names whose fingerprint differs from `now` (or that `now`
// lacks); none when the marker has no per-frame record.
std::optional<std::set<std::string>> _edge_light_changed_mask_frames(const Json& marker,
                                                                     const Json& now);
// The crop settings both hashes carry, read afresh: {"enabled": false} with
// the layer crop off, else {"mode": "planned_window_own_size"} with "overscan"
// only when it is moved from its default.
Json _edge_light_crop_hash_params();

}  // namespace detail

// ---- Edge Light completion and progress markers

namespace detail {

// The layer's marker record as the auto-enhance reader answers it; none without one.
std::optional<Json> _edge_light_read_marker(const stdfs::path& alpha_dir);
// Replaces the marker file of `alpha_dir` (which must exist) with `payload`.
void _edge_light_write_marker(const stdfs::path& alpha_dir, const Json& payload);
// Removes the marker file; a missing or unremovable one is no failure.
void _edge_light_clear_marker(const stdfs::path& alpha_dir);
// The candidate's "kept_frame_fps" then its "frame_fps"; on a name in both,
// this run's fingerprint in the carried name's place.
Json _edge_light_mask_frames(const Json& cand);
// The in-progress record of the candidate with `done` (disk numbers,
// integer-converted) sorted ascending, and the lower-to-fit key when "lowered".
Json _edge_light_progress_marker(const Json& cand, const std::vector<Json>& done);
// Whether the record was made under today's window policy and these parameters,
// or, with a settings hash, these settings over another range.
bool _edge_light_marker_params_current(const std::optional<Json>& marker, std::string_view params_hash,
                                       const std::optional<std::string>& settings_hash = std::nullopt);
// Whether the record is a completion record over the very same parameters and
// masks (`mask_fp` the mask-source fingerprint).
bool _edge_light_marker_matches(const std::optional<Json>& marker, std::string_view params_hash,
                                const Json& mask_fp);
// Whether a layer made lowered runs lowered again: the record says lowered, was
// made under these settings with the lower-to-fit key, and none of its masks
// was edited or vanished since (masks only added keep it lowered).
bool _edge_light_stays_lowered(const std::optional<Json>& marker, const Json& hash_params,
                               const Json& frame_fps);

}  // namespace detail


}  // namespace twk::matte_jobs
