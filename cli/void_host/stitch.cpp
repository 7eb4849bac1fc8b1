// The stitch of a first pass's delivered EXR frames into one ProRes 4444
// movie, which the second pass's noise warp reads.

#include "cli/void_host/stitch.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>

#include "app/engine_host/server/base_server.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace base_server = app::engine_host::base_server;

// Finds an FFmpeg program, works out which numbered EXR sequence a folder holds, and runs one
// encode of it into a movie. `_stitch_exr_to_prores_mov` drives the steps: file names become a
// stem with sorted frame numbers, these become an input pattern and a start number, and the
// command runs as a child whose outputs are collected in `Finished`. A gapped sequence is turned
// away before FFmpeg starts. The limit here bounds how much of the encoder's error text reaches
// the diagnostic line.
constexpr std::size_t ERROR_TEXT_LIMIT = 400;

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// How often a wait on the encoder looks at the user's interrupt, which may
// reach another thread than the waiting one.
constexpr int INTERRUPT_LOOK_MS = 250;

// Both outputs of the child read as they come, to their end. Interrupt once the
// user has interrupted the host.
void read_outputs(const process::Child& child, const std::string& program, Finished& finished) {
  struct Source {
    int fd;
    std::string* into;
  };
  // Both pipes are served by one loop, because a child blocked on a full pipe would not finish
  // while the host waited on the other. `open` and `watched` share their indexes within a round.
  std::vector<Source> open = {{child.stdout_fd(), &finished.out}, {child.stderr_fd(), &finished.err}};
  char buffer[65536];
  while (!open.empty()) {
    if (base_server::interrupt_requested()) throw Interrupt{"user interrupt"};
    std::vector<pollfd> watched;
    for (const Source& source : open) watched.push_back({source.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), INTERRUPT_LOOK_MS) < 0) {
      // A signal cut the wait short; starting over looks at the interrupt flag again before
      // waiting.
      if (errno == EINTR) continue;
      throw OSError("cannot wait for " + program, std::error_code(errno, std::generic_category()));
    }
    // Runs backwards because an erase shifts the later entries, which have been handled by then.
    // When both streams end in one round, index 1 goes first and index 0 is still right.
    for (std::size_t i = watched.size(); i-- > 0;) {
      // Any event counts, not only readable data: a closed pipe may report just a hang-up, and the
      // read then returns 0 and ends the stream.
      if (watched[i].revents == 0) continue;
      const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].into->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of stream or a failed read stops watching this pipe; a read cut short by a signal is
        // tried again next round.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

// Runs the program (no shell) to its end, both its outputs read as they come.
// The child never outlives the call: a wait that fails or is interrupted stops it.
Finished run_captured(const std::vector<std::string>& argv) {
  // With null input the child cannot consume the host's own standard input.
  process::Child child = process::spawn(
      argv, {.in = process::Stream::Null, .out = process::Stream::Pipe, .err = process::Stream::Pipe});
  Finished finished;
  try {
    read_outputs(child, argv.front(), finished);
    // Waited for only after both outputs have ended, so the child has no unread output left to
    // block on.
    finished.status = child.wait();
  } catch (...) {
    child.stop();
    throw;
  }
  return finished;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  // `at` moves by whole code points, so the cut does not split a character: with a limit of 2,
  // "éab" gives "éa", which is three bytes.
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) text::next_code_point(text, at);
  return text.substr(0, at);
}

bool executable_file(const stdfs::path& path) {
  std::error_code ec;
  // Directories commonly carry the execute bit too, so they are ruled out separately. A path that
  // cannot be examined counts as not executable.
  return stdfs::exists(path, ec) && !stdfs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> _resolve_ffmpeg_for_dump() {
  const std::string search = env::text("PATH", "/bin:/usr/bin");
  for (const std::string& folder : text::split(search, ":")) {
    std::error_code ec;
    // An empty entry in the search path stands for the current directory. The first folder with a
    // match wins.
    const stdfs::path candidate = (folder.empty() ? stdfs::current_path(ec) : stdfs::path(folder)) / "ffmpeg";
    if (executable_file(candidate)) return candidate.string();
  }
  return env::get("FFMPEG_BIN");
}

std::optional<ExrFrame> exr_frame_of(std::string_view file_name) {
  // The stem is matched greedily, so the last number is the frame: "a_000001_000002.exr" has stem
  // "a_000001" and frame 2.
  static const std::regex form(R"(^(.+)_([0-9]{6,})\.exr$)");
  const std::string name(file_name);
  std::smatch match;
  if (!std::regex_match(name, match, form)) return std::nullopt;
  const std::string digits = match[2];
  const std::size_t significant = digits.find_first_not_of('0');
  // Numbers past what a frame counter holds are no frame of ours.
  if (significant != std::string::npos && digits.size() - significant > 18) return std::nullopt;
  return ExrFrame{.stem = match[1], .frame = std::stoll(digits)};
}

std::optional<ExrSequence> exr_sequence_of(const std::vector<std::string>& names) {
  std::map<std::string, std::vector<long long>> by_stem;
  for (const std::string& name : names) {
    if (const std::optional<ExrFrame> frame = exr_frame_of(name)) by_stem[frame->stem].push_back(frame->frame);
  }
  if (by_stem.empty()) return std::nullopt;
  // The map is ordered by stem and `max_element` returns the first of equals, so the choice does
  // not depend on the order the folder was listed in.
  const auto most = std::max_element(by_stem.begin(), by_stem.end(), [](const auto& a, const auto& b) {
    return a.second.size() < b.second.size();
  });
  ExrSequence sequence{.stem = most->first, .frames = most->second, .complete = true};
  std::sort(sequence.frames.begin(), sequence.frames.end());
  for (std::size_t i = 0; i < sequence.frames.size(); ++i) {
    // Sorted numbers must equal the first plus their index. In 5, 6, 8 the third should be 7; in
    // 1, 2, 2 it should be 3, so a repeat fails as a gap does.
    if (sequence.frames[i] != sequence.frames.front() + static_cast<long long>(i)) sequence.complete = false;
  }
  return sequence;
}

std::string exr_input_pattern(const stdfs::path& exr_dir, const std::string& stem) {
  std::string escaped;
  for (const char c : stem) {
    escaped.push_back(c);
    // A stem of "50%" yields "50%%_%06d.exr", leaving the frame number as the stem's only format
    // field.
    if (c == '%') escaped.push_back('%');
  }
  return (exr_dir / (escaped + "_%06d.exr")).string();
}

std::vector<std::string> prores_command(const std::string& ffmpeg, long long fps, long long first,
                                        const std::string& pattern, const std::string& out_path) {
  const std::string filters =
      "scale=in_range=pc:out_range=tv:out_color_matrix=bt709,"
      "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,"
      "format=yuv444p10le";
  // FFmpeg applies options to the file that follows them, so the frame rate and start number must
  // stay before `-i`, and the codec and colour options between the input and the output. `-y`
  // overwrites an existing movie without asking.
  return {ffmpeg,           "-hide_banner",     "-loglevel",     "error",     "-y",
          "-framerate",     std::to_string(fps), "-start_number", std::to_string(first),
          "-i",             pattern,            "-vf",           filters,     "-c:v",
          "prores_ks",      "-profile:v",       "4",             "-color_range", "tv",
          "-colorspace",    "bt709",            "-color_primaries", "bt709",  "-color_trc",
          "bt709",          "-movflags",        "+write_colr",   "-vendor",   "apl0",
          "-f",             "mov",              out_path};
}

bool _stitch_exr_to_prores_mov(const stdfs::path& exr_dir, const stdfs::path& out_path, const Json& fps) {
  const std::optional<std::string> ffmpeg = _resolve_ffmpeg_for_dump();
  std::error_code ec;
  // `FFMPEG_BIN` comes back unchecked from the lookup, so its existence is tested here.
  if (!ffmpeg || ffmpeg->empty() || !stdfs::exists(*ffmpeg, ec)) {
    debug("ffmpeg not on PATH \u2014 cannot write ProRes mov");
    return false;
  }
  std::vector<std::string> names;
  // A folder that cannot be opened sets `ec` and yields no names, which ends in the "no EXR
  // frames" answer below.
  for (stdfs::directory_iterator it(exr_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name.ends_with(".exr") && !it->is_directory(kind)) names.push_back(name);
  }
  const std::optional<ExrSequence> sequence = exr_sequence_of(names);
  if (!sequence) {
    debug("no EXR frames to stitch in " + exr_dir.string());
    return false;
  }
  // FFmpeg's numbered input stops at a missing number, so a gap would give a movie that is too
  // short.
  if (!sequence->complete) {
    debug("refusing to stitch a gapped sequence in " + exr_dir.string());
    return false;
  }
  // Built outside the try, so an fps that does not convert reaches the caller instead of becoming
  // false.
  const std::vector<std::string> command =
      prores_command(*ffmpeg, values::to_int(fps), sequence->frames.front(),
                     exr_input_pattern(exr_dir, sequence->stem), out_path.string());
  try {
    const Finished finished = run_captured(command);
    if (finished.status != 0) {
      debug("ffmpeg ProRes encode failed: " + first_characters(text::trim(finished.err), ERROR_TEXT_LIMIT));
      return false;
    }
    debug("ProRes 4444 written: " + out_path.string());
    return true;
  } catch (const std::exception& e) {
    debug(std::string("ffmpeg ProRes encode exception: ") + e.what());
    return false;
  }
}

}  // namespace twk::void_host
