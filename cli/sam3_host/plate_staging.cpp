/*
 * Turns a list of plate files into a folder of equally sized, numbered BMP pictures. Staging makes
 * the folder, locks it, and lets a pool of threads take frame positions from a shared counter;
 * each frame is decoded through the shared plate store, cut, padded, scaled and written. The lock
 * is taken before the first frame is written, so a sweep by another host finds the folder owned
 * while it is being filled. A failure is carried from the threads to the caller, who otherwise
 * receives the folder and its lock together.
 */
#include "cli/sam3_host/plate_staging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cpu_budget.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::sam3_host {
namespace detail {
// spec: _PLATE_STORE and _PLATE_STORE_LOCK; the lock guards only the reference.
std::shared_ptr<FrameStore> PLATE_STORE;
std::mutex PLATE_STORE_LOCK;
}  // namespace detail

namespace {

namespace stdfs = std::filesystem;
using app::crop_window::CropWindow;
using app::frame_margin::Margin;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The code is read in the first statement because building the message could itself change errno.
OSError os_error(const std::string& what, const stdfs::path& path) {
  const std::error_code code = last_error();
  return OSError(what + " " + text::repr(path.string()) + ": " + code.message(), code);
}

stdfs::path make_staging_folder() {
  std::string pattern = (stdfs::temp_directory_path() / (std::string(STAGED_CROP_PREFIX) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place as it creates the folder, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("cannot create the staging folder", pattern);
  return pattern;
}

// The window's cut; what lies outside the plate is black.
cv::Mat cut_window(const cv::Mat& plate, const CropWindow& window) {
  // A window {10, 20, 109, 219} on a 160 x 120 plate gives a 100 x 200 piece; only its top 100
  // rows lie on the plate, and the rest stays zero.
  cv::Mat piece = cv::Mat::zeros(static_cast<int>(window.height()), static_cast<int>(window.width()), plate.type());
  const cv::Rect wanted(static_cast<int>(window.x0), static_cast<int>(window.y0), piece.cols, piece.rows);
  const cv::Rect inside = wanted & cv::Rect(0, 0, plate.cols, plate.rows);
  // Subtracting the window's corner turns plate coordinates into piece coordinates: with x0 = -5
  // the copy starts at column 5. A window wholly off the plate copies nothing.
  if (inside.area() > 0) plate(inside).copyTo(piece(inside - wanted.tl()));
  return piece;
}

// `index` is the frame's position in the list; it is the key into both maps and the file's name,
// so 7 becomes 000007.bmp. A margin is looked up only for a frame that has a window. Cutting and
// scaling write to new matrices, which leaves the decoded plate unchanged for other users.
void write_frame(const stdfs::path& folder, int index, const std::string& frame,
                 const std::map<int, CropWindow>& windows, std::pair<int, int> model_input,
                 const std::optional<std::map<int, Margin>>& margins) {
  cv::Mat picture = _decoded_plate(frame);
  if (const auto window = windows.find(index); window != windows.end()) {
    picture = cut_window(picture, window->second);
    if (margins) {
      const auto margin = margins->find(index);
      if (margin != margins->end() && margin->second) picture = app::frame_margin::pad(picture, margin->second);
    }
  }
  cv::Mat sized;
  cv::resize(picture, sized, cv::Size(model_input.first, model_input.second), 0, 0, cv::INTER_CUBIC);
  cv::Mat bgr;
  // Plates are held as RGB, but imwrite expects BGR; without this red and blue would be swapped in
  // the file.
  cv::cvtColor(sized, bgr, cv::COLOR_RGB2BGR);
  const stdfs::path path = folder / (fmt::format("{:06d}", index) + std::string(STAGED_CROP_EXT));
  if (!cv::imwrite(path.string(), bgr)) throw OSError("cannot write the staged frame " + text::repr(path.string()));
}

}  // namespace

std::shared_ptr<FrameStore> _plate_store() {
  std::lock_guard lock(detail::PLATE_STORE_LOCK);
  if (!detail::PLATE_STORE) detail::PLATE_STORE = std::make_shared<FrameStore>();
  return detail::PLATE_STORE;
}

Json _release_plate_store() {
  std::shared_ptr<FrameStore> store;
  {
    std::lock_guard lock(detail::PLATE_STORE_LOCK);
    // Only the exchange needs the lock; the statistics are read, and the store possibly destroyed,
    // after it is released.
    store = std::exchange(detail::PLATE_STORE, nullptr);
  }
  return store ? store->stats() : Json(nullptr);
}

cv::Mat _decoded_plate(const std::string& path) {
  return _plate_store()->get(path, [&path] {
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) throw ValueError("cannot read or decode the plate frame " + text::repr(path));
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
  });
}

std::pair<stdfs::path, OwnerLock> _stage_cropped_frames(const std::vector<std::string>& frames,
                                                        const std::map<int, CropWindow>& windows,
                                                        std::pair<int, int> model_input,
                                                        const std::optional<std::map<int, Margin>>& margins) {
  const stdfs::path folder = make_staging_folder();
  OwnerLock lock = owner_lock::take(folder, STAGED_CROP_LOCK);
  const std::string_view kind = app::cpu_budget::SAM3_STAGE;
  // At least one worker, whatever the budget says; with no frames the loop below starts none.
  const int workers = std::max(1, app::cpu_budget::workers(kind, static_cast<long long>(frames.size())));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // One slot per frame, sized before the threads start, so each thread writes its own element and
  // needs no lock.
  std::vector<std::exception_ptr> failures(frames.size());
  {
    // The inner block ends the pool's life: the jthreads join there, before `failures` is read.
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers && !frames.empty(); ++w) {
      pool.emplace_back([&] {
        app::cpu_budget::pool_initializer(kind)();
        // Frames are taken in order, so every frame before a failed one has been begun.
        for (std::size_t i = next++; i < frames.size() && !failed; i = next++) {
          try {
            write_frame(folder, static_cast<int>(i), frames[i], windows, model_input, margins);
          } catch (...) {
            // An exception that left the thread's function would end the process, so it is stored
            // here for the caller's thread to rethrow.
            failures[i] = std::current_exception();
            failed = true;
          }
        }
      });
    }
  }
  // Searches by position, not by time: of the recorded failures, the one with the lowest frame
  // number is reported.
  const auto first = std::find_if(failures.begin(), failures.end(), [](const auto& f) { return f != nullptr; });
  if (first != failures.end()) {
    lock.close();
    std::error_code ignored;
    // The error-code form keeps a failed removal from replacing the frame's own exception.
    stdfs::remove_all(folder, ignored);
    std::rethrow_exception(*first);
  }
  return {folder, std::move(lock)};
}

int _sweep_stale_crop_staging() {
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) return 0;
  return owner_lock::sweep(temp, STAGED_CROP_PREFIX, STAGED_CROP_LOCK);
}

}  // namespace twk::sam3_host
