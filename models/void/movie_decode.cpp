// Movies decoded by the FFmpeg program rather than OpenCV's capture: the
// capture turns every YUV movie into BGR with the BT.601 matrix whatever the
// movie is tagged with, so the stitched BT.709 first pass came back a few
// levels off over the whole frame.

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "models/void/video_io.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

// FFmpeg's error lines kept for the message of a failed decode.
constexpr std::size_t DECODE_ERROR_LIMIT = 400;
// Pictures read ahead of the caller (about what a batch of fills takes to
// make, so the decoder keeps going meanwhile), and the pipe's size asked for.
constexpr std::size_t READ_AHEAD = 8;
constexpr int PIPE_BYTES = 1 << 20;

// "ffmpeg" as the search path finds it, else FFMPEG_BIN.
std::optional<std::string> decoder_program() {
  for (const std::string& folder : text::split(env::text("PATH", "/bin:/usr/bin"), ":")) {
    const stdfs::path candidate = (folder.empty() ? stdfs::path(".") : stdfs::path(folder)) / "ffmpeg";
    std::error_code ec;
    if (stdfs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return env::get("FFMPEG_BIN");
}

// Up to `size` bytes from the pipe; fewer only at its end.
std::size_t read_up_to(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("cannot read from FFmpeg", std::error_code(errno, std::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The next header line of FFmpeg's PPM stream; none at the stream's end.
std::optional<std::string> header_line(int fd) {
  std::string line;
  char c = 0;
  while (read_up_to(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  if (line.empty()) return std::nullopt;
  throw RuntimeError("FFmpeg's picture stream ends inside a header");
}

// The next picture of the stream ("P6", "<width> <height>", "255" or
// "65535", then 8-bit or 16-bit big-endian RGB) as 8-bit BGR; none at the
// stream's end.
std::optional<cv::Mat> next_picture(int fd) {
  const std::optional<std::string> magic = header_line(fd);
  if (!magic) return std::nullopt;
  const std::optional<std::string> dimensions = header_line(fd);
  const std::optional<std::string> most = header_line(fd);
  int width = 0;
  int height = 0;
  if (*magic != "P6" || !dimensions || std::sscanf(dimensions->c_str(), "%d %d", &width, &height) != 2 ||
      width <= 0 || height <= 0 || (most != "255" && most != "65535")) {
    throw RuntimeError("FFmpeg's picture stream has an unexpected header");
  }
  const bool wide = most == "65535";
  cv::Mat rgb(height, width, wide ? CV_16UC3 : CV_8UC3);
  const std::size_t bytes = rgb.total() * rgb.elemSize();
  if (read_up_to(fd, reinterpret_cast<char*>(rgb.data), bytes) != bytes) {
    throw RuntimeError("FFmpeg's picture stream ends inside a picture");
  }
  cv::Mat bgr(height, width, CV_8UC3);
  if (!wide) {
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
  }
  // Rounded once to 8 bits here (FFmpeg's own 8-bit output of a deeper
  // movie is up to 2 levels off): the nearest of level / 257, which is
  // (level + 128) / 257 in whole numbers, the big-endian RGB read as BGR.
  const auto* from = rgb.ptr<std::uint8_t>();
  auto* into = bgr.ptr<std::uint8_t>();
  for (std::size_t p = 0; p < rgb.total(); ++p, from += 6, into += 3) {
    for (int c = 0; c < 3; ++c) {
      const unsigned level = static_cast<unsigned>(from[2 * c]) << 8 | from[2 * c + 1];
      into[2 - c] = static_cast<std::uint8_t>((level + 128) / 257);
    }
  }
  return bgr;
}

// What the pipe holds to its end, or to a failed read.
std::string drained(int fd) noexcept {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

// The pictures FFmpeg has decoded and this process has read ahead of the
// caller: an end (none) or the failure that ended the stream comes last.
struct ReadAhead {
  std::optional<cv::Mat> picture;
  std::exception_ptr failure;
};

struct MovieReader::Decoder {
  process::Child child;
  std::string errors;
  std::thread drain;
  threads::BlockingQueue<ReadAhead> ahead{READ_AHEAD};
  std::atomic<bool> read_all = false;
  std::thread reader;

  // Reads the pictures off the pipe beside the caller, who then finds each
  // one ready: reading the pipe is a copy through the kernel, as costly as a
  // picture's conversion.
  void read_ahead() {
    for (;;) {
      ReadAhead next;
      try {
        next.picture = next_picture(child.stdout_fd());
      } catch (...) {
        next.failure = std::current_exception();
      }
      const bool last = !next.picture;
      ahead.put(std::move(next));
      if (last) break;
    }
    read_all = true;
  }

  ~Decoder() {
    // A reader dropped before the end stops FFmpeg, and the pictures read
    // ahead are let go until the reading thread has come to the end.
    if (!child.poll()) child.stop();
    if (reader.joinable()) {
      while (!read_all) {
        ahead.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      reader.join();
    }
    if (drain.joinable()) drain.join();
  }
};

MovieReader::MovieReader(const stdfs::path& path, std::optional<std::int64_t> limit) : path_(path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) throw FileNotFoundError("no such movie: " + path.string());
  const std::optional<std::string> ffmpeg = decoder_program();
  if (!ffmpeg || ffmpeg->empty()) {
    throw RuntimeError("cannot read the movie " + path.string() +
                       ": FFmpeg not found (neither ffmpeg on the search path nor FFMPEG_BIN)");
  }
  // FFmpeg turns YUV into RGB with the matrix and range the movie is tagged
  // with (BT.601, limited range, when it names none).
  std::vector<std::string> command = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                                      "-i",    path.string(),  "-map",      "0:v:0"};
  if (limit) command.insert(command.end(), {"-frames:v", std::to_string(*limit)});
  // FFmpeg picks 8-bit RGB for an 8-bit movie (taken as it is: its widening
  // to 16 bits is a shift, not a scale) and 16-bit RGB for a deeper one.
  command.insert(command.end(), {"-f", "image2pipe", "-c:v", "ppm", "pipe:1"});
  decoder_ = std::make_unique<Decoder>();
  decoder_->child = process::spawn(
      command, {.in = process::Stream::Null, .out = process::Stream::Pipe, .err = process::Stream::Pipe});
  decoder_->drain = std::thread([decoder = decoder_.get()] { decoder->errors = drained(decoder->child.stderr_fd()); });
  // A pipe that holds a picture or more spares FFmpeg and the reading thread
  // waiting on each other (the system may refuse the size: then it stays).
  ::fcntl(decoder_->child.stdout_fd(), F_SETPIPE_SZ, PIPE_BYTES);
  decoder_->reader = std::thread([decoder = decoder_.get()] { decoder->read_ahead(); });
}

MovieReader::~MovieReader() = default;

std::optional<cv::Mat> MovieReader::next() {
  if (!decoder_) return std::nullopt;
  ReadAhead next = decoder_->ahead.get();
  if (next.failure) {
    decoder_.reset();
    std::rethrow_exception(next.failure);
  }
  if (next.picture) {
    ++read_;
    return std::move(next.picture);
  }
  finish();
  return std::nullopt;
}

void MovieReader::finish() {
  decoder_->reader.join();
  const process::ExitStatus status = decoder_->child.wait();
  decoder_->drain.join();
  const std::string errors = decoder_->errors;
  decoder_.reset();
  if (status != 0) {
    const std::string said = text::trim(errors).substr(0, DECODE_ERROR_LIMIT);
    throw RuntimeError("cannot read the movie " + path_.string() + ": " +
                       (said.empty() ? "FFmpeg ended with status " + std::to_string(status) : said));
  }
  if (read_ == 0) throw RuntimeError("the movie " + path_.string() + " has no frame to read");
}

std::vector<cv::Mat> decode_movie(const stdfs::path& path, std::optional<std::int64_t> limit) {
  MovieReader reader(path, limit);
  std::vector<cv::Mat> frames;
  while (std::optional<cv::Mat> frame = reader.next()) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace twk::models::void_runtime
