#pragma once
// The module's own small looks at the disk (not part of the public interface).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"

namespace twk::clip_status::disk {

inline bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

inline bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The entry names directly in `folder`, in listing order; none when it cannot
// be listed.
inline std::optional<std::vector<std::string>> try_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

// As try_entries; a folder that cannot be listed raises, naming it.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) raise_os_error(ec.value(), folder);
  return names;
}

}  // namespace twk::clip_status::disk
