#pragma once
// How the picture commands read their parameters and name their files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace at {
class Tensor;
}

namespace twk::sam3_host {

// A path parameter the request must hold: a non-empty text without a NUL byte
// (values::path_param, which names the key); KeyError when it is missing.
const std::string& required_path(const Json& params, std::string_view key);
// A path parameter that may be left out: none when it is absent or false by its
// truth value (null, "", 0, []), otherwise as required_path checks it.
std::optional<std::string> optional_path(const Json& params, std::string_view key);
// The mask file a command writes: as required_path, and with an extension that
// names a picture format (ValueError naming the key otherwise).
const std::string& mask_output_path(const Json& params, std::string_view key);
// The same for one that may be left out, as optional_path.
std::optional<std::string> optional_mask_output_path(const Json& params, std::string_view key);
// A text as it is, any other value as the application's str() writes it.
std::string text_of(const Json& value);
// The model output under `key`; KeyError naming the key when it is missing.
const at::Tensor& output(const std::map<std::string, at::Tensor>& out, std::string_view key);
// Whether `score` reaches `threshold`; TypeError for a threshold that is no number.
bool reaches(double score, const Json& threshold);
// The path as the platform's path type prints it: no doubled or "." parts, no
// trailing separator; ".." stays.
std::string path_text(const std::filesystem::path& path);
// Makes the folder and its missing parents; an existing one is fine.
void make_parent(const std::filesystem::path& folder);

}  // namespace twk::sam3_host
