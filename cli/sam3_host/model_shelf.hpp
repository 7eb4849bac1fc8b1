#pragma once
// The idle shelf: the models of a mode the host left, kept in host RAM so that
// coming back to the mode costs a copy to the card and no build, and the RAM
// originals of model fields, kept while their models are resident or shelved.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::models::sam3 {
class Sam3ImageModel;
class Sam3Processor;
class Sam3VideoPredictor;
}  // namespace twk::models::sam3
namespace twk::app::cli::sam3_size_gate {
struct SizeGate;
}

namespace twk::sam3_host {

// The RAM originals of one model's parameters (residency.cpp).
struct RamOriginals;

// The models of one mode, as the idle shelf keeps them.
struct IdleModel {
  std::shared_ptr<models::sam3::Sam3ImageModel> image_model;
  std::shared_ptr<models::sam3::Sam3Processor> processor;
  std::shared_ptr<models::sam3::Sam3VideoPredictor> video_predictor;
  std::shared_ptr<app::cli::sam3_size_gate::SizeGate> size_gate;
};

class ModelShelf {
 public:
  // The models of `mode` kept, in place of any kept before.
  void keep(const std::string& mode, IdleModel models) { _shelf[mode] = std::move(models); }
  // The models of `mode`, no longer kept; none when none were.
  std::optional<IdleModel> take(const std::string& mode);
  // Lets go of the models of `mode`; whether any were kept.
  bool drop(const std::string& mode) { return _shelf.erase(mode) > 0; }
  // Lets go of every mode's models; the RAM originals stay.
  void clear() { _shelf.clear(); }
  // The kept models by mode.
  const std::map<std::string, IdleModel>& idle() const noexcept { return _shelf; }

  // The RAM originals of a model field ("image_model", "video_predictor"...), or none.
  std::shared_ptr<RamOriginals> ram_originals(std::string_view name) const;
  // Sets the field's RAM originals; none removes them.
  void set_ram_originals(std::string_view name, std::shared_ptr<RamOriginals> originals);
  std::size_t ram_originals_kept() const noexcept { return _ram_weights.size(); }
  // Lets go of the RAM originals of every field whose model is not on the shelf.
  void keep_only_shelved_originals();

 private:
  std::map<std::string, IdleModel> _shelf;
  std::vector<std::pair<std::string, std::shared_ptr<RamOriginals>>> _ram_weights;
};

}  // namespace twk::sam3_host
