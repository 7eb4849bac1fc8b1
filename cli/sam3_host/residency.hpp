#pragma once
// The residency of the SAM 3 models: which mode's models are built and on the
// card, parked in host RAM or waiting on the idle shelf, with the numbers the
// tracker is built with, the pending model overrides and the tower plan.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/sam3_host/model_shelf.hpp"
#include "cli/sam3_host/server_outside.hpp"
#include "core/json.hpp"

namespace twk::models::nn {
class Module;
}
namespace twk::models::sam3 {
class Sam3ImageModel;
class Sam3Processor;
class Sam3VideoPredictor;
class Sam3VideoModel;
class TrackerModel;
}  // namespace twk::models::sam3
namespace twk::app::cli::sam3_size_gate {
struct SizeGate;
}

namespace twk::sam3_host {

class ResultCaches;
class VideoSessions;
struct ObjectGraph;

// The bytes of a model's parameters and buffers (0 for none).
std::int64_t _weights_bytes(const models::nn::Module* model);

class Residency {
 public:
  // Keeps no idle model while `sessions` has one open, and lets go of what
  // `caches` holds whenever the models it came from leave the card.
  Residency(std::filesystem::path checkpoint_dir, int max_num_objects, double output_prob_thresh,
            const ServerOutside& outside, const VideoSessions& sessions, ResultCaches& caches);
  ~Residency();
  Residency(const Residency&) = delete;
  Residency& operator=(const Residency&) = delete;

  // Makes `mode` ("image_text" or "video_track") resident and current.
  void ensure_model(const std::string& mode);
  // Lets go of the models and what derives from them; keep_idle leaves the
  // idle shelf (and its models' RAM originals).
  void unload(bool keep_idle = false);
  // Moves the current models to host RAM and lets go of the device caches,
  // the result caches and the staged plates: {"moved", "cache_bytes_freed"}.
  Json park_on_cpu();
  // (keep, why): whether the models of `mode` may wait on the idle shelf.
  std::pair<bool, std::string> may_keep_idle_model(const std::string& mode) const;
  // Empties the models' memo caches; the card bytes they held.
  std::int64_t clear_device_caches();
  // Puts the video model's image tower on its TensorRT plan when there is one
  // to have; once refused, it is not tried again.
  void ensure_tower_plan(const Reporter& say = nullptr);
  // Adds `parameters` to the model overrides and applies them to the models.
  void add_model_overrides(const Json& parameters);
  // The numbers the tracker is built with: a shelved tracker built with
  // other numbers is let go as soon as one changes.
  void set_max_num_objects(int value);
  void set_output_prob_thresh(double value);

  const std::filesystem::path& checkpoint_dir() const noexcept { return checkpoint_dir_; }
  int max_num_objects() const noexcept { return max_num_objects_; }
  double output_prob_thresh() const noexcept { return output_prob_thresh_; }
  // The current mode; none with no model resident.
  const std::optional<std::string>& current_mode() const noexcept { return current_mode_; }
  // Whether the current models are parked in host RAM.
  bool parked() const noexcept { return _parked; }
  bool tower_plan_refused() const noexcept { return _tower_plan_refused; }
  const std::shared_ptr<models::sam3::Sam3ImageModel>& image_model() const noexcept { return image_model_; }
  const std::shared_ptr<models::sam3::Sam3Processor>& processor() const noexcept { return processor_; }
  const std::shared_ptr<models::sam3::Sam3VideoPredictor>& video_predictor() const noexcept { return video_predictor_; }
  const std::shared_ptr<app::cli::sam3_size_gate::SizeGate>& size_gate() const noexcept { return _size_gate; }
  // The video predictor's model and its tracker's model; none without them.
  models::sam3::Sam3VideoModel* video_model() const;
  const models::sam3::TrackerModel* tracker_model() const;
  // The idle shelf and the RAM originals.
  const ModelShelf& model_shelf() const noexcept { return shelf_; }
  // Test hook: these models in place of the current ones, the mode as it is.
  void use_models(IdleModel models);

 private:
  // The census of the card's memory under `label`, when it is switched on.
  void log_vram_census(std::string_view label) const;
  // The graph of what the models and the shelf hold on the card.
  ObjectGraph census_graph() const;
  Json apply_pending_model_overrides();
  std::vector<std::string> move_active_models(const std::string& device);
  void move_weights(const std::string& name, models::nn::Module& module, const std::string& device);
  // (fits, share): whether `needed` bytes fit the free-RAM share.
  std::pair<bool, std::int64_t> ram_has_room(std::int64_t needed) const;
  void drop_tower_plan();
  double resume_from_cpu();
  void leave_mode();
  bool take_idle_model(const std::string& mode);
  void forget_idle_tracker();

  std::filesystem::path checkpoint_dir_;
  int max_num_objects_;
  double output_prob_thresh_;
  const ServerOutside& outside_;
  const VideoSessions& sessions_;
  ResultCaches& caches_;
  ModelShelf shelf_;
  std::shared_ptr<models::sam3::Sam3ImageModel> image_model_;
  std::shared_ptr<models::sam3::Sam3Processor> processor_;
  std::shared_ptr<models::sam3::Sam3VideoPredictor> video_predictor_;
  bool _tower_plan_refused = false;
  std::optional<std::string> current_mode_;
  bool _parked = false;
  std::optional<std::pair<int, double>> _tracker_built_with;
  Json _model_overrides = Json::object();
  std::shared_ptr<app::cli::sam3_size_gate::SizeGate> _size_gate;
  // Set once, before the first model is made resident.
  bool _card_capped = false;
};

}  // namespace twk::sam3_host
