// A job's snapshot of a layer's earlier output, taken and rolled back, over
// 300 full-HD 16-bit PNG alpha frames, against std::filesystem::copy of the
// same folder out and back, in one run. The job between them rewrites every
// tenth frame and adds one, so the rollback has something to undo; the check
// after each side is that every file is back byte for byte.
//
// Counters: the seconds of each side, their ratio (copy over snapshot), the
// snapshot's two halves, the folder's MiB, and a frame-scoped snapshot of 21
// frames of the 300 taken and rolled back.

#include <chrono>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/clip/matte_transaction.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace mt = twk::app::matte_transaction;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 300;
constexpr int FIRST = 1001;
constexpr int DISTINCT = 6;  // distinct alpha pictures, each written to many frames
constexpr std::string_view LAYER = "alpha/mematte/layer_1";

std::string frame_name(int disk) { return "layer_1_" + std::to_string(disk) + ".png"; }

// A soft-edged disc of alpha, 16-bit, with grain in its edge band.
std::vector<uchar> alpha_png(int seed) {
  cv::Mat alpha(1080, 1920, CV_16UC1, cv::Scalar(0));
  cv::circle(alpha, {700 + 60 * seed, 540}, 380, cv::Scalar(65535), cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(alpha, alpha, {0, 0}, 9.0);
  cv::Mat grain(alpha.size(), CV_16UC1);
  cv::randn(grain, 0, 400);
  cv::Mat band = (alpha > 500) & (alpha < 65000);
  cv::add(alpha, grain, alpha, band);
  std::vector<uchar> bytes;
  cv::imencode(".png", alpha, bytes);
  return bytes;
}

struct Clip {
  Clip() {
    stdfs::create_directories(layer());
    std::vector<std::vector<uchar>> pictures;
    for (int i = 0; i < DISTINCT; ++i) pictures.push_back(alpha_png(i));
    for (int i = 0; i < FRAMES; ++i) {
      const auto& bytes = pictures[i % DISTINCT];
      std::ofstream(layer() / frame_name(FIRST + i), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      mib += static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    }
    earlier = contents();
  }

  stdfs::path layer() const { return dir.path() / LAYER; }

  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::directory_iterator(layer())) {
      files[entry.path().filename().string()] = twk::fs::read_file(entry.path());
    }
    return files;
  }

  // The job between the snapshot and its rollback.
  void rewrite() const {
    for (int i = 0; i < FRAMES; i += 10) std::ofstream(layer() / frame_name(FIRST + i), std::ios::trunc) << "new";
    std::ofstream(layer() / frame_name(FIRST + FRAMES)) << "added";
  }

  twk::fs::TempDir dir{"twk-snapshot-bench-"};
  double mib = 0.0;
  std::map<std::string, std::string> earlier;
};

void BM_SnapshotAndRollback(benchmark::State& state) {
  const Clip clip;
  for (auto _ : state) {
    auto start = Clock::now();
    mt::MatteRegenerateTransaction tx(clip.dir.path(), {std::string(LAYER)}, "bench");
    tx.begin();
    const double begin_s = twk::clock::seconds_since(start);
    clip.rewrite();
    start = Clock::now();
    tx.rollback();
    const double rollback_s = twk::clock::seconds_since(start);
    if (clip.contents() != clip.earlier) state.SkipWithError("the rollback did not restore the frames");

    const stdfs::path out = clip.dir.path() / "copy_out";
    start = Clock::now();
    stdfs::copy(clip.layer(), out, stdfs::copy_options::recursive);
    const double out_s = twk::clock::seconds_since(start);
    clip.rewrite();
    start = Clock::now();
    stdfs::remove(clip.layer() / frame_name(FIRST + FRAMES));
    stdfs::copy(out, clip.layer(), stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    const double back_s = twk::clock::seconds_since(start);
    stdfs::remove_all(out);
    if (clip.contents() != clip.earlier) state.SkipWithError("the copy back did not restore the frames");

    start = Clock::now();
    mt::MatteRegenerateTransaction scoped(clip.dir.path(), {std::string(LAYER)}, "bench",
                                          {.frames = mt::FrameRange{FIRST + 100, FIRST + 120}});
    scoped.begin();
    scoped.rollback();
    const double scoped_s = twk::clock::seconds_since(start);

    const double snapshot_s = begin_s + rollback_s;
    const double copy_s = out_s + back_s;
    state.counters["snapshot_s"] = snapshot_s;
    state.counters["begin_s"] = begin_s;
    state.counters["rollback_s"] = rollback_s;
    state.counters["copy_s"] = copy_s;
    state.counters["ratio"] = copy_s / snapshot_s;
    state.counters["scoped_21_s"] = scoped_s;
    state.counters["folder_mib"] = clip.mib;
  }
}
BENCHMARK(BM_SnapshotAndRollback)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
