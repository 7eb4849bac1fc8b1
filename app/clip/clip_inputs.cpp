/*
 * Builds the folder paths of an added input and reads which input a clip's record chooses for the
 * models. Both ways put the id through the same name test, but a bad id throws when a path is
 * asked for and reads as no choice when it comes from the record.
 */
#include "app/clip/clip_inputs.hpp"

#include "app/json_state.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::app::clip_inputs {

namespace {

bool plain_folder_name(std::string_view id) {
  // Both separators are refused on every platform, so "a\b" fails on Linux too.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of("/\\") == std::string_view::npos;
}

std::string checked(std::string_view input_id) {
  if (!plain_folder_name(input_id)) {
    throw ValueError("input id is not a plain folder name: " + text::repr(input_id));
  }
  return std::string(input_id);
}

}  // namespace

std::filesystem::path frames_dir(const std::filesystem::path& clip_root,
                                 std::string_view input_id) {
  return clip_root / clip_layout::input_frames_subdir(checked(input_id));
}

std::filesystem::path proxy_dir(const std::filesystem::path& clip_root, std::string_view input_id) {
  return clip_root / clip_layout::input_proxy_subdir(checked(input_id));
}

std::optional<std::string> models_input(const std::filesystem::path& clip_root) {
  std::optional<Json> record;
  try {
    record = json_state::read(clip_root / clip_layout::MODELS_INPUT_FILE);
  } catch (const json_state::UnreadableJSON&) {
    return std::nullopt;
  }
  if (!record || !record->is_object()) return std::nullopt;
  const auto input = record->find("input");
  // get_ref needs a string, so the type test comes first; {"input": 2} ends here as none.
  if (input == record->end() || !input->is_string()) return std::nullopt;
  const auto& id = input->get_ref<const std::string&>();
  if (!plain_folder_name(id)) return std::nullopt;
  return id;
}

}  // namespace twk::app::clip_inputs
