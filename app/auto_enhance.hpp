#pragma once
// Stands for the application's backend.auto_enhance module: the first-pass
// (Edge Light) marker a layer's alpha folder carries, one file holding either
// the record of a pass under way or that of a finished one.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::auto_enhance {

inline constexpr std::string_view FIRST_PASS_MARKER = ".first_pass.json";
// The "state" of a pass under way; a finished record has no "state".
inline constexpr std::string_view FIRST_PASS_IN_PROGRESS = "in_progress";

// The job parameter that picks an Edge Light job's first pass, and its value
// for the keyer's first pass.
inline constexpr std::string_view FIRST_PASS_PARAM = "first_pass";
inline constexpr std::string_view KEYER = "keyer";
// The job parameter of how far the keyer trusts the layer's hint.
inline constexpr std::string_view HINT_TRUST_PARAM = "hint_trust";

// The marker's record; none when the folder has none, or it cannot be read or
// holds no map.
std::optional<Json> read_first_pass_record(const std::filesystem::path& folder);

// Finishes the marker of a layer found to have nothing left to compute: a
// record under way loses its "state" and "done" and, like a finished record of
// other masks, takes `mask_fingerprint` and the time. True when the marker was
// written so; false when there is none or it is finished for these masks.
bool finish_first_pass_record(const std::filesystem::path& folder, const Json& mask_fingerprint);

}  // namespace twk::app::auto_enhance
