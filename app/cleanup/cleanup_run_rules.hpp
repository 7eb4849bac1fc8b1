#pragma once
// Stands for the application's backend.cleanup_run_rules module: what a
// clean-up run asks of its prompt and of the number of frames it cleans, and
// its default noise seed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace twk::clip_status {
struct ClipEntry;
}

namespace twk::app::cleanup_run_rules {

// The noise seed of a run that names none.
inline constexpr long long VOID_SEED_DEFAULT = 42;

// The fewest frames a run cleans: the engine's shortest temporal window.
inline constexpr long long VOID_MIN_FRAMES = 5;

// What the engine's text prompt lacks: a text for a prompt that is empty or
// only blanks; none for a usable one.
std::optional<std::string> prompt_shortfall(std::string_view prompt);

// The clip's frame count and whether an in/out range narrows it: the range's
// frames (cut to the input's frames when their count is known) with a range,
// else the input asset's frames (0 when unknown or without an asset).
std::pair<long long, bool> clip_range(const clip_status::ClipEntry& clip);

// Why `count` frames are too few to clean, naming the in/out range when one
// narrows the clip; none from VOID_MIN_FRAMES frames on.
std::optional<std::string> void_frames_shortfall(long long count, bool has_in_out);

}  // namespace twk::app::cleanup_run_rules
