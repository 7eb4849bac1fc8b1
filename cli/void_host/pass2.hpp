#pragma once
// Inside void_host's second pass: the warped-noise cache and repeatable noise,
// the noise warp's replacements in the noise-warp package, and the numbers of
// one run. stitch.hpp has the stitch of delivered EXR frames into a ProRes movie.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {

// ---------------------------------------------------------------- the noise cache

inline constexpr std::string_view NOISE_CACHE_ENV = "TARNWICK_VOID_NOISE_CACHE";
inline constexpr std::size_t NOISE_CACHE_MAX_ENTRIES = 16;
inline constexpr std::string_view REPEATABLE_NOISE_ENV = "TARNWICK_VOID_REPEATABLE_NOISE";
// The noise warp's frame scale and flow scale; part of the cache key.
inline constexpr double WARP_FRAME = 0.5;
inline constexpr long long WARP_FLOW = 8;
inline constexpr std::string_view NOISE_FILE = "noises.npy";

// The folder of the cached warped noise: the application's cache folder's
// "void_warped_noise", fixed at its first use (tests may set it).
std::filesystem::path& noise_cache_root();

// Whether TARNWICK_VOID_REPEATABLE_NOISE says on, read afresh.
bool _repeatable_noise_wanted();

// The package's scatter-add around `own`: a boolean image goes in as 32-bit
// integers and comes back as where the sum is above zero; any other as it is.
models::void_runtime::ScatterAddImage bool_safe(models::void_runtime::ScatterAddImage own);

// For its life the package's torch_scatter_add_image is bool_safe around its
// own, and the tensor runtime's deterministic algorithms are on; both are
// back as they were when it goes, however the scope is left. RuntimeError,
// with nothing changed, when the package has no such function.
class RepeatableNoiseWarp {
 public:
  RepeatableNoiseWarp();
  ~RepeatableNoiseWarp();
  RepeatableNoiseWarp(const RepeatableNoiseWarp&) = delete;
  RepeatableNoiseWarp& operator=(const RepeatableNoiseWarp&) = delete;

 private:
  models::void_runtime::ScatterAddImage own_;
  bool deterministic_ = false;
};

// "<path>|<mtime ns>|<size>|<N>x<H>x<W>|latent=<L>|FRAME=0.5,FLOW=8|repeatable=<True|False>".
std::string noise_cache_key(const std::string& pass1_video, long long mtime_ns, long long size, long long num_frames,
                            long long height, long long width, long long latent_scale, bool repeatable);
// The entry folder of a run (not made here): the cache root's 24 hex digits
// of the key's SHA-1. None when the cache is off or the movie cannot be looked at.
std::optional<std::filesystem::path> _warped_noise_cache_dir(const std::filesystem::path& pass1_video,
                                                             long long num_frames, long long height, long long width,
                                                             long long latent_scale);
// Cuts the cache back to NOISE_CACHE_MAX_ENTRIES folders, least recently
// written or used first, sparing `keep`; links are removed, never followed.
void _evict_noise_cache(const std::filesystem::path& keep);

// ---------------------------------------------------------------- the noise warp's replacements

// The flow class the noise warp builds: `base` whose instances hold RAFT-large
// built from the weights file. One class per (base, weights) for the life of
// the process. RuntimeError "RAFT-large weights not found at ..." when the
// file is none or no regular file.
models::void_runtime::RaftClassPtr _raft_from(const models::void_runtime::RaftClassPtr& base,
                                              const std::optional<std::filesystem::path>& weights);

// An instance of that class: version, device and the network, in that order.
// ValueError "only RAFT-large is installed, asked '<version>'" for another version.
class RaftFromModels : public models::void_runtime::RaftOpticalFlow {
 public:
  RaftFromModels(const std::filesystem::path& weights, std::optional<std::string> device = std::nullopt,
                 std::string version = "large");
};

// The package's progress bar for one request: every item drawn sends a
// progress line "Noise warp: RAFT flow i/n" with that request's id.
class ProgressTqdm {
 public:
  ProgressTqdm(Json req_id, long long total);
  // The next item: one progress line.
  void draw();
  void close() {}
  void update(long long /*n*/ = 1) {}

  long long _i = 0;
  long long _total = 0;

 private:
  Json req_id_;
};
// The package's tqdm, bound to the request: each bar is a ProgressTqdm.
models::void_runtime::Tqdm progress_tqdm_for(const Json& req_id);

// `latent_t` frame indexes of `frames`: evenly spaced from 0 to frames - 1,
// each cut toward zero.
std::vector<long long> noise_frame_picks(long long frames, long long latent_t);

// ---------------------------------------------------------------- the run's numbers

// The run's name: the request's `video_name` (null when not given) when it
// has truth, else the Pass 1 movie's folder's name, else "clip"; separators
// become "_", and a name of dots alone is "clip".
std::string pass2_sequence_name(const Json& video_name, const std::filesystem::path& pass1_movie);
// 1 for 1, else ((M - 1) // R) * R + 1.
long long pass2_video_length(long long max_video_length, long long temporal_compression);
// (latent frames, latent height, latent width, latent channels).
std::array<long long, 4> latent_grid(long long frames, long long temporal_compression, long long height,
                                     long long width, long long latent_scale, long long latent_channels);
// "<seq>-fg=-1_pass2-NNNN.mp4" in `folder`: one more than the matching movies
// there, or the next number no file has.
std::filesystem::path pass2_result_movie(const std::filesystem::path& folder, const std::string& sequence);
// The step callback of one run: a progress line "denoise i/N" per step; the
// kwargs handed back unchanged.
models::void_runtime::StepCallback denoise_callback(const Json& req_id, long long total);


}  // namespace twk::void_host
