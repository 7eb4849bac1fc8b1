#pragma once
// Test helpers: lay out a clip on disk and snapshot a whole tree, so a test can
// show that a refused delete touched nothing.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/fs.hpp"

namespace twk::layer_results::testing {

namespace stdfs = std::filesystem;

inline void touch(const stdfs::path& file, std::string_view bytes = "x") {
  stdfs::create_directories(file.parent_path());
  fs::write_atomic(file, bytes);
}

// `count` alpha frames "f_000001.png" ... in `folder`.
inline void frames(const stdfs::path& folder, int count) {
  stdfs::create_directories(folder);
  for (int i = 1; i <= count; ++i)
    touch(folder / ("f_" + std::to_string(1000000 + i).substr(1) + ".png"));
}

// Every entry below `root` (links not followed) with its kind and, for files,
// its bytes; links with their targets.
inline std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "link:" + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + fs::read_file(it->path());
    }
  }
  return out;
}

}  // namespace twk::layer_results::testing
