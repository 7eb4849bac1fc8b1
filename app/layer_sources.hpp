#pragma once
// Stands for the application's layer-source module: where a layer's pixels
// come from ("sam" tracked by the segmenter, "external" alpha bound from
// outside, "merged" written by a merge of layers).
// The tests take a layer's `source` text (and, for the mask folder binding, its
// `masks_dir_str`), so this module, which the session builds on, needs no
// session types.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::layer_sources {

inline constexpr std::string_view DEFAULT_SOURCE = "sam";
inline constexpr std::string_view EXTERNAL_SOURCE = "external";
inline constexpr std::string_view MERGED_SOURCE = "merged";

bool is_sam_source(std::string_view source);
bool is_merged_source(std::string_view source);
// Alpha bound from outside the system: its masks are soft, never tracked.
bool is_external_source(std::string_view source);
// External and merged layers are their own mask artefact.
bool is_soft_source(std::string_view source);
// Only a layer that is its own mask artefact keeps a mask folder of its own; a
// tracked layer's masks live in the clip's SAM folder.
bool binds_own_mask_dir(std::string_view source, const std::optional<std::string>& masks_dir_str);

// The source a stored layer record names: its "source" text, DEFAULT_SOURCE
// when the key is missing or null. TypeError for a value that is not a text.
std::string source_in(const Json& record);

}  // namespace twk::app::layer_sources
