#pragma once
// What the encoder-state cache asks of the image model's interactive head: it
// is armed before the encoder pass and gives the features it gathered after.

#include "models/nn/module.hpp"

namespace twk::sam3_host {

class InteractiveHead {
 public:
  virtual ~InteractiveHead() = default;
  virtual void arm() = 0;
  virtual models::nn::TensorMap take_features() = 0;
};

}  // namespace twk::sam3_host
