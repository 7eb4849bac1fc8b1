/*
 * Finds the sam3 checkpoint by the registry's file name, and turns a missing one into an error
 * that names its expected place.
 */
#include "cli/sam3_host/checkpoint.hpp"

#include "app/model_paths.hpp"
#include "core/errors.hpp"

namespace twk::sam3_host {

std::optional<std::string> _resolve_checkpoint(const std::filesystem::path& checkpoint_dir) {
  const std::filesystem::path path = checkpoint_dir / app::model_paths::spec_for("sam3").sentinel;
  std::error_code ec;
  // With ec passed, a path that cannot be queried counts as absent instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path.string();
}

void _refuse_without_checkpoint(const std::optional<std::string>& ckpt) {
  if (ckpt && !ckpt->empty()) return;
  const app::model_paths::ModelSpec spec = app::model_paths::spec_for("sam3");
  throw FileNotFoundError("SAM 3.1 checkpoint not found in the models folder (" + spec.rel_path + "/" +
                          spec.sentinel + ")");
}

}  // namespace twk::sam3_host
