#pragma once
// Stands for the application's support module `support_io`: where the tracker's
// side files of a layer's published track live.

#include <filesystem>

namespace twk::app::support_io {

// The tracker-logits side folder of one layer's track. It lies inside the
// layer's own mask folder, so it goes wherever the layer goes.
std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            long long layer_id);

}  // namespace twk::app::support_io
