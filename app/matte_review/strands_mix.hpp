#pragma once
// Stands for the application's matte-review strands-mix module: the engine
// name that claims a host for the mix and how wide the mix of a layer's frames
// may run (app/image/matte_review/strands_mix_layer.hpp: a layer's published
// mix and R remade on some of its frames).

#include <filesystem>
#include <string_view>
#include <vector>

namespace twk::app::matte_review::strands_mix {

namespace stdfs = std::filesystem;

// The matting host's engine for the strands mix.
inline constexpr std::string_view HOST_ENGINE = "strands_mix";

// Threads mixing `frames` frames: the CPU budget for per-frame alpha
// arithmetic, no more than the frames, at least 1.
int frame_workers(long long frames);

// The folders besides a clip's own that a MEMatte rollback restores for the
// mix. This module keeps all of a mix in the layer's review folder, which the
// rollback already covers as the Soft's source, so there are none.
std::vector<stdfs::path> rollback_folders();

}  // namespace twk::app::matte_review::strands_mix
