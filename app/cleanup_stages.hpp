#pragma once
// Stands for the application's backend.cleanup_stages module: which stage lines
// of the inpainting engine open the denoising and the decoding of a pass.

#include <string_view>

namespace twk::app::cleanup_stages {

// The engine's "Encoding latent (VAE)", after which it reports its steps, or a
// line that names denoising.
bool is_denoising(std::string_view line);
// The engine's "Saving output", or a line that names decoding.
bool is_decoding(std::string_view line);

}  // namespace twk::app::cleanup_stages
