#pragma once
// Stands for the application's sequence-naming module
// (backend.engines.sam3_tracker.sequence_name): names a sequence so that the
// name serves as one folder name and as a file-name prefix.

#include <string>
#include <string_view>

namespace twk::app::engines::sam3_tracker::sequence_name {

// The name with every character outside A-Z, a-z, 0-9, ".", "_" and "-"
// replaced by "_" (a character of several bytes by one "_"), leading dots
// dropped (no hidden name, no "." or ".."), and "clip" when nothing is left.
std::string safe_sequence_name(std::string_view name);

}  // namespace twk::app::engines::sam3_tracker::sequence_name
