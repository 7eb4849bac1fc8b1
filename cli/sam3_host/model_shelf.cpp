/*
 * Hands a mode's models back from the idle shelf and keeps the RAM originals in a short list
 * searched by field name. The two stores are separate: taking a mode leaves the originals in place
 * until keep_only_shelved_originals checks them against what is still shelved.
 */
#include "cli/sam3_host/model_shelf.hpp"

namespace twk::sam3_host {

std::optional<IdleModel> ModelShelf::take(const std::string& mode) {
  const auto found = _shelf.find(mode);
  if (found == _shelf.end()) return std::nullopt;
  IdleModel entry = found->second;
  _shelf.erase(found);
  return entry;
}

std::shared_ptr<RamOriginals> ModelShelf::ram_originals(std::string_view name) const {
  for (const auto& [field, originals] : _ram_weights) {
    if (field == name) return originals;
  }
  return nullptr;
}

void ModelShelf::set_ram_originals(std::string_view name, std::shared_ptr<RamOriginals> originals) {
  for (auto it = _ram_weights.begin(); it != _ram_weights.end(); ++it) {
    if (it->first != name) continue;
    if (originals) {
      it->second = std::move(originals);
    } else {
      _ram_weights.erase(it);
    }
    return;
  }
  // Null for a name that is not in the list adds nothing, so the list holds no null entries.
  if (originals) _ram_weights.emplace_back(std::string(name), std::move(originals));
}

void ModelShelf::keep_only_shelved_originals() {
  std::vector<std::pair<std::string, std::shared_ptr<RamOriginals>>> kept;
  for (auto& [field, originals] : _ram_weights) {
    bool shelved = false;
    // One mode holding the field's model is enough; a name outside these four, or an empty shelf,
    // loses its originals.
    for (const auto& [mode, idle] : _shelf) {
      shelved = shelved || (field == "image_model" && idle.image_model) ||
                (field == "processor" && idle.processor) ||
                (field == "video_predictor" && idle.video_predictor) ||
                (field == "_size_gate" && idle.size_gate);
    }
    if (shelved) kept.emplace_back(field, std::move(originals));
  }
  _ram_weights = std::move(kept);
}

}  // namespace twk::sam3_host
