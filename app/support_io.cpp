#include "app/support_io.hpp"

#include "app/names.hpp"

namespace twk::app::support_io {

namespace {
constexpr const char* SUPPORT_DIRNAME = ".support";
}

std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            long long layer_id) {
  return sam_dir / names::name("layer", layer_id) / SUPPORT_DIRNAME;
}

}  // namespace twk::app::support_io
