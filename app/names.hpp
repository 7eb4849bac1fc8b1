#pragma once
// Stands for the application's naming module `names`: the names of per-layer and
// per-object folders and of mask files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::names {

// One folder name: the tag, an underscore and the number without zero padding
// ("layer_1", "layer_10", "obj_3"). Such names sort by number only when read
// back; as text "layer_10" sorts before "layer_2".
std::string name(std::string_view tag, long long number);

struct FileOptions {
  long long frame = 0;  // the disk frame
  std::string_view ext = "png";
};

// The canonical file name of one object's mask picture at one disk frame
// ("obj_3_001001.png").
std::string name(std::string_view tag, long long number, const FileOptions& file);

// The file name of one object's mask of one layer at one disk frame
// ("layer_1_obj_3_001001.png"); unique for every layer, object and frame.
std::string name(std::string_view tag, long long number, std::string_view tag2, long long number2,
                 const FileOptions& file);

// The number a name carries right after "<tag>_", where the tag starts the name
// or follows an underscore ("layer_3", "layer_1_obj_3_001001.png" for "obj").
// None when no such number is there or it is spelled as no name() call spells
// it (leading zeros, a sign).
std::optional<long long> parse_tag(std::string_view name, std::string_view tag);

// The number at the end of a frame name's stem after an underscore
// ("plate_001001.png" -> 1001); none without one.
std::optional<long long> parse_trailing(std::string_view name);

// A sequence frame name spelled after its folder: "<folder name>_<6-digit n>.<ext>"
// ("frame" for a folder without a name).
std::string seq_name(const std::filesystem::path& folder, long long number, std::string_view ext);

// The wildcard pattern (relative to the folder) that seq_name's names of that
// folder and extension match: "<folder name>_[0-9][0-9][0-9][0-9][0-9][0-9].<ext>",
// the folder name's wildcard characters taken literally.
std::string seq_glob(const std::filesystem::path& folder, std::string_view ext);

}  // namespace twk::app::names
