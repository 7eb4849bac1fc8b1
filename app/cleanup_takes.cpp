#include "app/cleanup_takes.hpp"

#include "app/json_state.hpp"

namespace twk::app::cleanup_takes::detail {

Json read_manifest(const std::filesystem::path& folder, std::string_view name) {
  try {
    const auto doc = json_state::read(folder / name);
    if (doc && doc->is_object()) return *doc;
  } catch (const json_state::UnreadableJSON&) {
    // A run whose record is damaged is still a run.
  }
  return Json::object();
}

}  // namespace twk::app::cleanup_takes::detail
