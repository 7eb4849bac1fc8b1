// Makes a small 16-bit sample plate and imports it into a new project, printing
// where the project went, the clip's frame range and how long the import took.
//
//   twk_demo [work folder]   (default: a new folder under the system's temporary folder)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/project/project.hpp"
#include "core/threads.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace project = twk::project;

constexpr int FRAMES = 48;
constexpr int FIRST_FRAME = 1001;
const cv::Size SIZE(1280, 720);

stdfs::path work_folder(int argc, char** argv) {
  if (argc > 1) {
    stdfs::create_directories(argv[1]);
    return stdfs::absolute(argv[1]);
  }
  std::string pattern = (stdfs::temp_directory_path() / "tarnwick-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

// A fixed texture: a colour gradient with a fine weave and grain, 16 bits deep.
cv::Mat background() {
  cv::Mat image(SIZE, CV_32FC3);
  for (int y = 0; y < SIZE.height; ++y) {
    for (int x = 0; x < SIZE.width; ++x) {
      const float weave = 0.08f * std::sin(x * 0.21f) * std::cos(y * 0.17f);
      image.at<cv::Vec3f>(y, x) = cv::Vec3f(0.25f + 0.5f * y / SIZE.height + weave, 0.3f + weave,
                                            0.2f + 0.6f * x / SIZE.width - weave);
    }
  }
  cv::Mat grain(SIZE, CV_32FC3);
  cv::setRNGSeed(7);
  cv::randn(grain, 0.0, 0.02);
  image += grain;
  cv::Mat out;
  image.convertTo(out, CV_16UC3, 65535.0);
  return out;
}

void write_frame(const cv::Mat& base, int i, const stdfs::path& folder) {
  cv::Mat frame = base.clone();
  const double t = static_cast<double>(i) / (FRAMES - 1);
  const cv::Point centre(static_cast<int>(160 + t * 960),
                         static_cast<int>(360 + 180 * std::sin(t * 2 * CV_PI)));
  cv::circle(frame, centre, 90, cv::Scalar(60000, 52000, 8000), cv::FILLED, cv::LINE_AA);
  cv::rectangle(frame, centre - cv::Point(30, 30), centre + cv::Point(30, 30),
                cv::Scalar(4000, 9000, 50000), cv::FILLED);
  const stdfs::path name = folder / fmt::format("plate.{}.png", FIRST_FRAME + i);
  if (!cv::imwrite(name.string(), frame, {cv::IMWRITE_PNG_COMPRESSION, 1})) {
    throw std::runtime_error("cannot write " + name.string());
  }
}

stdfs::path make_plate(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  const cv::Mat base = background();
  std::vector<std::future<void>> written;
  twk::threads::ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()), "plate");
  for (int i = 0; i < FRAMES; ++i) {
    written.push_back(pool.submit([&base, i, &folder] { write_frame(base, i, folder); }));
  }
  for (std::future<void>& frame : written) frame.get();
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const stdfs::path work = work_folder(argc, argv);
    fmt::print("Making a sample plate: {} frames of {}x{} 16-bit PNG in {}\n", FRAMES, SIZE.width,
               SIZE.height, (work / "plate").string());
    std::fflush(stdout);
    const stdfs::path plate = make_plate(work / "plate");

    int last_shown = 0;
    const auto started = std::chrono::steady_clock::now();
    const stdfs::path folder = project::create_project_from_sequence(
        plate, {.display_name = "Demo",
                .dest_root = work / "Projects",
                .on_progress = [&](int current, int total) {
                  // One count over two equal phases: the master's recode, then the proxies.
                  const int frames = std::max(total / 2, 1);
                  const bool proxies = current > frames;
                  const int done = proxies ? current - frames : current;
                  // About every tenth of each phase, and always its end.
                  if (done == frames || (current - last_shown) * 10 >= frames) {
                    last_shown = current;
                    fmt::print("  {} {}/{}\n", proxies ? "proxies" : "recoding", done, frames);
                    std::fflush(stdout);
                  }
                }});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // No range without a recorded clip.
    const auto range = project::project_frame_range(folder);
    if (!range) {
      fmt::print(stderr, "twk_demo: the import recorded no clip in {}\n", folder.string());
      return 1;
    }
    fmt::print("Project folder: {}\n", folder.string());
    fmt::print("Clip: {}, frames {}-{}\n", project::clip_name(folder), range->first, range->second);
    fmt::print("Import took {:.2f} s ({:.1f} frames per second)\n", seconds,
               FRAMES / std::max(seconds, 1e-9));
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "twk_demo: {}\n", e.what());
    return 1;
  }
}
