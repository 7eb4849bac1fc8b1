#pragma once
// The module's own small looks at the disk (not part of the public interface).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"

namespace twk::clip_status::disk {

// The entry names directly in `folder`, in listing order; `ec` says why the
// listing stopped short.
inline std::vector<std::string> list(const std::filesystem::path& folder, std::error_code& ec) {
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The entry names; none when the folder cannot be listed.
inline std::optional<std::vector<std::string>> try_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::string> names = list(folder, ec);
  if (ec) return std::nullopt;
  return names;
}

// The entry names; a folder that cannot be listed raises, naming it.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::string> names = list(folder, ec);
  if (ec) raise_os_error(ec.value(), folder);
  return names;
}

}  // namespace twk::clip_status::disk
