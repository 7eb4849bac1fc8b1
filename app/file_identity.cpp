#include "app/file_identity.hpp"

#include "core/errors.hpp"

namespace twk::app::file_identity {

std::optional<fs::FileIdentity> file_key(const std::filesystem::path& path) {
  try {
    return fs::file_identity(path);
  } catch (const OSError&) {
    // A file that cannot be looked at has no identity to reuse.
    return std::nullopt;
  }
}

}  // namespace twk::app::file_identity
