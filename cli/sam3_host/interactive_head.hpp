#pragma once
// The image model's interactive head, as the SAM 3 package defines it: the
// encoder-state cache arms it before the encoder pass and takes the features
// it gathered after.

#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {

using InteractiveHead = models::sam3::InteractiveHead;

}  // namespace twk::sam3_host
