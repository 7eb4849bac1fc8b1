#pragma once
// The MEMatte processor the matting host's engine drives: an image and its
// trimap to an alpha, one frame at a time, nothing kept between frames.
//
// Its one backend is classical and holds no weights (registry.hpp names the
// variants). prebuild() builds its CPU half; _ensure_loaded() takes its
// working memory on the card, and every frame's buffers are card memory too,
// so a frame too big for the card fails with the card's out-of-memory text.
// Alphas are float32 in 0..1, exactly 1 in the trimap's foreground and 0 in
// its background.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json.hpp"
#include "models/runtime/card.hpp"

namespace twk::models::mematte {

// A long build's progress: a message and an optional share from 0 to 1.
using BuildStatus = std::function<void(const std::string& message, std::optional<double> share)>;
// Plate height and width, for a frame that is a window of the plate.
using Plate = std::pair<long long, long long>;

class MEMatteProcessor {
 public:
  // `device` is "cuda" (the card layer's card, real or simulated). ValueError
  // for an unknown variant.
  MEMatteProcessor(std::string device, const std::string& model_variant,
                   std::optional<long long> trimap_erode_px = std::nullopt,
                   std::optional<long long> trimap_dilate_px = std::nullopt);

  // Each value given replaces the current one (read as a whole number, a
  // fraction cut toward zero; TypeError or ValueError when it is none); an
  // absent one keeps it. max_internal_size: frames whose longer side is above
  // it are solved at that side and scaled back.
  void configure(const std::optional<Json>& trimap_erode_px, const std::optional<Json>& trimap_dilate_px,
                 const std::optional<Json>& max_internal_size);

  // Builds the CPU half; touches no card.
  void prebuild();
  // Builds when not built, then takes the working memory on the card; at once
  // when it is held. RuntimeError without a card, OutOfMemoryError without room.
  void _ensure_loaded();
  // The alpha of `image` (8-bit or 16-bit, 1 or 3 channels, or float in 0..1)
  // for its trimap (one 8-bit channel, FOREGROUND 255, UNKNOWN 128, 0) of the
  // same size. `within` is the plate the frame is a window of; the classical
  // backend solves the window alone. `mask` (8-bit, the frame's size; empty
  // when not known) is the mask the trimap was made from: the band softens it,
  // where without it the band's nearer known side stands for it. ValueError
  // for sizes that differ.
  cv::Mat _infer_single(const cv::Mat& image, const cv::Mat& trimap, const std::optional<Plate>& within = std::nullopt,
                        const cv::Mat& mask = cv::Mat());
  // The trimap of a mask (pixels above 127 are on): eroded by the erosion is
  // FOREGROUND, outside the dilation by the dilation is 0, between UNKNOWN.
  cv::Mat _trimap_for(const cv::Mat& mask) const;
  // Each frame with the trimap of its mask; one alpha per frame.
  std::vector<cv::Mat> run_object(const std::vector<cv::Mat>& input_frames,
                                  const std::vector<cv::Mat>& mask_frames, const std::string& clip_name,
                                  const std::optional<Plate>& within = std::nullopt);
  // Lets the card memory go; the CPU half stays built.
  void unload();

  const std::string& variant() const { return variant_; }
  bool built() const { return built_; }
  bool on_card() const { return static_cast<bool>(working_); }

  BuildStatus build_status;
  long long _trimap_erode_px;
  long long _trimap_dilate_px;
  std::optional<long long> max_internal_size;

 private:
  void say(const std::string& message, std::optional<double> share) const;
  cv::Mat solve(const cv::Mat& guide, const cv::Mat& trimap, const cv::Mat& mask) const;

  std::string device_;
  std::string variant_;
  bool built_ = false;
  runtime::CardBlock working_;
};

}  // namespace twk::models::mematte
