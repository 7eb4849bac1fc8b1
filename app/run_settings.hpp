#pragma once
// Stands for the application's run_settings module: beside an alpha folder, per
// engine, the options of the last finished run and the record of an unfinished
// one, so a continued run knows which frames it may keep.

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::run_settings {

// The recorded options of the engine's last finished run in `folder`; none
// when there is none. A record that cannot be read gives an empty map, which
// is the recipe of no run, so nothing is kept on its word.
std::optional<Json> read(const std::filesystem::path& folder, std::string_view engine);

// The engine's unfinished run in `folder`: a map with "options", "frames" (the
// disk numbers it set out to compute) and "done" (those it finished); none
// when there is none, an empty map when the record cannot be read.
std::optional<Json> progress(const std::filesystem::path& folder, std::string_view engine);

// Records an unfinished run (ascending disk numbers, each once). `frames`
// none: the frames of the record already there, else `done`.
void write_progress(const std::filesystem::path& folder, std::string_view engine,
                    const Json& options, const std::set<long long>& done,
                    const std::optional<std::set<long long>>& frames = std::nullopt);

// Records the finished run's options and drops the unfinished run's record.
void write(const std::filesystem::path& folder, std::string_view engine, const Json& options);

// The record files, hidden in the alpha folder: ".run_settings.<engine>.json"
// and ".run_progress.<engine>.json". ValueError for an engine id that is not
// letters, digits, '_' and '-' (it becomes part of a file name).
std::filesystem::path settings_path(const std::filesystem::path& folder, std::string_view engine);
std::filesystem::path progress_path(const std::filesystem::path& folder, std::string_view engine);

}  // namespace twk::app::run_settings
