#pragma once
// Stands for the application's backend.cleanup_input_cache module: the input
// movies of a clean-up run, kept in the layer's clean-up folder so that a run
// with the same settings over the same source frames copies them instead of
// encoding them again.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::app::cleanup_input_cache {

namespace stdfs = std::filesystem;

// The cache's folder inside a layer's clean-up folder.
inline constexpr std::string_view CACHE_DIR = ".input_cache";
// The movies kept per layer; older ones are removed as new ones come.
inline constexpr std::size_t KEEP_ENTRIES = 6;

// What identifies a movie: the key map, the target's file name, and each
// source file's name, size and modification time, in order (a source that
// cannot be read counts with null size and time).
std::string cache_digest(const stdfs::path& target, const std::vector<stdfs::path>& sources, const Json& key);

// Makes `target` hold the movie `encode` writes there for `key` and
// `sources`: a copy of the kept one when the layer's cache holds it (no
// encoder called), else what `encode` writes, then kept for the next run. True
// on a hit. The encoder's errors pass through; RuntimeError when it leaves no
// `target`. A cache that cannot be read or written only costs the encode (a
// warning).
bool prepare_cleanup_input(const stdfs::path& layer_dir, const stdfs::path& target,
                           const std::vector<stdfs::path>& sources, const Json& key,
                           const std::function<void()>& encode);

}  // namespace twk::app::cleanup_input_cache
