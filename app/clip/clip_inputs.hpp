#pragma once
// Stands for the application's clip-inputs module: the inputs added beside a
// clip's own plate, their master and proxy folders, and the one chosen for the
// models.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::clip_inputs {

// The input's PNG master and JPEG proxy folders, where the clip folder layout
// puts them; they need not exist.
// ValueError for an id that is not a plain folder name (empty, ".", "..", or
// holding a separator): an id read from disk must not reach outside the clip.
std::filesystem::path frames_dir(const std::filesystem::path& clip_root, std::string_view input_id);
std::filesystem::path proxy_dir(const std::filesystem::path& clip_root, std::string_view input_id);

// The input chosen for the models (the clip layout's MODELS_INPUT_FILE, which
// holds {"input": "<id>"}); none for the clip's own plate, also when the
// record is missing, unreadable or names no plain folder.
std::optional<std::string> models_input(const std::filesystem::path& clip_root);

}  // namespace twk::app::clip_inputs
