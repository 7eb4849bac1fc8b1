// The runtime's first pass (predict_v2v.run_inference) on the classical
// default, and its movie writers.

#include <ATen/ATen.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/void/first_pass.hpp"
#include "models/void/models.hpp"
#include "models/void/video_io.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr double DEFAULT_FPS = 8.0;

double fps_of(const Json& kwargs) {
  const Json* fps = json::find(kwargs, "fps");
  const double value = fps != nullptr ? values::to_float(*fps) : DEFAULT_FPS;
  return value > 0 ? value : DEFAULT_FPS;
}

// The frames a movie decodes to; 0 when it does not open.
std::int64_t decoded_frames(const stdfs::path& movie) {
  cv::VideoCapture capture(movie.string(), cv::CAP_FFMPEG);
  std::int64_t count = 0;
  while (capture.isOpened() && capture.grab()) ++count;
  return count;
}

// Writes the pictures one by one as an MP4 under a hidden staging name of its
// own, then renames it into place, so a reader never meets half a movie. The
// hosts find results by listing "<name>-fg=<tag>-*.mp4"; a leading dot keeps
// the movie being written out of that listing.
void write_movie(const std::string& path, std::int64_t frames, double fps,
                 const std::function<cv::Mat(std::int64_t)>& picture) {
  const stdfs::path target = path;
  const stdfs::path partial = target.parent_path() / ("." + target.filename().string() + ".part.mp4");
  const std::string failure = "cannot write the movie " + target.string();
  try {
    fs::write_via_staging(
        target,
        [&](const stdfs::path& staging) {
          cv::VideoWriter writer;
          for (std::int64_t t = 0; t < frames; ++t) {
            const cv::Mat frame = picture(t);
            if (t == 0 && !writer.open(staging.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                                       fps, frame.size())) {
              throw RuntimeError(failure);
            }
            writer.write(frame);
          }
          writer.release();
          // The writer says nothing of a full disk: the movie is taken only
          // when it decodes to every frame written.
          const std::int64_t decoded = decoded_frames(staging);
          if (decoded != frames) {
            throw RuntimeError(fmt::format("{}: it decodes to {} of its {} frame(s) (is the disk full?)", failure,
                                           decoded, frames));
          }
        },
        partial);
  } catch (const OSError& e) {
    throw RuntimeError(failure + ": " + e.what());
  }
}

// Whether save_path holds a movie "<name>-fg=<tag>-*.mp4" that decodes: one
// cut short (a full disk) is no result.
bool has_result(const stdfs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".mp4") && decoded_frames(it->path()) > 0) return true;
  }
  return false;
}

// The first free "NNNN" for "<prefix>NNNN.mp4" in the folder.
std::string next_free(const stdfs::path& folder, const std::string& prefix) {
  for (int number = 1;; ++number) {
    const stdfs::path candidate = folder / fmt::format("{}{:04d}.mp4", prefix, number);
    std::error_code ec;
    if (!stdfs::exists(candidate, ec)) return candidate.string();
  }
}

void pad_to_4k_plus_1(std::vector<cv::Mat>& frames) {
  while (frames.size() % 4 != 1) frames.push_back(frames.back());
}

}  // namespace

FrameSize sample_size_of(const Json& value) {
  const std::string text = values::str(value);
  static const std::regex form(R"(\s*(\d+)\s*[xX]\s*(\d+)\s*)");
  std::smatch match;
  if (std::regex_match(text, match, form)) {
    const int height = std::stoi(match[1]);
    const int width = std::stoi(match[2]);
    if (height > 0 && width > 0) return {height, width};
  }
  throw ValueError("sample_size must be HEIGHTxWIDTH in pixels, got " + text::repr(text));
}

std::vector<cv::Mat> read_movie(const stdfs::path& path, std::int64_t limit, FrameSize size, int interpolation) {
  std::vector<cv::Mat> frames = decode_movie(path, limit);
  for (cv::Mat& frame : frames) cv::resize(frame, frame, {size.width, size.height}, 0, 0, interpolation);
  return frames;
}

std::string prompt_of(const stdfs::path& file) {
  Json prompt;
  try {
    prompt = json::parse(fs::read_file(file));
  } catch (const ValueError& e) {
    throw ValueError(file.string() + " is not JSON: " + e.what());
  }
  const Json* bg = json::find(prompt, "bg");
  if (bg == nullptr) throw ValueError(file.string() + " has no 'bg' prompt");
  return values::str(*bg);
}

at::Tensor as_videos(const std::vector<cv::Mat>& frames) {
  const int height = frames.front().rows;
  const int width = frames.front().cols;
  const int channels = frames.front().channels();
  const auto count = static_cast<std::int64_t>(frames.size());
  at::Tensor out = at::empty({1, channels, count, height, width}, at::kFloat);
  for (std::int64_t t = 0; t < count; ++t) {
    cv::Mat floats;
    frames[static_cast<std::size_t>(t)].convertTo(floats, CV_32F, 1.0 / 255.0);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
      // RGB order: the first plane takes the picture's last channel.
      const int plane = channels == 3 ? 2 - c : c;
      planes.emplace_back(height, width, CV_32F, out[0][plane][t].data_ptr());
    }
    cv::split(floats, planes);
  }
  return out;
}

cv::Mat picture_of(const at::Tensor& videos, std::int64_t t) {
  const at::Tensor frame = videos[0].select(1, t).permute({1, 2, 0}).clamp(0.0, 1.0).mul(255.0).round()
                               .to(at::kByte).contiguous();
  const int channels = static_cast<int>(frame.size(2));
  cv::Mat held(static_cast<int>(frame.size(0)), static_cast<int>(frame.size(1)), CV_8UC(channels),
               frame.data_ptr());
  cv::Mat bgr;
  cv::cvtColor(held, bgr, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_RGB2BGR);
  return bgr;
}

VideoWriters& utils_module() {
  static VideoWriters module{&own_save_videos_grid, &own_save_inout_row};
  return module;
}

VideoWriters& predict_module() {
  static VideoWriters module{&own_save_videos_grid, &own_save_inout_row};
  return module;
}

void own_save_videos_grid(const Tensor& videos, const std::string& path, const Json& kwargs) {
  if (videos.dim() != 5) throw ValueError("save_videos_grid takes (batch, channels, frames, height, width)");
  const at::Tensor held = videos.detach().to(at::kCPU).to(at::kFloat);
  write_movie(path, held.size(2), fps_of(kwargs), [&](std::int64_t t) { return picture_of(held, t); });
}

void own_save_inout_row(const Tensor& input_video, const Tensor& input_mask, const Tensor& output_video,
                        const std::string& video_path, const Json& kwargs) {
  const std::vector<at::Tensor> parts = {input_video.detach().to(at::kCPU).to(at::kFloat),
                                         input_mask.detach().to(at::kCPU).to(at::kFloat),
                                         output_video.detach().to(at::kCPU).to(at::kFloat)};
  std::int64_t frames = parts.front().size(2);
  for (const at::Tensor& part : parts) frames = std::min(frames, part.size(2));
  write_movie(video_path, frames, fps_of(kwargs), [&](std::int64_t t) {
    std::vector<cv::Mat> row;
    for (const at::Tensor& part : parts) row.push_back(picture_of(part, t));
    cv::Mat joined;
    cv::hconcat(row, joined);
    return joined;
  });
}

std::string fg_tag(const std::vector<int>& keep_fg_ids) {
  std::vector<std::string> pieces;
  for (const int id : keep_fg_ids) pieces.push_back(fmt::format("{:02d}", id));
  return text::join(pieces, "_");
}

void run_inference(const Json& config, Pipeline& pipeline, AutoencoderKL& /*vae*/, Generator& /*generator*/,
                   const std::string& input_video_name, const std::vector<int>& keep_fg_ids) {
  const Json& video_model = config.at("video_model");
  const Json& data = config.at("data");
  const Json& experiment = config.at("experiment");
  const stdfs::path folder = stdfs::path(json::get_str(data, "data_rootdir", "")) /
                             json::get_str(experiment, "run_seqs", input_video_name);
  const stdfs::path save_path = json::get_str(experiment, "save_path", "");
  const std::string prefix = input_video_name + "-fg=" + fg_tag(keep_fg_ids) + "-";
  if (json::get_bool(experiment, "skip_if_exists", false) && has_result(save_path, prefix)) {
    log("VOID runtime: " + input_video_name + " already has a result in " + save_path.string() +
        "; skipped (skip_if_exists)");
    return;
  }
  const FrameSize size = sample_size_of(data.at("sample_size"));
  const std::int64_t limit = values::to_int(data.at("max_video_length"));
  std::vector<cv::Mat> frames = read_movie(folder / "input_video.mp4", limit, size, cv::INTER_AREA);
  std::vector<cv::Mat> masks = read_movie(folder / "quadmask_0.mp4", limit, size, cv::INTER_NEAREST);
  if (masks.size() < frames.size()) {
    throw ValueError((folder / "quadmask_0.mp4").string() + " has " + std::to_string(masks.size()) +
                     " frame(s) for the plate's " + std::to_string(frames.size()));
  }
  masks.resize(frames.size());

  const std::string prompt = prompt_of(folder / "prompt.json");
  pipeline._get_t5_prompt_embeds(PromptArgs{.prompt = prompt});
  pipeline._get_t5_prompt_embeds(PromptArgs{.prompt = json::get_str(video_model, "negative_prompt", "")});
  log("VOID runtime: the classical fill does not use the prompt embeddings");

  // The region is grown by the configuration's dilate_width, as the input
  // loader grows the second pass's: a tracked mask half misses the object's
  // outermost ring of pixels, which would stay as a contour walking with it.
  const int dilate = static_cast<int>(std::max(0LL, json::get_int(data, "dilate_width", 0)));
  const cv::Mat ring = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * dilate + 1, 2 * dilate + 1});
  std::vector<cv::Mat> removed;
  for (const cv::Mat& mask : masks) {
    cv::Mat region;
    cv::dilate(removed_region(mask), region, ring);
    removed.push_back(region);
  }
  std::vector<cv::Mat> filled;
  {
    const Pipeline::OnCard on_card(pipeline);
    filled = fill_removed(frames, removed, static_cast<int>(values::to_int(video_model.at("temporal_window_size"))));
  }
  pad_to_4k_plus_1(filled);
  pad_to_4k_plus_1(frames);
  pad_to_4k_plus_1(removed);

  const Json kwargs = {{"fps", values::to_int(data.at("fps"))}};
  const at::Tensor videos = as_videos(filled);
  const std::string movie = next_free(save_path, prefix);
  const SaveVideosGrid save = utils_module().save_videos_grid;
  if (!save) throw RuntimeError("videox_fun.utils has no save_videos_grid");
  save(videos, movie, kwargs);
  const SaveInoutRow preview = utils_module().save_inout_row;
  if (preview) {
    preview(as_videos(frames), as_videos(removed), videos, next_free(save_path, input_video_name + "_tuple-"), kwargs);
  }
}

}  // namespace twk::models::void_runtime
