#pragma once
// Stands for the application's backend.file_identity module: a key that tells
// whether a file is still the one seen before.

#include <filesystem>
#include <optional>

#include "core/fs.hpp"

namespace twk::app::file_identity {

// The identity of the file's current content (device, inode, size and
// modification time): equal keys mean the same unchanged file. None when the
// file cannot be looked at (missing, unreadable folder).
std::optional<fs::FileIdentity> file_key(const std::filesystem::path& path);

}  // namespace twk::app::file_identity
