#pragma once
// What the image commands keep of their work between requests: the encoder
// states of pictures, the text features of phrases and the frame features of
// the last mask edit. Each holds only while the models that made it stay.

#include <cstddef>
#include <memory>
#include <string>

#include "cli/sam3_host/lru_cache.hpp"

namespace twk::models::sam3 {
struct EncoderState;
}

namespace twk::sam3_host {

struct TextFeatures;
struct MaskEditFeatures;

class ResultCaches {
 public:
  using EncoderStatePtr = std::shared_ptr<models::sam3::EncoderState>;

  // The state kept under `key`; none when none is.
  EncoderStatePtr encoder_state(const std::string& key) { return _encoder_cache.get(key); }
  // Keeps `state` under `key`, the least recently used state going first when full.
  void keep_encoder_state(const std::string& key, EncoderStatePtr state) { _encoder_cache.put(key, std::move(state)); }
  std::size_t encoder_states() const noexcept { return _encoder_cache.size(); }
  // Whether the last encoder state asked for came from the cache.
  bool last_encoder_hit() const noexcept { return _last_encoder_cache_hit; }
  void note_encoder_hit(bool hit) noexcept { _last_encoder_cache_hit = hit; }

  std::shared_ptr<TextFeatures> text_features(const std::string& text) { return _text_feature_cache.get(text); }
  void keep_text_features(const std::string& text, std::shared_ptr<TextFeatures> features) {
    _text_feature_cache.put(text, std::move(features));
  }
  std::size_t text_features_kept() const noexcept { return _text_feature_cache.size(); }

  // The frame features of the last mask edit; none before the first.
  MaskEditFeatures* mask_edit_features() const noexcept { return _mask_edit_features.get(); }
  void keep_mask_edit_features(std::shared_ptr<MaskEditFeatures> features) {
    _mask_edit_features = std::move(features);
  }

  // Lets go of the pictures' encoder states and the mask edit's frame features.
  void forget_pictures() {
    _encoder_cache.invalidate();
    _mask_edit_features.reset();
  }
  // Lets go of everything, the phrases' text features too.
  void forget_all() {
    forget_pictures();
    _text_feature_cache.invalidate();
  }

 private:
  LRUCache<EncoderStatePtr> _encoder_cache{20};
  LRUCache<std::shared_ptr<TextFeatures>> _text_feature_cache{8};
  std::shared_ptr<MaskEditFeatures> _mask_edit_features;
  bool _last_encoder_cache_hit = false;
};

}  // namespace twk::sam3_host
