#pragma once
// Whether the SAM 3.1 checkpoint is in the weights folder. The file's name comes
// from the model-path registry (key "sam3"), asked afresh at every call; one
// file is looked for, nothing is searched for or fetched.

#include <filesystem>
#include <optional>
#include <string>

namespace twk::sam3_host {

// The folder joined with the registry's sentinel, as text (a relative folder
// stays relative), when that is a regular file; none otherwise.
std::optional<std::string> _resolve_checkpoint(const std::filesystem::path& checkpoint_dir);

// Returns for a non-empty text without looking at the disk; otherwise
// FileNotFoundError "SAM 3.1 checkpoint not found in the models folder
// (<rel_path>/<sentinel>)".
void _refuse_without_checkpoint(const std::optional<std::string>& ckpt);

}  // namespace twk::sam3_host
