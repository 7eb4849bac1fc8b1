#pragma once
// Inside void_host's second pass: the stitch of a first pass's delivered EXR
// frames into the ProRes movie the noise warp reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::void_host {

// The FFmpeg program: "ffmpeg" as the search path finds it, else FFMPEG_BIN
// (none when unset); whether that exists is the stitch's to see.
std::optional<std::string> _resolve_ffmpeg_for_dump();

// A delivered frame's name ("<stem>_<six or more digits>.exr"): its stem and
// number; none for any other name.
struct ExrFrame {
  std::string stem;
  long long frame = 0;
};
std::optional<ExrFrame> exr_frame_of(std::string_view file_name);

// The sequence a folder's names hold: the stem with the most frames (of
// equals, the first by name), its numbers ascending, and whether they run
// first, first + 1, ... with none missing or twice. None when no name is a frame.
struct ExrSequence {
  std::string stem;
  std::vector<long long> frames;
  bool complete = false;
};
std::optional<ExrSequence> exr_sequence_of(const std::vector<std::string>& names);

// FFmpeg's numbered input for the stem's frames in `exr_dir`: a "%" of the
// stem doubled, so FFmpeg reads it as itself.
std::string exr_input_pattern(const std::filesystem::path& exr_dir, const std::string& stem);

// The 32 items of the ProRes 4444 encode, the program first.
std::vector<std::string> prores_command(const std::string& ffmpeg, long long fps, long long first,
                                        const std::string& pattern, const std::string& out_path);

// `exr_dir`'s frame sequence encoded by FFmpeg (no shell, no time limit) as
// a ProRes 4444 movie at `out_path`, `fps` cut to a whole number (a value
// that is none raises). False, with one diagnostic line, for a missing
// program, no frames, a gapped sequence or a failed encode. The user's
// interrupt stops FFmpeg and raises Interrupt.
bool _stitch_exr_to_prores_mov(const std::filesystem::path& exr_dir, const std::filesystem::path& out_path,
                               const Json& fps);

}  // namespace twk::void_host
