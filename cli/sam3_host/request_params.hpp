#pragma once
// How the picture commands read their parameters and name their files.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/engine_host/messages/sam3.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace at {
class Tensor;
}

namespace twk::sam3_host {

// The ranges the commands' values take (their messages say which).
using app::engine_host::messages::sam3::FRAME_NUMBER;
using app::engine_host::messages::sam3::PIN_LABEL;
using app::engine_host::messages::sam3::PROBABILITY;

// The mask file a command writes, read from the request's `key`: its
// extension must name a picture format (ValueError naming the key otherwise).
void check_mask_output_path(const std::filesystem::path& path, std::string_view key);
// The model output under `key`; KeyError naming the key when it is missing.
const at::Tensor& output(const std::map<std::string, at::Tensor>& out, std::string_view key);
// Whether `score` reaches `threshold`; TypeError for a threshold that is no number.
bool reaches(double score, const Json& threshold);
// The request's detection threshold checked before any work: a number from
// 0 to 1 (ValueError naming it otherwise), or the TypeError that reaches()
// would give a value that is no number; null is left to reaches().
void check_threshold(const Json& threshold);
// The path as the platform's path type prints it: no doubled or "." parts, no
// trailing separator; ".." stays.
std::string path_text(const std::filesystem::path& path);
// Makes the folder and its missing parents; an existing one is fine.
void make_parent(const std::filesystem::path& folder);

}  // namespace twk::sam3_host
