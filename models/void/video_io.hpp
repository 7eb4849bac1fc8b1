#pragma once
// The runtime's movie and picture plumbing that both passes share: reading a
// staged movie at the run's size, the staged prompt, and the frames as the
// (1, C, T, H, W) float videos the pipeline works on.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace at {
class Tensor;
}

namespace twk::models::void_runtime {

struct FrameSize {
  int height;
  int width;
};

// "384x672" (height x width). ValueError naming the text otherwise.
FrameSize sample_size_of(const Json& value);

// A movie's frames one at a time (the first `limit` when given) at its own
// size, 8-bit BGR, turned from YUV with the colour matrix and range the movie
// is tagged with, as FFmpeg decodes them: a long shot is never held whole.
// FileNotFoundError naming a missing movie, RuntimeError naming one that
// FFmpeg cannot read or that has no frame.
class MovieReader {
 public:
  MovieReader(const std::filesystem::path& path, std::optional<std::int64_t> limit = std::nullopt);
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  // The next frame; none at the movie's end (or its limit), after FFmpeg
  // has ended well.
  std::optional<cv::Mat> next();

 private:
  // Waits for FFmpeg and raises what it said when it failed.
  void finish();

  std::filesystem::path path_;
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  std::int64_t read_ = 0;
};

// Every frame of the movie (the first `limit` when given), as MovieReader
// reads them.
std::vector<cv::Mat> decode_movie(const std::filesystem::path& path, std::optional<std::int64_t> limit = std::nullopt);

// Up to `limit` frames of the movie at `size` with `interpolation`, 8-bit BGR.
// FileNotFoundError or RuntimeError naming the movie.
std::vector<cv::Mat> read_movie(const std::filesystem::path& path, std::int64_t limit, FrameSize size,
                                int interpolation);

// The "bg" prompt of a staged prompt.json; ValueError naming the file.
std::string prompt_of(const std::filesystem::path& file);

// An uninitialised tensor of `sizes` (floats, or 8-bit levels when `bytes`)
// on huge pages where the kernel grants them (the advice is a hint; without
// it the pages are ordinary): a video is so large that bringing its memory
// in page by page costs more than filling it.
at::Tensor empty_on_huge_pages(std::vector<std::int64_t> sizes, bool bytes = false);

// (1, channels, T, H, W) floats in [0, 1] of 8-bit BGR (or grey) frames, as
// RGB, the frames converted side by side.
at::Tensor as_videos(const std::vector<cv::Mat>& frames);

// Frame t of (1, C, T, H, W) floats as an 8-bit BGR picture.
cv::Mat picture_of(const at::Tensor& videos, std::int64_t t);

}  // namespace twk::models::void_runtime
