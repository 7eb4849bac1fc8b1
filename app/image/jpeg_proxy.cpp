#include "app/image/jpeg_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <system_error>

#include "app/dir_scan.hpp"
#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/natural_sort.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace twk::app::jpeg_proxy {

namespace {

using import_recipe::ImportRecipe;

constexpr int JPEG_QUALITY = 92;

bool is_still(const stdfs::path& name) {
  const std::string ext = text::lower(name.extension().string());
  return std::find(dir_scan::FRAME_EXTS.begin(), dir_scan::FRAME_EXTS.end(), ext) !=
         dir_scan::FRAME_EXTS.end();
}

// The still names of a folder (regular files, links followed), in listing order.
std::vector<std::string> list_stills(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (is_still(it->path().filename()) && it->is_regular_file(status_ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) raise_os_error(ec.value(), folder);
  return names;
}

// The still names of a folder, in natural order.
std::vector<std::string> stills_in(const stdfs::path& folder) {
  return natural_sort::natsorted(list_stills(folder));
}

// Removes the stills of `folder` that `keep` does not name: frames of an earlier,
// longer sequence and temporaries a killed run left would pass for frames.
void remove_other_stills(const stdfs::path& folder, const std::set<std::string>& keep) {
  for (const std::string& name : list_stills(folder)) {
    if (keep.contains(name)) continue;
    const stdfs::path path = folder / name;
    std::error_code ec;
    stdfs::remove(path, ec);
    if (ec) raise_os_error(ec.value(), path);
  }
}

void make_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) raise_os_error(ec.value(), folder);
}

cv::Mat read_still(const stdfs::path& path, int flags) {
  cv::Mat image;
  try {
    image = cv::imread(path.string(), flags);
  } catch (const cv::Exception& e) {
    throw FrameReadError("cannot decode still " + text::repr(path.string()) + ": " + e.what());
  }
  if (image.empty()) throw FrameReadError("cannot decode still " + text::repr(path.string()));
  return image;
}

// Linear light 0..1 to the sRGB curve, in place.
void encode_srgb(cv::Mat& image) {
  const int channels = image.channels();
  cv::Mat plane = image.reshape(1);  // scalar arithmetic on one channel
  cv::Mat clipped = cv::max(cv::min(plane, 1.0), 0.0);
  cv::Mat curve;
  cv::pow(clipped, 1.0 / 2.4, curve);
  curve = curve * 1.055 - 0.055;
  cv::Mat toe = clipped * 12.92;
  curve.copyTo(toe, clipped > 0.0031308);
  image = toe.reshape(channels);
}

cv::Mat to_master_pixels(cv::Mat image, const ImportRecipe& recipe, const stdfs::path& path) {
  if (image.channels() == 1) {
    cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  } else if (image.channels() == 4) {
    cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
  } else if (image.channels() != 3) {
    throw FrameReadError(fmt::format("cannot decode still {}: {} channels",
                                     text::repr(path.string()), image.channels()));
  }
  if (recipe.max_size && std::max(image.cols, image.rows) > *recipe.max_size) {
    const double scale = static_cast<double>(*recipe.max_size) / std::max(image.cols, image.rows);
    const cv::Size size(std::max(1, static_cast<int>(image.cols * scale + 0.5)),
                        std::max(1, static_cast<int>(image.rows * scale + 0.5)));
    cv::resize(image, image, size, 0, 0, cv::INTER_AREA);
  }
  const bool is_float = image.depth() != CV_8U && image.depth() != CV_16U;
  const bool linear = recipe.color == "linear" || (recipe.color == "auto" && is_float);
  cv::Mat out;
  if (!linear && image.depth() == CV_8U) return image;
  if (!linear && image.depth() == CV_16U) {
    image.convertTo(out, CV_8U, 1.0 / 257.0);
    return out;
  }
  cv::Mat unit;
  const double range = image.depth() == CV_8U ? 255.0 : image.depth() == CV_16U ? 65535.0 : 1.0;
  image.convertTo(unit, CV_32F, 1.0 / range);
  if (linear) encode_srgb(unit);
  unit.convertTo(out, CV_8U, 255.0);
  return out;
}

void write_frame(const cv::Mat& image, const stdfs::path& target, const std::vector<int>& params) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(target.extension().string(), image, bytes, params)) {
    throw OSError("cannot encode frame " + text::repr(target.string()));
  }
  fs::write_atomic(target,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "1004" or "1004-1006": the frame numbers from `first` to `last`.
std::string number_run(long long first, long long last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The master numbers its frames without gaps, so when the names carry the
// plate's own numbers and some are missing, the frames after a gap would take
// other numbers in the clip than on the plate, and results laid back over the
// plate by number would land on the wrong frames: refused, naming what is missing.
void refuse_gaps(const std::vector<std::string>& names, const stdfs::path& source) {
  std::vector<long long> numbers;
  for (const std::string& name : names) {
    const std::optional<long long> number = frame_naming::parse_disk_number(name);
    if (!number) return;  // names without numbers say nothing of the plate's
    numbers.push_back(*number);
  }
  constexpr std::size_t SHOWN = 10;
  std::vector<std::string> missing;
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1] + 1) continue;
    if (++gaps <= SHOWN) missing.push_back(number_run(numbers[i - 1] + 1, numbers[i] - 1));
  }
  if (gaps == 0) return;
  std::string listed = text::join(missing, ", ");
  if (gaps > SHOWN) listed += fmt::format(" and {} more gap(s)", gaps - SHOWN);
  throw ValueError(fmt::format(
      "frames missing from the sequence in {}: {}; a clip numbers its frames without gaps, so the frames after a "
      "gap would take other numbers than the plate's: fill the gaps, or import each unbroken run on its own",
      text::repr(source.string()), listed));
}

// A sequence's frames are all one size: the models crop and track every frame
// in the first one's geometry.
void check_size(const cv::Mat& image, const cv::Mat& first, const std::string& name, const std::string& first_name) {
  if (image.size() == first.size()) return;
  throw ValueError(fmt::format("{} is {}x{}, but the sequence's first frame {} is {}x{}: a sequence's frames must all "
                               "be one size",
                               name, image.cols, image.rows, first_name, first.cols, first.rows));
}

std::size_t worker_count(std::size_t asked, std::size_t frames) {
  std::size_t workers = asked != 0 ? asked : threads::usable_cpus();
  return std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(frames, 1));
}

// Runs job(i) for every frame on a pool and reports progress in frame order on
// the calling thread. Frames not yet started are skipped once the cancel event
// is set or a frame has failed; the pool finishes those in flight before this
// returns or throws.
void run_frames(int total, std::size_t workers, const Progress& on_progress,
                const threads::Event* cancel_event, const std::function<void(int)>& job) {
  std::atomic<bool> stop = false;
  const auto stopped = [&] { return stop.load() || (cancel_event && cancel_event->is_set()); };
  std::vector<std::future<void>> done;
  threads::ThreadPool pool(worker_count(workers, static_cast<std::size_t>(total)), "import");
  for (int i = 0; i < total; ++i) {
    done.push_back(pool.submit([&stopped, &job, i] {
      if (!stopped()) job(i);
    }));
  }
  try {
    for (int i = 0; i < total; ++i) {
      done[static_cast<std::size_t>(i)].get();
      if (stopped()) break;
      if (on_progress) on_progress(i + 1, total);
    }
  } catch (...) {
    stop = true;
    throw;
  }
  stop = true;
}

}  // namespace

std::string master_frame_name(long long disk_number) {
  return fmt::format("frame_{:06d}.png", disk_number);
}

std::string proxy_frame_name(long long disk_number) {
  return fmt::format("frame_{:06d}.jpg", disk_number);
}

void ensure_png_master(const MasterOptions& options) {
  const std::vector<std::string> names = options.files && !options.files->empty()
                                             ? natural_sort::natsorted(*options.files)
                                             : stills_in(options.source);
  if (names.empty()) {
    throw ValueError("no still images to import in " + text::repr(options.source.string()));
  }
  refuse_gaps(names, options.source);
  // Decoded before anything is written: every other frame is held to its size.
  const cv::Mat first = read_still(options.source / names.front(), cv::IMREAD_UNCHANGED);
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    targets.push_back(master_frame_name(options.frame_number_start + static_cast<long long>(i)));
  }
  make_folder(options.frames_dir);
  std::error_code ec;
  stdfs::remove(options.frames_dir / frame_io::PNG8_CONTRACT_MARKER, ec);
  if (ec) raise_os_error(ec.value(), options.frames_dir / frame_io::PNG8_CONTRACT_MARKER);
  remove_other_stills(options.frames_dir, {targets.begin(), targets.end()});
  if (options.proxy_dir) make_folder(*options.proxy_dir);
  const ImportRecipe recipe = options.recipe.value_or(ImportRecipe());
  // Naming no compression level keeps OpenCV's tuning for speed: zlib level 1
  // with every row Sub-filtered. With Z_RLE that takes well under half the time
  // of the adaptive row filters a named level brings, and is smaller on grainy
  // plates.
  const std::vector<int> png_params = {cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE};
  const std::vector<int> jpeg_params = {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY};
  run_frames(static_cast<int>(names.size()), options.workers, options.on_progress,
             options.cancel_event, [&](int i) {
               const auto at = static_cast<std::size_t>(i);
               const stdfs::path still = options.source / names[at];
               const cv::Mat image = i == 0 ? first : read_still(still, cv::IMREAD_UNCHANGED);
               check_size(image, first, names[at], names.front());
               const cv::Mat pixels = to_master_pixels(image, recipe, still);
               write_frame(pixels, options.frames_dir / targets[at], png_params);
               // The master's pixels are 8-bit BGR, as the proxy builder reads them back.
               if (options.proxy_dir) {
                 write_frame(pixels, *options.proxy_dir / proxy_frame_name(options.frame_number_start + i),
                             jpeg_params);
               }
             });
  if (options.cancel_event && options.cancel_event->is_set()) return;
  frame_io::write_png8_contract_marker(options.frames_dir, static_cast<int>(targets.size()));
}

void ensure_jpeg_proxy(const ProxyOptions& options) {
  const std::vector<std::string> names = stills_in(options.source);
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    targets.push_back(proxy_frame_name(options.frame_number_start + static_cast<long long>(i)));
  }
  make_folder(options.proxy_dir);
  remove_other_stills(options.proxy_dir, {targets.begin(), targets.end()});
  const std::vector<int> jpeg_params = {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY};
  run_frames(static_cast<int>(names.size()), options.workers, options.on_progress,
             options.cancel_event, [&](int i) {
               const auto at = static_cast<std::size_t>(i);
               const stdfs::path master = options.source / names[at];
               const stdfs::path target = options.proxy_dir / targets[at];
               const std::optional<std::int64_t> made = fs::mtime_ns(target);
               if (made && *made >= fs::mtime_ns(master).value_or(0)) return;
               write_frame(read_still(master, cv::IMREAD_COLOR), target, jpeg_params);
             });
}

bool ensure_jpeg_proxy(const ClipProxyOptions& options) {
  const stdfs::path proxy_dir = clip_layout::ClipLayout(options.clip_root).proxy_dir();
  ensure_jpeg_proxy(ProxyOptions{.source = options.source,
                                 .proxy_dir = proxy_dir,
                                 .frame_number_start = options.frame_number_start,
                                 .on_progress = options.on_progress});
  return !list_stills(proxy_dir).empty();
}

bool proxy_ready(const stdfs::path& clip_root) {
  const clip_layout::ClipLayout layout(clip_root);
  const stdfs::path master_dir = layout.frames_dir();
  const stdfs::path proxy_dir = layout.proxy_dir();
  std::error_code ec;
  if (!stdfs::is_directory(master_dir, ec) || !stdfs::is_directory(proxy_dir, ec)) return false;
  const std::vector<std::string> masters = stills_in(master_dir);
  const std::vector<std::string> proxies = stills_in(proxy_dir);
  if (masters.empty() || masters.size() != proxies.size()) return false;
  for (std::size_t i = 0; i < masters.size(); ++i) {
    if (stdfs::path(masters[i]).stem() != stdfs::path(proxies[i]).stem()) return false;
    const std::optional<std::int64_t> made = fs::mtime_ns(proxy_dir / proxies[i]);
    if (!made || *made < fs::mtime_ns(master_dir / masters[i]).value_or(0)) return false;
  }
  return true;
}

bool video_master_interrupted(const stdfs::path& frames_dir) {
  std::error_code ec;
  return stdfs::is_regular_file(frames_dir / EXTRACT_START_MARKER, ec) &&
         !frame_io::has_done_marker(frames_dir);
}

}  // namespace twk::app::jpeg_proxy
