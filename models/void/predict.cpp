// The runtime's first pass (predict_v2v.run_inference) on the classical
// default, and its movie writers.

#include <ATen/ATen.h>
#include <sys/mman.h>

#include <opencv2/core/utility.hpp>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <array>
#include <deque>
#include <optional>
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

// A movie written a picture at a time as an MP4 under a hidden name of its
// own, put in place when closed, so a reader never meets half a movie. The
// hosts find results by listing "<name>-fg=<tag>-*.mp4"; a leading dot keeps
// the movie being written out of that listing. Dropped unclosed, it leaves
// nothing.
class MovieFile {
 public:
  MovieFile(const std::string& path, double fps)
      : target_(path),
        partial_(target_.parent_path() / ("." + target_.filename().string() + ".part.mp4")),
        fps_(fps),
        failure_("cannot write the movie " + target_.string()) {}
  ~MovieFile() {
    if (closed_) return;
    writer_.release();
    std::error_code ec;
    stdfs::remove(partial_, ec);
  }
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;

  void add(const cv::Mat& picture) {
    if (frames_ == 0 &&
        !writer_.open(partial_.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps_,
                      picture.size())) {
      throw RuntimeError(failure_);
    }
    writer_.write(picture);
    ++frames_;
  }

  void close() {
    if (frames_ == 0) throw RuntimeError(failure_ + ": no frame to write");
    writer_.release();
    // The writer says nothing of a full disk: the movie is taken only when
    // it decodes to every frame written.
    const std::int64_t decoded = decoded_frames(partial_);
    if (decoded != frames_) {
      throw RuntimeError(fmt::format("{}: it decodes to {} of its {} frame(s) (is the disk full?)", failure_, decoded,
                                     frames_));
    }
    try {
      fs::write_via_staging(target_, [&](const stdfs::path& staging) { stdfs::rename(partial_, staging); });
    } catch (const OSError& e) {
      throw RuntimeError(failure_ + ": " + e.what());
    } catch (const stdfs::filesystem_error& e) {
      throw RuntimeError(failure_ + ": " + e.what());
    }
    closed_ = true;
  }

 private:
  stdfs::path target_;
  stdfs::path partial_;
  double fps_;
  std::string failure_;
  cv::VideoWriter writer_;
  std::int64_t frames_ = 0;
  bool closed_ = false;
};

// The frames of (batch, channels, frames, height, width) videos as floats in host memory.
at::Tensor held_videos(const Tensor& videos) {
  if (videos.dim() != 5) throw ValueError("save_videos_grid takes (batch, channels, frames, height, width)");
  return videos.detach().to(at::kCPU).to(at::kFloat);
}

class OwnVideoStream : public VideoStream {
 public:
  OwnVideoStream(const std::string& path, double fps) : movie_(path, fps) {}
  void write(const Tensor& videos) override {
    const at::Tensor held = held_videos(videos);
    for (std::int64_t t = 0; t < held.size(2); ++t) movie_.add(picture_of(held, t));
  }
  void close() override { movie_.close(); }

 private:
  MovieFile movie_;
};

class OwnInoutRowStream : public InoutRowStream {
 public:
  OwnInoutRowStream(const std::string& path, double fps) : movie_(path, fps) {}
  void write(const Tensor& input_video, const Tensor& input_mask, const Tensor& output_video) override {
    const std::vector<at::Tensor> parts = {input_video.detach().to(at::kCPU).to(at::kFloat),
                                           input_mask.detach().to(at::kCPU).to(at::kFloat),
                                           output_video.detach().to(at::kCPU).to(at::kFloat)};
    std::int64_t frames = parts.front().size(2);
    for (const at::Tensor& part : parts) frames = std::min(frames, part.size(2));
    for (std::int64_t t = 0; t < frames; ++t) {
      std::vector<cv::Mat> row;
      for (const at::Tensor& part : parts) row.push_back(picture_of(part, t));
      cv::Mat joined;
      cv::hconcat(row, joined);
      movie_.add(joined);
    }
  }
  void close() override { movie_.close(); }

 private:
  MovieFile movie_;
};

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
  // Each frame is brought to the run's size as it is decoded: a plate larger
  // than the run is never held whole.
  MovieReader reader(path, limit);
  std::vector<cv::Mat> frames;
  while (std::optional<cv::Mat> frame = reader.next()) {
    cv::Mat sized;
    cv::resize(*frame, sized, {size.width, size.height}, 0, 0, interpolation);
    frames.push_back(std::move(sized));
  }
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

at::Tensor empty_on_huge_pages(std::vector<std::int64_t> sizes, bool bytes) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  std::size_t count = bytes ? 1 : sizeof(float);
  for (const std::int64_t size : sizes) count *= static_cast<std::size_t>(size);
  // At least one page, so an empty video has memory of its own too.
  const std::size_t pages = std::max<std::size_t>((count + HUGE_PAGE - 1) / HUGE_PAGE, 1);
  void* const data = std::aligned_alloc(HUGE_PAGE, pages * HUGE_PAGE);
  if (data == nullptr) throw std::bad_alloc();
  ::madvise(data, pages * HUGE_PAGE, MADV_HUGEPAGE);
  return at::from_blob(data, sizes, [](void* held) { std::free(held); }, bytes ? at::kByte : at::kFloat);
}

at::Tensor as_videos(const std::vector<cv::Mat>& frames) {
  const int height = frames.front().rows;
  const int width = frames.front().cols;
  const int channels = frames.front().channels();
  const auto count = static_cast<std::int64_t>(frames.size());
  const at::Tensor out = empty_on_huge_pages({1, channels, count, height, width});
  float* const data = out.data_ptr<float>();
  const std::int64_t plane = static_cast<std::int64_t>(height) * width;
  // As OpenCV's conversion scales: by the reciprocal, in single precision.
  const auto scale = static_cast<float>(1.0 / 255.0);
  cv::parallel_for_(cv::Range(0, static_cast<int>(count)), [&](const cv::Range& range) {
    for (int t = range.start; t < range.end; ++t) {
      const cv::Mat& frame = frames[static_cast<std::size_t>(t)];
      for (int c = 0; c < channels; ++c) {
        // RGB order: the first plane takes the picture's last channel.
        const int from = channels == 3 ? 2 - c : c;
        float* into = data + (c * count + t) * plane;
        for (int y = 0; y < height; ++y) {
          const std::uint8_t* row = frame.ptr<std::uint8_t>(y);
          for (int x = 0; x < width; ++x) *into++ = static_cast<float>(row[x * channels + from]) * scale;
        }
      }
    }
  });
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
  static VideoWriters module{&own_save_videos_grid, &own_save_inout_row, &own_open_videos_grid, &own_open_inout_row};
  return module;
}

VideoWriters& predict_module() {
  static VideoWriters module{&own_save_videos_grid, &own_save_inout_row, &own_open_videos_grid, &own_open_inout_row};
  return module;
}

void own_save_videos_grid(const Tensor& videos, const std::string& path, const Json& kwargs) {
  OwnVideoStream stream(path, fps_of(kwargs));
  stream.write(held_videos(videos));
  stream.close();
}

void own_save_inout_row(const Tensor& input_video, const Tensor& input_mask, const Tensor& output_video,
                        const std::string& video_path, const Json& kwargs) {
  OwnInoutRowStream stream(video_path, fps_of(kwargs));
  stream.write(input_video, input_mask, output_video);
  stream.close();
}

std::unique_ptr<VideoStream> own_open_videos_grid(const std::string& path, const Json& kwargs) {
  return std::make_unique<OwnVideoStream>(path, fps_of(kwargs));
}

std::unique_ptr<InoutRowStream> own_open_inout_row(const std::string& video_path, const Json& kwargs) {
  return std::make_unique<OwnInoutRowStream>(video_path, fps_of(kwargs));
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
  const int window = static_cast<int>(values::to_int(video_model.at("temporal_window_size")));
  MovieReader plate(folder / "input_video.mp4", limit);
  MovieReader quad(folder / "quadmask_0.mp4", limit);

  const std::string prompt = prompt_of(folder / "prompt.json");
  pipeline._get_t5_prompt_embeds(PromptArgs{.prompt = prompt});
  pipeline._get_t5_prompt_embeds(PromptArgs{.prompt = json::get_str(video_model, "negative_prompt", "")});
  log("VOID runtime: the classical fill does not use the prompt embeddings");

  // The region is grown by the configuration's dilate_width, as the input
  // loader grows the second pass's: a tracked mask half misses the object's
  // outermost ring of pixels, which would stay as a contour walking with it.
  const int dilate = static_cast<int>(std::max(0LL, json::get_int(data, "dilate_width", 0)));
  const cv::Mat ring = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * dilate + 1, 2 * dilate + 1});
  const Json kwargs = {{"fps", values::to_int(data.at("fps"))}};
  const OpenVideosGrid open_movie = utils_module().open_videos_grid;
  if (!open_movie) throw RuntimeError("videox_fun.utils has no save_videos_grid");
  const std::unique_ptr<VideoStream> movie = open_movie(next_free(save_path, prefix), kwargs);
  std::unique_ptr<InoutRowStream> row;
  if (utils_module().save_inout_row && utils_module().open_inout_row) {
    row = utils_module().open_inout_row(next_free(save_path, input_video_name + "_tuple-"), kwargs);
  }

  // The clip streams through: each frame is filled once its window has come,
  // written and let go; the preview row keeps a frame's input only until its
  // result is written.
  std::deque<std::pair<cv::Mat, cv::Mat>> awaiting;  // the row's input frames and removed regions
  std::optional<std::array<cv::Mat, 3>> last;         // the last frame written: result, input, removed
  std::int64_t written = 0;
  const auto write = [&](std::vector<cv::Mat> filled) {
    if (filled.empty()) return;
    movie->write(as_videos(filled));
    std::vector<cv::Mat> inputs, regions;
    for (std::size_t i = 0; i < filled.size() && !awaiting.empty(); ++i) {
      inputs.push_back(std::move(awaiting.front().first));
      regions.push_back(std::move(awaiting.front().second));
      awaiting.pop_front();
    }
    if (row) row->write(as_videos(inputs), as_videos(regions), as_videos(filled));
    last = {filled.back(), inputs.empty() ? cv::Mat() : inputs.back(), regions.empty() ? cv::Mat() : regions.back()};
    written += static_cast<std::int64_t>(filled.size());
  };
  StreamingFill fill(window);
  {
    const Pipeline::OnCard on_card(pipeline);
    // The fill's threads are OpenCV's; the tensor runtime only moves each
    // batch to the writer, and its own pool would spin beside them.
    const OneTensorThread one_thread;
    std::int64_t frames = 0;
    while (std::optional<cv::Mat> frame = plate.next()) {
      ++frames;
      std::optional<cv::Mat> mask = quad.next();
      if (!mask) {
        const std::int64_t masks = frames - 1;
        while (plate.next()) ++frames;
        throw ValueError((folder / "quadmask_0.mp4").string() + " has " + std::to_string(masks) +
                         " frame(s) for the plate's " + std::to_string(frames));
      }
      cv::resize(*frame, *frame, {size.width, size.height}, 0, 0, cv::INTER_AREA);
      cv::resize(*mask, *mask, {size.width, size.height}, 0, 0, cv::INTER_NEAREST);
      cv::Mat own = removed_region(*mask);
      cv::Mat removed;
      cv::dilate(own, removed, ring);
      if (row) awaiting.emplace_back(*frame, removed);
      write(fill.push(std::move(*frame), std::move(removed), std::move(own)));
    }
    write(fill.finish());
  }
  log(fmt::format("VOID runtime: the fill held at most {} frame(s) at once (window {})", fill.most_held(), window));
  // Padded to 4k+1 frames with the last one.
  while (written % 4 != 1) {
    movie->write(as_videos({(*last)[0]}));
    if (row) row->write(as_videos({(*last)[1]}), as_videos({(*last)[2]}), as_videos({(*last)[0]}));
    ++written;
  }
  movie->close();
  if (row) row->close();
}

}  // namespace twk::models::void_runtime
