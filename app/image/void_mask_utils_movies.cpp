// The clean-up run's input movies (piped to FFmpeg) and its preview frames.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/clip/ffmpeg_tools.hpp"
#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/frame_sequence.hpp"
#include "app/image/void_mask_utils_movies.hpp"
#include "app/names.hpp"
#include "app/void_mask_utils.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace twk::app::void_mask_utils {

namespace {

namespace stdfs = std::filesystem;

// An MP4 movie written by FFmpeg from BGR frames on its standard input into
// `staging`, the staging file of `target` (the movie its messages name).
class MovieWriter {
 public:
  // No process starts here. FFmpeg needs the frame size on its command line, and that is known
  // only at the first write(). A rate below 1 is raised to 1.
  MovieWriter(stdfs::path target, stdfs::path staging, long long fps, bool lossless)
      : target_(std::move(target)), staging_(std::move(staging)), fps_(std::max(1LL, fps)), lossless_(lossless) {}
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;
  // child_ is still set here only when the movie was abandoned, for example by an exception
  // between two writes, since finish() and fail() both reset it.
  ~MovieWriter() {
    if (!child_.has_value()) return;
    child_->stop(std::chrono::seconds(2));
  }

  // One frame, 8-bit BGR, of the first frame's size.
  void write(const cv::Mat& bgr) {
    // The first frame fixes the movie's size.
    if (!child_) start(bgr.cols, bgr.rows);
    // Raw video carries no frame headers, so FFmpeg cuts the byte stream by the size it was given.
    // One frame of another size would shift every frame after it, hence the check.
    if (bgr.cols != width_ || bgr.rows != height_) {
      throw ValueError("a frame of " + std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows) + " for " +
                       target_.string() + ", whose frames are " + std::to_string(width_) + "x" +
                       std::to_string(height_));
    }
    // A cropped frame is a view into a larger picture, with gaps between its rows. The clone packs
    // the rows, so the bytes can go out as one block of width x height x 3.
    const cv::Mat packed = bgr.isContinuous() ? bgr : bgr.clone();
    const std::string_view bytes(reinterpret_cast<const char*>(packed.data), packed.total() * packed.elemSize());
    if (!child_->write_stdin(bytes)) fail();
  }

  // Closing the input tells FFmpeg that the movie is complete. Its messages are read to the end
  // before the wait, because a process blocked on a full error pipe would never exit.
  void finish() {
    if (!child_) throw ValueError("no frames for " + target_.string());
    child_->close_stdin();
    const std::string errors = read_errors();
    const process::ExitStatus status = child_->wait();
    // Reset before the status check, so that the destructor does not stop a process that has
    // already been waited for.
    child_.reset();
    if (status != 0) {
      throw RuntimeError("FFmpeg could not write " + target_.string() + " (status " + std::to_string(status) +
                         "): " + errors);
    }
  }

 private:
  void start(int width, int height) {
    const std::optional<std::string> ffmpeg = ffmpeg_tools::ffmpeg_program();
    if (!ffmpeg) throw FileNotFoundError("FFmpeg not found: neither ffmpeg on the search path nor FFMPEG_BIN");
    width_ = width;
    height_ = height;
    // The options before -i describe the raw input, those after it the output. -y lets FFmpeg
    // write over a staging file that already exists.
    std::vector<std::string> argv = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "bgr24",
                                     "-s", std::to_string(width) + "x" + std::to_string(height),
                                     "-framerate", std::to_string(fps_), "-i", "pipe:0", "-an"};
    // libx264rgb at rate factor 0 keeps the RGB values exactly, with no conversion to YUV. The
    // other choice halves the colour resolution in both directions, and libx264 takes that format
    // only with an even width and height.
    const std::vector<std::string> codec =
        lossless_ ? std::vector<std::string>{"-c:v", "libx264rgb", "-crf", "0", "-preset", "veryfast", "-pix_fmt",
                                             "rgb24"}
                  : std::vector<std::string>{"-c:v", "libx264", "-crf", "14", "-preset", "veryfast", "-pix_fmt",
                                             "yuv420p"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    // The container is named outright, so the result does not depend on the extension of the
    // staging path.
    argv.insert(argv.end(), {"-f", "mp4", staging_.string()});
    process::ignore_sigpipe();  // an FFmpeg that gives up shows as a failed write
    child_ = process::spawn(argv, {.in = process::Stream::Pipe, .out = process::Stream::Null,
                                   .err = process::Stream::Pipe});
  }

  // Joins FFmpeg's error lines until the pipe closes. Past about 4000 characters the lines are
  // still read but dropped, so that FFmpeg can go on writing and come to its end. The limit is
  // tested before a line is added, so the last one may run over it.
  std::string read_errors() {
    std::string text;
    process::LineReader lines(child_->stderr_fd());
    while (const std::optional<std::string> line = lines.read_line()) {
      if (text.size() < 4000) text += (text.empty() ? "" : " | ") + *line;
    }
    return text.empty() ? "no message" : text;
  }

  // Called when a write fails, which mostly means that FFmpeg has ended early. The reason is in
  // its error output, so that is collected before the exception is thrown.
  [[noreturn]] void fail() {
    child_->close_stdin();
    const std::string errors = read_errors();
    const process::ExitStatus status = child_->wait();
    child_.reset();
    throw RuntimeError("FFmpeg stopped reading frames for " + target_.string() + " (status " +
                       std::to_string(status) + "): " + errors);
  }

  stdfs::path target_;
  stdfs::path staging_;
  long long fps_;
  bool lossless_;
  int width_ = 0;
  int height_ = 0;
  // Set from the first write() until finish() or fail() has waited for the process.
  std::optional<process::Child> child_;
};

// The last two numbers are a width and a height, not a second corner. Nothing is checked here:
// cropped() refuses a box that leaves the picture, and publish_preview() cuts it to the plate.
cv::Rect crop_rect(const PixelBox& box) {
  return {static_cast<int>(box[0]), static_cast<int>(box[1]), static_cast<int>(box[2]), static_cast<int>(box[3])};
}

// The part of `picture` inside the crop; ValueError when the crop leaves it.
cv::Mat cropped(const cv::Mat& picture, const std::optional<PixelBox>& box, const stdfs::path& source) {
  if (!box) return picture;
  const cv::Rect rect = crop_rect(*box);
  // A crop may touch the right and bottom edges but not pass them: in a picture 64 wide, x 40 with
  // width 32 ends at 72 and throws.
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 || rect.x + rect.width > picture.cols ||
      rect.y + rect.height > picture.rows) {
    throw ValueError("the crop (" + std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " +
                     std::to_string(rect.width) + ", " + std::to_string(rect.height) + ") leaves " +
                     source.string() + " of " + std::to_string(picture.cols) + "x" + std::to_string(picture.rows));
  }
  // This is a view that shares its pixels with `picture`, not a copy.
  return picture(rect);
}

// Without a size, or when the picture already has it, the same picture comes back with its pixels
// shared. Area interpolation averages all the source pixels under an output pixel when shrinking,
// which binary_to_movie() relies on.
cv::Mat scaled(const cv::Mat& picture, const std::optional<Size>& size) {
  if (!size || (size->first == picture.cols && size->second == picture.rows)) return picture;
  cv::Mat out;
  cv::resize(picture, out, cv::Size(static_cast<int>(size->first), static_cast<int>(size->second)), 0, 0,
             cv::INTER_AREA);
  return out;
}

// A binary picture (0 or 255) cropped and scaled; a pixel that the object
// covers at all stays in it.
cv::Mat binary_to_movie(const cv::Mat& binary, const QuadmaskOptions& options, const stdfs::path& source) {
  cv::Mat out = scaled(cropped(binary, options.crop_box, source), options.target_size);
  // Averaging leaves grey levels at the object's edge. Shrunk by two each way, one set pixel of
  // four gives about 64, which is above 0 and becomes 255 again.
  return out > 0;
}

// Every `block` x `block` tile of the grid that holds a set pixel is set whole.
cv::Mat snapped_to_grid(const cv::Mat& binary, long long block) {
  // Blocks of one pixel change nothing. The test also keeps the loop step positive, as a step of 0
  // would never reach the end.
  if (block <= 1) return binary;
  const int b = static_cast<int>(block);
  cv::Mat out = cv::Mat::zeros(binary.size(), CV_8U);
  for (int y = 0; y < binary.rows; y += b) {
    for (int x = 0; x < binary.cols; x += b) {
      // Tiles at the right and bottom edges are cut to the picture: at width 40 and block 16 the
      // last one is 8 wide. The grid starts at the picture's top-left corner.
      const cv::Rect tile(x, y, std::min(b, binary.cols - x), std::min(b, binary.rows - y));
      if (cv::countNonZero(binary(tile)) > 0) out(tile).setTo(255);
    }
  }
  return out;
}

// The frames of `files` by the disk number each name carries.
std::map<long long, stdfs::path> by_number(const std::vector<stdfs::path>& files) {
  std::map<long long, stdfs::path> out;
  for (const stdfs::path& file : files) {
    // Files without a number are left out, and of two files with the same number the first in the
    // list is kept.
    if (const auto disk = frame_naming::parse_disk_number(file.filename().string())) out.emplace(*disk, file);
  }
  return out;
}

// The frame of disk number `disk`, else the one at `position`.
const stdfs::path& frame_for(const std::vector<stdfs::path>& files, const std::map<long long, stdfs::path>& numbered,
                             long long disk, long long position, const stdfs::path& folder, std::string_view what) {
  // The number in the name wins, and the position counts only when no file carries that number.
  // The result refers into `numbered` or `files`, so both must outlive it.
  if (const auto it = numbered.find(disk); it != numbered.end()) return it->second;
  if (position >= 0 && position < static_cast<long long>(files.size())) {
    return files[static_cast<std::size_t>(position)];
  }
  throw ValueError("no " + std::string(what) + " frame " + std::to_string(disk) + " in " + folder.string());
}

// A result frame as 8-bit BGR: floats are 0..1, 16-bit values 0..65535.
cv::Mat result_as_bgr8(const cv::Mat& picture) {
  cv::Mat out;
  // 65535 / 257 is exactly 255, so 16-bit white stays white. convertTo rounds and saturates: a
  // float above 1.0 becomes 255 and a negative one 0.
  const double scale = picture.depth() == CV_32F || picture.depth() == CV_64F ? 255.0
                       : picture.depth() == CV_16U                            ? 1.0 / 257.0
                                                                              : 1.0;
  picture.convertTo(out, CV_8U, scale);
  if (out.channels() == 1) cv::cvtColor(out, out, cv::COLOR_GRAY2BGR);
  if (out.channels() == 4) cv::cvtColor(out, out, cv::COLOR_BGRA2BGR);
  return out;
}

void make_dirs(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("Could not create " + folder.string() + ": " + ec.message(), ec);
}

}  // namespace

void build_plate_mp4_from_video(const stdfs::path& video, const stdfs::path& target,
                                const PlateFromVideoOptions& options) {
  cv::VideoCapture capture(video.string());
  if (!capture.isOpened()) throw ValueError("cannot open the movie " + video.string());
  // A negative start counts as 0. Without a range the end is out of reach, and the loop stops when
  // the movie gives no more frames.
  const long long first = options.frame_range ? std::max(0LL, options.frame_range->first) : 0;
  const long long end = options.frame_range ? options.frame_range->second : std::numeric_limits<long long>::max();
  fs::write_via_staging(target, [&](const stdfs::path& staging) {
    MovieWriter movie(target, staging, options.fps, true);
    cv::Mat frame;
    long long written = 0;
    // Frames before `first` are decoded and dropped rather than skipped by seeking. The end is
    // tested before the read: range (2, 5) reads frames 0 to 4 and writes 2, 3 and 4.
    for (long long index = 0; index < end && capture.read(frame); ++index) {
      if (index < first) continue;
      movie.write(frame);
      ++written;
    }
    // Thrown ahead of finish(), which would also refuse an empty movie but could not name the
    // source or the range.
    if (written == 0) throw ValueError("the movie " + video.string() + " gives no frame in the run's range");
    movie.finish();
  });
}

void build_plate_mp4_from_frames(const stdfs::path& plate_src, const stdfs::path& target,
                                 const PlateFromFramesOptions& options) {
  const std::vector<stdfs::path> frames = options.frame_paths ? *options.frame_paths : _list_sorted_frames(plate_src);
  if (frames.empty()) throw ValueError("no plate frames in " + plate_src.string());
  fs::write_via_staging(target, [&](const stdfs::path& staging) {
    MovieWriter movie(target, staging, options.fps, options.rgb_lossless);
    std::optional<cv::Size> first_size;
    for (const stdfs::path& file : frames) {
      const std::optional<cv::Mat> picture = frame_io::read_cv_image(file.string(), cv::IMREAD_COLOR);
      if (!picture) throw ValueError("cannot read the plate frame " + file.string());
      if (!first_size) first_size = picture->size();
      // Sizes are compared before cropping and scaling. Those steps can bring plates of different
      // sizes to one movie size, and MovieWriter would then see no difference.
      if (picture->size() != *first_size) {
        throw ValueError("the plate frame " + file.string() + " is " + std::to_string(picture->cols) + "x" +
                         std::to_string(picture->rows) + ", the first is " + std::to_string(first_size->width) +
                         "x" + std::to_string(first_size->height));
      }
      movie.write(scaled(cropped(*picture, options.crop_box, file), options.target_size));
    }
    movie.finish();
  });
}

namespace detail {

// Object and affected region are both drawn at the mask's size, then cropped and scaled the same
// way, so that they stay aligned with the plate movie. Only then are the levels painted.
cv::Mat quadmask_frame(const cv::Mat& mask, const std::optional<std::vector<NormRect>>& rects,
                       const QuadmaskOptions& options) {
  const cv::Mat object = mask > 127;
  cv::Mat affected = cv::Mat::zeros(mask.size(), CV_8U);
  for (const NormRect& r : rects.value_or(std::vector<NormRect>{})) {
    // Left and top round down, right and bottom round up, so a partly covered pixel belongs to the
    // rectangle. At 128 wide, 0.25 to 0.55 gives 32 to 71 (70.4 rounded up). Clamping keeps
    // rectangles that reach past the mask inside it.
    const int x1 = std::clamp(static_cast<int>(std::floor(r[0] * mask.cols)), 0, mask.cols);
    const int y1 = std::clamp(static_cast<int>(std::floor(r[1] * mask.rows)), 0, mask.rows);
    const int x2 = std::clamp(static_cast<int>(std::ceil(r[2] * mask.cols)), 0, mask.cols);
    const int y2 = std::clamp(static_cast<int>(std::ceil(r[3] * mask.rows)), 0, mask.rows);
    if (x2 <= x1 || y2 <= y1) continue;  // a hidden rectangle
    affected(cv::Rect(x1, y1, x2 - x1, y2 - y1)).setTo(255);
  }
  // The test is for no list at all. An empty list means that this frame has no affected region,
  // and it gets no halo.
  if (!rects && options.dilate_px > 0) {
    const int r = static_cast<int>(options.dilate_px);
    cv::Mat grown;
    // A kernel of 2r + 1 pixels reaches r pixels to each side of its centre, so a halo of 4 uses a
    // 9 x 9 ellipse.
    cv::dilate(object, grown, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
    // The object itself is taken out, which leaves a ring. Overlap with the object then comes from
    // scaling and from snapping to the grid.
    affected = grown & ~object;
  }
  const stdfs::path source = "mask";
  const cv::Mat object_out = binary_to_movie(object, options, source);
  // Snapping follows scaling because the grid counts movie pixels. The object keeps its own
  // outline.
  const cv::Mat affected_out = snapped_to_grid(binary_to_movie(affected, options, source), options.grid_block);
  cv::Mat out(object_out.size(), CV_8U, cv::Scalar(QUAD_KEEP));
  // The order matters: the object is painted over the affected region, and the overlap last, or
  // QUAD_OBJECT would hide it.
  out.setTo(QUAD_AFFECTED, affected_out);
  out.setTo(QUAD_OBJECT, object_out);
  out.setTo(QUAD_OVERLAP, object_out & affected_out);
  return out;
}

}  // namespace detail

void build_quadmask_mp4_from_sam3_masks(const stdfs::path& masks_dir, const stdfs::path& target,
                                        const QuadmaskOptions& options) {
  // A given list of mask files is used as it stands, and `frame_range` and `start_frame` then have
  // no effect.
  const std::vector<stdfs::path> frames =
      options.mask_frames ? *options.mask_frames
                          : _list_sorted_mask_frames(masks_dir, options.frame_range, options.start_frame);
  if (frames.empty()) throw ValueError("no mask frames in " + masks_dir.string());
  fs::write_via_staging(target, [&](const stdfs::path& staging) {
    MovieWriter movie(target, staging, options.fps, true);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::optional<cv::Mat> mask = frame_io::read_mask_u8(frames[i]);
      if (!mask) throw ValueError("cannot read the mask " + frames[i].string());
      if (options.removal_mask) {
        cv::Mat edited = options.removal_mask(frames[i], *mask);
        // Crop box and rectangles are applied to the edited mask as they would be to the original,
        // so its size has to stay the same.
        if (edited.size() != mask->size()) {
          throw ValueError("the edited mask of " + frames[i].string() + " changed its size");
        }
        // This changes the depth only, without scaling: an edited float mask must already use
        // 0..255 to pass the threshold of 127, and it must have one channel.
        if (edited.type() != CV_8UC1) edited.convertTo(edited, CV_8U);
        mask = edited;
      }
      std::optional<std::vector<NormRect>> rects;  // none: the run has no rectangle, the halo stands in
      if (options.effect_rects_per_frame) {
        // A frame past the end of the list gets an empty one, thus no affected region and no halo.
        rects = i < options.effect_rects_per_frame->size() ? (*options.effect_rects_per_frame)[i]
                                                            : std::vector<NormRect>{};
      } else if (options.effect_rects_norm && !options.effect_rects_norm->empty()) {
        rects = options.effect_rects_norm;
      }
      cv::Mat bgr;
      // The writer sends three bytes per pixel, so the grey level is repeated in each channel.
      cv::cvtColor(detail::quadmask_frame(*mask, rects, options), bgr, cv::COLOR_GRAY2BGR);
      movie.write(bgr);
    }
    movie.finish();
  });
}

void publish_preview(const stdfs::path& plate_dir, const stdfs::path& result_dir, const stdfs::path& preview_dir,
                     const PreviewOptions& options) {
  // Result frames may be EXR files, so this comes before the first read.
  frame_sequence::enable_openexr();
  const std::vector<stdfs::path> plates = _list_sorted_frames(plate_dir);
  const std::vector<stdfs::path> results = result_frames(result_dir);
  const std::map<long long, stdfs::path> plates_by_number = by_number(plates);
  const std::map<long long, stdfs::path> results_by_number = by_number(results);
  // Both ends count: 1002 to 1004 makes 3. The default range, 0 to -1, makes 0.
  const long long total = std::max(0LL, options.last - options.first + 1);
  make_dirs(preview_dir);
  for (long long done = 0; done < total; ++done) {
    // Asked once before each frame. Previews already written stay in the folder.
    if (options.should_cancel && options.should_cancel()) return;
    const long long disk = options.first + done;
    // The fallback positions differ: plates count from `start_frame`, results from the run's first
    // frame. With start 1001 and first 1002, disk frame 1003 is plate 2 and result 1, counted from
    // 0.
    const stdfs::path& plate_file =
        frame_for(plates, plates_by_number, disk, disk - options.start_frame, plate_dir, "plate");
    const stdfs::path& result_file = frame_for(results, results_by_number, disk, done, result_dir, "result");
    std::optional<cv::Mat> plate = frame_io::read_cv_image(plate_file.string(), cv::IMREAD_COLOR);
    if (!plate) throw ValueError("cannot read the plate frame " + plate_file.string());
    const std::optional<cv::Mat> result = frame_io::read_cv_image(result_file.string(), cv::IMREAD_UNCHANGED);
    if (!result) throw ValueError("cannot read the result frame " + result_file.string());
    // Only the part of the crop inside the plate is filled. When nothing of it is inside, the
    // plate is written unchanged.
    const cv::Rect area = options.crop_box ? crop_rect(*options.crop_box) & cv::Rect(0, 0, plate->cols, plate->rows)
                                           : cv::Rect(0, 0, plate->cols, plate->rows);
    if (area.area() > 0) {
      cv::Mat patch;
      cv::resize(result_as_bgr8(*result), patch, area.size(), 0, 0, cv::INTER_LINEAR);
      // The patch has the size and type of the plate area, so copyTo writes through the view into
      // the plate instead of allocating a new picture.
      patch.copyTo((*plate)(area));
    }
    const stdfs::path target = preview_dir / names::seq_name(preview_dir, disk, "jpg");
    fs::write_via_staging(target, [&](const stdfs::path& staging) {
      if (!cv::imwrite(staging.string(), *plate, {cv::IMWRITE_JPEG_QUALITY, 92})) {
        throw OSError("Could not write " + target.string(), std::make_error_code(std::errc::io_error));
      }
    });
    // Reported once the frame's file is written, so a cancelled run has counted just the finished
    // ones.
    if (options.on_progress) options.on_progress(done + 1, total);
  }
}

}  // namespace twk::app::void_mask_utils
