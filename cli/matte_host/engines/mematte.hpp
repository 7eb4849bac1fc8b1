#pragma once
// The MEMatte engine: one plate frame and its trimap to one alpha frame at a
// time, through the MEMatte processor (models/mematte), with nothing kept from
// one frame to the next. Its frames are prepared ahead (trimaps, the
// operator's marks, crop windows), matted on the request thread and published
// on a small pool with the trimaps they were made from kept beside them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "app/image/adaptive_trimap.hpp"
#include "app/image/crop_window.hpp"
#include "cli/matte_host/engines/engine.hpp"
#include "models/mematte/processor.hpp"

namespace twk::matte_host {

inline constexpr std::string_view NO_CARD_TEXT = "MEMatte needs a CUDA GPU and this machine has none available";

// One frame as the preparer leaves it for the run.
struct MEMattePrepared {
  std::optional<app::crop_window::Window> window;
  std::optional<cv::Mat> trimap;  // cut to the window; none for a fixed fallback
  std::string status;
  cv::Mat frame;  // cut to the window
  cv::Mat mask;   // cut the same way
  std::optional<cv::Mat> marks;
};

// What the run hands to publishing for one frame.
struct MEMattePiece {
  std::string out_name;
  cv::Mat alpha;
  std::optional<app::crop_window::Window> win;
  std::optional<cv::Mat> trimap_used;  // none when the processor made its own
  std::optional<cv::Mat> base;         // the trimap before the marks; none without marks
  std::optional<cv::Mat> marks;
};

// The warm pass's trimap: background, UNKNOWN and FOREGROUND thirds of the
// columns of a side x side square, cut by integer division.
cv::Mat warm_pass_trimap(long long side);

// The publishing of one run: its state and its operations, made anew per run.
class MEMattePublisher {
 public:
  MEMattePublisher(stdfs::path out_dir, std::optional<PlateSize> plate, std::optional<double> local_margin)
      : out_dir_(std::move(out_dir)), plate_(plate), local_margin_(local_margin) {}

  // Publishes one frame and keeps its trimaps; on a publishing thread.
  void _publish(MEMattePiece& piece);
  // The frame's earlier kept (trimap, trimap base or else trimap again).
  std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>> _pictures_under(const std::string& out_name) const;
  // A window-sized picture laid into the plate: onto a copy of `onto` when it
  // is plate-sized, else into the box's own fresh plate; none without a plate
  // or for a picture that is not of the box's size.
  std::optional<cv::Mat> _laid_in(const cv::Mat& picture, const app::crop_window::Window& win,
                                  const std::optional<cv::Mat>& onto) const;
  // The alpha to publish: the earlier alpha kept where the trimap did not change.
  cv::Mat _only_where_changed(const std::string& out_name, const cv::Mat& alpha,
                              std::optional<cv::Mat> trimap_used,
                              const std::optional<app::crop_window::Window>& win,
                              const std::optional<std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>>>& under) const;
  // Writes one kept picture, or removes it when there is none to keep.
  void _keep_view(std::string_view kind, const std::string& out_name, std::optional<cv::Mat> picture,
                  const std::optional<app::crop_window::Window>& win, const std::optional<cv::Mat>& onto) const;

  long long written() const;

 private:
  stdfs::path kept_path(std::string_view kind, long long number) const;

  const stdfs::path out_dir_;
  const std::optional<PlateSize> plate_;
  const std::optional<double> local_margin_;
  mutable std::mutex written_lock_;
  long long written_ = 0;  // written_lock_
};

class MEMatteEngine : public Engine {
 public:
  static constexpr std::string_view NAME = "mematte";

  std::string_view name() const override { return NAME; }
  EngineTraits traits() const override {
    return {.PREPARE_IS_PURE = true,
            .PREPARE_PINS_LIBRARY_THREADS = true,
            .PREPARE_KIND = "MEMATTE_PREPARE",
            .TAKES_SUPPORT_MASKS = true,
            .TAKES_TRIMAP_MARKS = true,
            .KEEPS_SINGLE_FRAME = true};
  }

  Json load(const Json& params) override;
  void unload() override;
  // True while a processor is held, also after a prebuild.
  bool loaded() const override { return _proc != nullptr; }
  bool has_prebuild() const override { return true; }
  void prebuild(const Json& params) override;
  bool has_on_load_status() const override { return true; }
  bool has_frame_preparer() const override { return true; }
  Prepare frame_preparer(const EngineKwargs& kwargs, const std::optional<CropKwargs>& crop) override;
  bool has_run() const override { return true; }
  long long run(const RunArgs& args) override;

  models::mematte::MEMatteProcessor* processor() const { return _proc.get(); }
  const std::string& variant() const { return _variant; }
  bool warmed() const { return _warmed; }
  const app::adaptive_trimap::Options& adaptive() const { return _adaptive; }

 private:
  void _say_build(const std::string& message, std::optional<double> share = std::nullopt);
  void _debug(const std::string& message) const;
  void _load_weights_now();
  void _warm_pass();

  std::unique_ptr<models::mematte::MEMatteProcessor> _proc;
  std::string _variant;
  bool _warmed = false;
  app::adaptive_trimap::Options _adaptive;
};

}  // namespace twk::matte_host
