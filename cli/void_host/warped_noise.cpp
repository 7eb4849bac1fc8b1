// The second pass's warped noise: its cache folder and eviction, repeatable
// noise, the noise warp along the first pass's flow with the package's
// progress bar and flow class replaced for the call, and the noise fitted to
// the latent grid.

#include <fcntl.h>
#include <sys/stat.h>

#include <ATen/ATen.h>
#include <ATen/Context.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/app_paths.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pass2.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/npy.hpp"
#include "models/void/second_pass.hpp"
#include "models/void/video_io.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace tensors = models::runtime::tensors;
namespace protocol = app::engine_host::protocol;

// Makes the noise the second pass starts from and keeps it for reuse. A cache folder is named by a
// hash of the movie's path, time and size and the noise's geometry; _generate_warped_noise returns
// the file in its folder or fits the movie's frames, warps noise along their flow and saves it.
// For that call it replaces parts of the process-wide noise-warp package and puts them back on
// success and failure, so two warps must not overlap. _load_and_resize_warped_noise then fits the
// saved array to the latent grid, and eviction removes the oldest folders.
double seconds_of(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// The modification time, links followed; OSError naming the folder.
double modified_seconds(const stdfs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw OSError("cannot look at " + path.string(), std::error_code(errno, std::generic_category()));
  }
  return seconds_of(status.st_mtim);
}

// Takes the long and short names of each type, so "half" equals "float16"; other names, such as
// "int8", raise ValueError.
c10::ScalarType dtype_named(const std::string& name) {
  if (name == "float32" || name == "float") return c10::kFloat;
  if (name == "float16" || name == "half") return c10::kHalf;
  if (name == "bfloat16") return c10::kBFloat16;
  if (name == "float64" || name == "double") return c10::kDouble;
  throw ValueError("unknown element type " + text::repr(name) + " (float32, float16, bfloat16, float64)");
}

// The Pass 1 movie as num_frames pictures of height x width (the last one
// repeated, or the tail cut), decoded and fitted a frame at a time into the
// one (T, H, W, 3) 8-bit RGB tensor the noise warp reads.
at::Tensor fitted_frames(const stdfs::path& movie, long long num_frames, long long height, long long width) {
  // The whole clip is one block: at 72 x 480 x 720 x 3 it takes 74,649,600 bytes. Filling it in
  // place avoids holding a second full set of decoded frames.
  at::Tensor out = runtime::empty_on_huge_pages({num_frames, height, width, 3}, true);
  runtime::MovieReader reader(movie);
  long long t = 0;
  // The count is tested before next(), so no frame past the last wanted one is decoded.
  for (std::optional<cv::Mat> frame; t < num_frames && (frame = reader.next()); ++t) {
    cv::cvtColor(*frame, *frame, cv::COLOR_BGR2RGB);
    // Resizing comes first, then a centred crop to the exact size, so a movie of another shape
    // loses its edges instead of being stretched.
    const std::vector<cv::Mat> held =
        runtime::resize_images_to_hold({*frame}, static_cast<int>(height), static_cast<int>(width));
    const std::vector<cv::Mat> cut =
        runtime::crop_images(held, static_cast<int>(height), static_cast<int>(width), "center");
    // This Mat is only a view of frame t in the tensor. The crop must match its size and type
    // exactly: otherwise copyTo would give the Mat memory of its own and the tensor would stay
    // unfilled.
    cv::Mat into(static_cast<int>(height), static_cast<int>(width), CV_8UC3, out[t].data_ptr());
    cut.front().copyTo(into);
  }
  // A movie of 50 frames with 72 wanted leaves t at 50: frame 50 copies 49, 51 copies 50, and so
  // on to 71, so the whole tail equals the last decoded frame.
  for (; t < num_frames; ++t) out[t].copy_(out[t - 1]);
  return out;
}

// Writes the noise through a staging name beside `path`: a save that fails
// part-way leaves nothing the cache takes as finished.
void save_noise(const stdfs::path& path, const at::Tensor& noises) {
  fs::write_via_staging(path, [&](const stdfs::path& staging) { runtime::npy::numpy().save(staging, noises); });
}

}  // namespace


// ---------------------------------------------------------------- the noise cache

stdfs::path& noise_cache_root() {
  // Worked out at the first call and then kept. The reference is writable, so assigning to it
  // moves the cache for the rest of the process.
  static stdfs::path root = app::app_paths::cache_root() / "void_warped_noise";
  return root;
}

// Read from the environment at each call. The cache key and the warp ask separately, so the
// setting must stay the same between them for the key to describe the noise stored under it.
bool _repeatable_noise_wanted() { return app::payload_bool::says_on(env::text(REPEATABLE_NOISE_ENV, "")); }

// Wraps the scatter-add so that boolean images are added as integers and turned back by "> 0". Two
// true points that land on one cell sum to 2, which becomes true again. Images of other types go
// straight to the wrapped function and keep their type.
runtime::ScatterAddImage bool_safe(runtime::ScatterAddImage own) {
  return [own = std::move(own)](const at::Tensor& image, const at::Tensor& x, const at::Tensor& y,
                                std::int64_t height, std::int64_t width) {
    if (image.scalar_type() != c10::kBool) return own(image, x, y, height, width);
    return own(image.to(c10::kInt), x, y, height, width) > 0;
  };
}

// The check for a missing function comes before any change, because a constructor that throws gets
// no destructor call to undo it. The second argument, false, asks for errors instead of warnings
// from operations that have no repeatable form.
RepeatableNoiseWarp::RepeatableNoiseWarp() : own_(runtime::rp().torch_scatter_add_image) {
  if (!own_) throw RuntimeError("the noise-warp package has no torch_scatter_add_image");
  deterministic_ = at::globalContext().deterministicAlgorithms();
  runtime::rp().torch_scatter_add_image = bool_safe(own_);
  at::globalContext().setDeterministicAlgorithms(true, false);
}

// Both settings are process-wide, so the object must live for the whole warp and no longer.
RepeatableNoiseWarp::~RepeatableNoiseWarp() {
  at::globalContext().setDeterministicAlgorithms(deterministic_, false);
  runtime::rp().torch_scatter_add_image = own_;
}

// The text holds what the noise depends on, including both warp scales, so a change to those
// constants cannot pick up older noise. Changing the format itself makes every folder already
// stored unreachable.
std::string noise_cache_key(const std::string& pass1_video, long long mtime_ns, long long size, long long num_frames,
                            long long height, long long width, long long latent_scale, bool repeatable) {
  return fmt::format("{}|{}|{}|{}x{}x{}|latent={}|FRAME={},FLOW={}|repeatable={}", pass1_video, mtime_ns, size,
                     num_frames, height, width, latent_scale, WARP_FRAME, WARP_FLOW, repeatable ? "True" : "False");
}

std::optional<stdfs::path> _warped_noise_cache_dir(const stdfs::path& pass1_video, long long num_frames,
                                                   long long height, long long width, long long latent_scale) {
  // No folder is returned when the cache is switched off or the movie cannot be looked at; callers
  // must be ready for both.
  if (!app::payload_bool::env_switch(NOISE_CACHE_ENV, true)) return std::nullopt;
  struct stat status {};
  if (::stat(pass1_video.c_str(), &status) != 0) return std::nullopt;
  // Kept as a whole number: 1700000000 s and 5 ns give 1700000000000000005, which a double would
  // round, so two quick rewrites of a movie could share a key.
  const long long mtime_ns = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
  const std::string key = noise_cache_key(pass1_video.string(), mtime_ns, static_cast<long long>(status.st_size),
                                          num_frames, height, width, latent_scale, _repeatable_noise_wanted());
  // The first 24 of SHA-1's 40 hex digits, 96 bits, name the folder. It is not created here;
  // _generate_warped_noise does that.
  return noise_cache_root() / hash::sha1_hex(key).substr(0, 24);
}

void _evict_noise_cache(const stdfs::path& keep) {
  std::vector<stdfs::path> folders;
  std::error_code ec;
  stdfs::directory_iterator it(noise_cache_root(), ec);
  // A cache root that cannot be opened, as before the first use, means nothing to evict.
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    // A separate error code, so an entry that cannot be looked at is passed over and does not end
    // the walk through ec. Loose files are not counted either.
    std::error_code kind;
    if (stdfs::is_directory(it->path(), kind)) folders.push_back(it->path());
  }
  if (folders.size() <= NOISE_CACHE_MAX_ENTRIES) return;
  std::vector<std::pair<double, stdfs::path>> aged;
  // The times are read in full before the first removal, so a folder whose time cannot be read
  // raises OSError with the cache still untouched.
  for (const stdfs::path& folder : folders) aged.emplace_back(modified_seconds(folder), folder);
  // Oldest first. Folders with equal times keep the order in which they were listed.
  std::stable_sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto excess = static_cast<long long>(folders.size() - NOISE_CACHE_MAX_ENTRIES);
  const stdfs::path kept = absolute_path(keep);
  for (const auto& [seconds, folder] : aged) {
    if (excess <= 0) break;
    // The kept folder is passed over without lowering the excess, so the next oldest goes in its
    // place. Both paths are made absolute, since one folder may be spelled in two ways.
    if (absolute_path(folder) == kept) continue;
    std::error_code removal;
    // A link goes as a link: nothing outside the cache root is deleted.
    if (stdfs::is_symlink(folder, removal)) {
      stdfs::remove(folder, removal);
    } else {
      stdfs::remove_all(folder, removal);
    }
    // Counted even when the removal failed, so a folder that will not go does not cost a newer one
    // its place.
    --excess;
    debug("noise cache evicted: " + folder.filename().string());
  }
}

// ---------------------------------------------------------------- the noise warp's replacements

RaftFromModels::RaftFromModels(const stdfs::path& weights, std::optional<std::string> device_, std::string version_) {
  if (version_ != "large") throw ValueError("only RAFT-large is installed, asked " + text::repr(version_));
  // Asks for the bare network with no pretrained weights; the local file fills it on the next
  // line.
  std::shared_ptr<models::nn::Module> network = runtime::raft_large(std::nullopt, false);
  network->load_state_dict(tensors::load_file(weights));
  version = std::move(version_);
  device = std::move(device_);
  if (device) network->to(*device);
  // Evaluation mode makes layers such as batch normalization use their stored statistics, not
  // those of the frames at hand.
  network->eval();
  model = std::move(network);
}

runtime::RaftClassPtr _raft_from(const runtime::RaftClassPtr& base, const std::optional<stdfs::path>& weights) {
  static std::mutex mutex;
  // Keyed by the base's address and the file. Each stored class holds its base through a shared
  // pointer, so the address stays in use and cannot come to mean another class.
  static std::map<std::pair<const runtime::RaftClass*, std::string>, runtime::RaftClassPtr> made;
  const std::lock_guard lock(mutex);
  // A remembered class is not checked again: its file is read when an instance is made.
  const auto key = std::make_pair(base.get(), weights ? weights->string() : std::string());
  if (const auto found = made.find(key); weights && found != made.end()) return found->second;
  std::error_code ec;
  // Tested before the class is made, so a missing file is reported here and not from inside the
  // warp.
  if (!weights || !stdfs::is_regular_file(*weights, ec)) {
    throw RuntimeError("RAFT-large weights not found at " + (weights ? weights->string() : std::string("None")));
  }
  // A copy for the lambda to capture: the remembered class outlives the caller's argument.
  const stdfs::path file = *weights;
  auto derived = std::make_shared<const runtime::RaftClass>(runtime::RaftClass{
      .name = "_RaftFromModels",
      .base = base,
      .construct = [file](const std::optional<std::string>& device, const std::string& version)
          -> std::unique_ptr<runtime::RaftOpticalFlow> { return std::make_unique<RaftFromModels>(file, device, version); }});
  made.emplace(key, derived);
  return derived;
}

ProgressTqdm::ProgressTqdm(Json req_id, long long total) : _total(total), req_id_(std::move(req_id)) {}

void ProgressTqdm::draw() {
  ++_i;
  // The count is raised first, so a total of 71 runs from 1/71 to 71/71. Once the user has
  // interrupted the host, emit throws instead, which ends a long warp at its next step.
  emit(protocol::progress(req_id_, _i, _total, fmt::format("Noise warp: RAFT flow {}/{}", _i, _total)));
}

runtime::Tqdm progress_tqdm_for(const Json& req_id) {
  return [req_id](std::int64_t total) {
    // The bar is shared because a std::function may be copied; the copies must go on with one
    // count.
    auto bar = std::make_shared<ProgressTqdm>(req_id, total);
    return std::function<void()>([bar] { bar->draw(); });
  };
}

// Chooses which noise frame serves each latent frame. For 72 frames and 18 latent frames the step
// is 71 / 17, about 4.18, which gives 0, 4, 8, 12 and so on up to 66, then 71. With fewer frames
// than latent ones some repeat: 3 for 5 gives 0, 0, 1, 1, 2.
std::vector<long long> noise_frame_picks(long long frames, long long latent_t) {
  std::vector<long long> picks;
  if (latent_t <= 0) return picks;
  // A single latent frame takes the first one; the step below would divide by zero.
  if (latent_t == 1) return {0};
  // As evenly spaced values from 0 to frames - 1 are computed: i * step, the
  // last exactly frames - 1, then each cut toward zero.
  const double step = static_cast<double>(frames - 1) / static_cast<double>(latent_t - 1);
  for (long long i = 0; i < latent_t - 1; ++i) picks.push_back(static_cast<long long>(static_cast<double>(i) * step));
  // Set outright, since a product a hair below frames - 1 would be cut to frames - 2.
  picks.push_back(frames - 1);
  return picks;
}

// ---------------------------------------------------------------- making and fitting the noise

stdfs::path VoidServer::_generate_warped_noise(const stdfs::path& pass1_video_path, const stdfs::path& out_dir,
                                               const Json& req_id, long long num_frames, long long height,
                                               long long width) {
  runtime::NoiseWarpPackage& nw = runtime::rp();
  stdfs::create_directories(out_dir);
  const stdfs::path noise_path = out_dir / NOISE_FILE;
  // A file found here is returned without comparing its sizes with num_frames, height or width, so
  // the folder must belong to one movie and one geometry, as the cache key arranges.
  if (fs::is_file(noise_path)) {
    debug("warped noise cached at " + noise_path.string());
    // The folder's time is what the eviction reads: a used entry is kept longer.
    ::utimensat(AT_FDCWD, out_dir.c_str(), nullptr, 0);
    return noise_path;
  }
  stage(req_id, "Noise warp: loading Pass 1 frames");
  // Done before the package is touched, so a movie that cannot be decoded leaves nothing to put
  // back.
  const at::Tensor frames = fitted_frames(pass1_video_path, num_frames, height, width);
  const double frame_scale = WARP_FRAME;
  const long long flow_scale = WARP_FLOW;
  // The pipeline must be loaded by now: the spatial scale comes from _pipeline and the number of
  // noise channels below from _vae.
  const long long latent = _pipeline->vae_scale_factor_spatial;

  const runtime::Tqdm held_tqdm = nw.tqdm;
  nw.tqdm = progress_tqdm_for(req_id);
  // Empty until the flow class has been taken, which tells restore whether there is one to put
  // back.
  std::optional<runtime::RaftClassPtr> held_raft;
  std::optional<RepeatableNoiseWarp> repeatable;
  const auto restore = [&] {
    nw.tqdm = held_tqdm;
    if (held_raft) nw.raft_optical_flow = *held_raft;
    repeatable.reset();
  };
  runtime::NoiseWarpResult result;
  try {
    // Saved before _raft_from, which throws when the weights are missing; restore then just writes
    // the same class back.
    held_raft = nw.raft_optical_flow;
    nw.raft_optical_flow = _raft_from(*held_raft, raft_weights);
    if (_repeatable_noise_wanted()) repeatable.emplace();
    stage(req_id, "Noise warp: running optical-flow RAFT");
    // The downscale factor takes the two resize scales out again and leaves the latent scale. With
    // a frame scale of 0.5, a flow scale of 4 and a latent scale of 8 it would be 2 * 8 = 16, and
    // 480 rows * 2 / 16 = 60 = 480 / 8. The package saves no files itself, because save_noise
    // writes the result through staging.
    result = nw.get_noise_from_video(
        frames, {.remove_background = false,
                 .visualize = false,
                 .save_files = false,
                 .noise_channels = _vae->config.at("latent_channels").get<std::int64_t>(),
                 .output_folder = out_dir.string(),
                 .resize_frames = frame_scale,
                 .resize_flow = flow_scale,
                 .downscale_factor = values::round_to_int(frame_scale * static_cast<double>(flow_scale)) * latent,
                 .device = cuda().is_available() ? "cuda" : "cpu"});
  } catch (...) {
    restore();
    throw;
  }
  // Put back before saving, so a failed write cannot leave the replacements in the package.
  restore();
  save_noise(noise_path, result.numpy_noises);
  debug("saved warped noise -> " + noise_path.string() + " shape=" + text::tuple_text(result.numpy_noises.sizes()));
  if (!fs::is_file(noise_path)) {
    throw RuntimeError("Noise warp succeeded but " + noise_path.string() + " was not produced");
  }
  return noise_path;
}

// Brings the array to (T, H, W, C), resamples it if its sizes differ from the grid, then turns it
// for the model. A (72, 16, 60, 90) file for the grid (18, 60, 90, 16) becomes (72, 60, 90, 16),
// then 18 picked frames, and ends as (1, 18, 16, 60, 90).
at::Tensor VoidServer::_load_and_resize_warped_noise(const stdfs::path& noise_path,
                                                     const std::vector<long long>& target_shape,
                                                     const std::string& device, const std::string& dtype) {
  if (target_shape.size() != 4) {
    throw ValueError("the latent grid has four sizes (T, H, W, C), got " + std::to_string(target_shape.size()));
  }
  const long long latent_t = target_shape[0];
  const long long latent_h = target_shape[1];
  const long long latent_w = target_shape[2];
  const long long latent_c = target_shape[3];
  at::Tensor noise = runtime::npy::numpy().load(noise_path);
  if (noise.scalar_type() == c10::kHalf) noise = noise.to(c10::kFloat);
  // The second size decides the layout: when it equals the channel count the array is read as (T,
  // C, H, W) and its channels are moved last.
  if (noise.dim() == 4 && noise.size(1) == latent_c) noise = noise.permute({0, 2, 3, 1});
  // The view points into a temporary vector that lives only to the end of this statement, so it
  // must not be kept in a variable.
  const bool fits = noise.sizes() == at::IntArrayRef(std::vector<std::int64_t>(target_shape.begin(), target_shape.end()));
  if (!fits) {
    if (noise.dim() < 4) {
      throw ValueError(noise_path.string() + " holds a " + text::tuple_text(noise.sizes()) +
                       " array; resampling needs (frames, height, width, channels)");
    }
    const at::Tensor floats = noise.to(c10::kFloat).contiguous();
    // Taken from the file, not from target_shape: resampling changes frames, height and width but
    // not the number of channels.
    const long long channels = floats.size(3);
    at::Tensor fitted = at::empty({latent_t, latent_h, latent_w, channels}, at::kFloat);
    const std::vector<long long> picks = noise_frame_picks(floats.size(0), latent_t);
    for (long long i = 0; i < latent_t; ++i) {
      // OpenCV needs each channel as one unbroken height x width block, hence channels first and a
      // contiguous copy.
      const at::Tensor planes = floats[picks[static_cast<std::size_t>(i)]].permute({2, 0, 1}).contiguous();
      for (long long c = 0; c < channels; ++c) {
        const cv::Mat plane(static_cast<int>(planes.size(1)), static_cast<int>(planes.size(2)), CV_32F,
                            planes[c].data_ptr());
        cv::Mat sized;
        // OpenCV sizes are given as width, then height, the reverse of the tensor's order.
        cv::resize(plane, sized, {static_cast<int>(latent_w), static_cast<int>(latent_h)}, 0, 0, cv::INTER_LINEAR);
        // from_blob does not own the memory of sized, so the values are copied out before sized
        // ends with this round.
        fitted[i].select(2, c).copy_(at::from_blob(sized.data, {latent_h, latent_w}, at::kFloat));
      }
    }
    noise = fitted;
  }
  const at::Tensor shaped = noise.permute({0, 3, 1, 2}).contiguous().to(c10::kFloat).unsqueeze(0);
  // Converted before the move, so a 16-bit type sends half the bytes to the card, and an unknown
  // type name fails before the device is used.
  return tensors::to_device(shaped.to(dtype_named(dtype)), device);
}

}  // namespace twk::void_host
