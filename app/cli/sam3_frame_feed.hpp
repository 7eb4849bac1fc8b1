#pragma once
// Stands for the application's cli.sam3_frame_feed module: the feed that hands
// the video model its frames and keeps recently decoded ones for reuse.

#include <cstdint>

#include "core/json.hpp"

namespace twk::app::cli::sam3_frame_feed {

// Installs the feed for the video model just built; what it reports is
// written into the host's diagnostics.
Json install();

// Notes frames the open feeds keep for reuse (their count and bytes).
void keep(std::int64_t frames, std::int64_t bytes);

// Closes every open feed; the frames they keep stay until release.
void close_all();

// Lets go of the kept frames: {"frames": N, "bytes": B}, or null when none were kept.
Json release();

}  // namespace twk::app::cli::sam3_frame_feed
