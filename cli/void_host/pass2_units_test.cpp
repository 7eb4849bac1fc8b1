// void_host's second-pass pieces in process: the stitch (with a recording
// FFmpeg and the real one), the warped-noise cache and repeatable noise, the
// noise warp's replacements, and the run's numbers.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ATen/ATen.h>
#include <ATen/Context.h>

#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <map>

#include "cli/void_host/pass2.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/stitch.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "models/void/fixture.hpp"
#include "models/void/npy.hpp"
#include "models/void/synthetic_clip.hpp"
#include "cli/void_host/stderr_capture_test.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;

// An environment variable set (or unset) for the guard's life.
class EnvSet {
 public:
  // The old value is copied into kept_ before anything is set, since the pointer getenv returns
  // may no longer hold after setenv or unsetenv. An empty `value` unsets the variable, which is
  // not the same as setting it to an empty string.
  EnvSet(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) kept_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty. Guards in one
  // scope end in reverse order, so two on the same name would unwind to the first value.
  ~EnvSet() {
    if (kept_) {
      ::setenv(name_, kept_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, when its own life ended.
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  // The pointer is held, not the text, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> kept_;
};

// Writes one byte and replaces what was there, so it also moves the modification time of the file
// and, for a new file, of its folder.
void touch(const stdfs::path& path) { fs::write_atomic(path, "x"); }

// An executable "ffmpeg" in `folder` that records its command line, one item a
// line, in `folder`/args, says `err` on standard error and exits with `status`.
stdfs::path recording_ffmpeg(const stdfs::path& folder, int status = 0, const std::string& err = "") {
  // `err` is pasted between single quotes in the shell script, so it must not hold a single quote
  // itself. It is printed without a newline, spaces included. The record is opened with ">", so
  // only the last run's command line is kept.
  stdfs::create_directories(folder);
  const stdfs::path program = folder / "ffmpeg";
  fs::write_atomic(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (folder / "args").string() +
                                "\"\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
  // Without the execute bit the script could not be started as a program.
  stdfs::permissions(program, stdfs::perms::owner_all);
  return program;
}

// A missing record leaves the stream failed and the list empty, which the tests read as "FFmpeg
// was not started".
std::vector<std::string> recorded(const stdfs::path& folder) {
  std::ifstream in(folder / "args");
  std::vector<std::string> items;
  for (std::string line; std::getline(in, line);) items.push_back(line);
  return items;
}

TEST(ExrFrames, NamesAreReadAsTheDeliveryWritesThem) {
  struct Case {
    std::string name;
    std::optional<std::string> stem;
    // Cases without a stem leave this at 0; it is not compared for them.
    long long frame = 0;
  };
  // The frame number is what follows the last underscore, at least six digits long:
  // "a_000002_000003.exr" gives stem "a_000002" and frame 3, and five digits are refused. What
  // counts is the value, not the length, so 25 digits that come to 1 are read, while
  // 123456789012345678901 does not fit a long long and is refused.
  const std::vector<Case> cases = {
      {"plate_001001.exr", "plate", 1001},   {"a_b_000001.exr", "a_b", 1},
      {"a_000002_000003.exr", "a_000002", 3}, {"plate_1234567.exr", "plate", 1234567},
      {"x__000001.exr", "x_", 1},            {"50%_plate_000010.exr", "50%_plate", 10},
      {"plate_01001.exr", std::nullopt},     {"plate_001001.png", std::nullopt},
      {"_000001.exr", std::nullopt},         {"plate_001001.exr.bak", std::nullopt},
      {"plate-001001.exr", std::nullopt},    {"plate_0000000000000000000000001.exr", "plate", 1},
      {"plate_123456789012345678901.exr", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ExrFrame> frame = exr_frame_of(c.name);
    // ASSERT, because the lines below dereference the expected stem and must not run when only one
    // side has a value.
    ASSERT_EQ(frame.has_value(), c.stem.has_value()) << c.name;
    if (!frame) continue;
    EXPECT_EQ(frame->stem, *c.stem) << c.name;
    EXPECT_EQ(frame->frame, c.frame) << c.name;
  }
}

TEST(Stitch, TheCommandLineIsTheProResEncodeItemByItem) {
  // -framerate and -start_number stand before -i because FFmpeg applies options to the file that
  // follows them. The three pieces after -vf have no commas between them, so they join into one
  // filter item. Later tests pick items out by position: 0 the program, 6 the rate, 8 the first
  // frame, 10 the input pattern.
  const std::vector<std::string> expected = {
      "/opt/ff/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-framerate", "24", "-start_number", "1001",
      "-i", "/d/plate_%06d.exr", "-vf",
      "scale=in_range=pc:out_range=tv:out_color_matrix=bt709,setparams=color_primaries=bt709:color_trc=bt709:"
      "colorspace=bt709:range=tv,format=yuv444p10le",
      "-c:v", "prores_ks", "-profile:v", "4", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries",
      "bt709", "-color_trc", "bt709", "-movflags", "+write_colr", "-vendor", "apl0", "-f", "mov", "/o/p.mov"};
  const std::vector<std::string> command = prores_command("/opt/ff/ffmpeg", 24, 1001, "/d/plate_%06d.exr", "/o/p.mov");
  ASSERT_EQ(command.size(), 32u);
  EXPECT_EQ(command, expected);
  // FFmpeg reads the input name as a pattern, so a percent sign belonging to the stem is doubled;
  // left single, it would be taken for the start of a number field.
  EXPECT_EQ(exr_input_pattern("/d", "50%_plate"), "/d/50%%_plate_%06d.exr");
}

// googletest builds a new fixture object for each test, so each has its own temp folder. Neither
// frames() nor bin() exists until something creates it.
class StitchFolder : public ::testing::Test {
 protected:
  stdfs::path frames() const { return dir_.path() / "frames"; }
  stdfs::path bin() const { return dir_.path() / "bin"; }
  // Adds to what the folder already holds; a caller that wants just these names must clear it
  // first.
  void write_frames(const std::vector<std::string>& names) const {
    stdfs::create_directories(frames());
    for (const std::string& name : names) touch(frames() / name);
  }
  fs::TempDir dir_{"twk-void-stitch-"};
};

TEST_F(StitchFolder, EachFolderEitherReachesFFmpegWithItsSequenceOrIsRefusedSayingWhy) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    // The input pattern, then the first frame number as text, in the form FFmpeg should receive
    // them.
    std::optional<std::vector<std::string>> pattern_and_start;  // none: FFmpeg is not started
    std::string line;
  };
  const std::string folder = frames().string();
  // A sequence must hold each number from first to last once. 1001 and 1003 leave a gap;
  // "plate_001001" and "plate_0001001" are both 1001, and that is refused with the same words.
  // With two stems the one with more frames is taken: three of "plate" beat one of "other", though
  // "other" sorts first. Files of other kinds are passed over.
  const std::vector<Case> cases = {
      {"a gap", {"plate_001001.exr", "plate_001003.exr"}, std::nullopt,
       "refusing to stitch a gapped sequence in " + folder},
      {"a number twice", {"plate_001001.exr", "plate_0001001.exr", "plate_001002.exr"}, std::nullopt,
       "refusing to stitch a gapped sequence in " + folder},
      {"five digits", {"plate_01001.exr", "plate_01002.exr"}, std::nullopt, "no EXR frames to stitch in " + folder},
      {"pictures of another kind", {"plate_001001.png"}, std::nullopt, "no EXR frames to stitch in " + folder},
      {"a lesser stem", {"plate_001001.exr", "plate_001002.exr", "plate_001003.exr", "other_000001.exr", "note.txt"},
       std::vector<std::string>{folder + "/plate_%06d.exr", "1001"}, "ProRes 4444 written: /o/p.mov"},
      {"one frame", {"solo_000007.exr"}, std::vector<std::string>{folder + "/solo_%06d.exr", "7"},
       "ProRes 4444 written: /o/p.mov"},
  };
  recording_ffmpeg(bin());
  // With this folder as the whole search path, an installed ffmpeg cannot be picked up instead.
  // The script still runs because it names /bin/sh in full.
  const EnvSet path("PATH", bin().string());
  for (const Case& c : cases) {
    stdfs::remove_all(frames());
    // A record left by the case before would make a refused folder look as if FFmpeg had run.
    stdfs::remove(bin() / "args");
    write_frames(c.names);
    StderrCapture err;
    // The recording program makes no movie, yet true is expected for the accepted folders: success
    // follows from its exit status of 0.
    const bool written = _stitch_exr_to_prores_mov(frames(), "/o/p.mov", 24.9);
    const std::vector<std::string> lines = err.lines();
    EXPECT_EQ(written, c.pattern_and_start.has_value()) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{"[void_cli] " + c.line}) << c.what;
    const std::vector<std::string> items = recorded(bin());
    // A refusal must come before the program is started, not after a failed encode, so there may
    // be no record at all.
    if (!c.pattern_and_start) {
      EXPECT_TRUE(items.empty()) << c.what;
      continue;
    }
    // Stops the test here if the count is off, since the checks below index into the list.
    ASSERT_EQ(items.size(), 32u) << c.what;
    EXPECT_EQ(items[0], (bin() / "ffmpeg").string());
    EXPECT_EQ(items[6], "24") << "the frame rate cut toward zero";
    EXPECT_EQ(items[8], (*c.pattern_and_start)[1]) << c.what;
    EXPECT_EQ(items[10], (*c.pattern_and_start)[0]) << c.what;
  }
  // The frame rate must be a number: that reaches the caller.
  write_frames({"plate_000001.exr"});
  // A bad rate is thrown, unlike a refused folder or a failed encode, which come back as false
  // with a line on standard error.
  EXPECT_THROW(_stitch_exr_to_prores_mov(frames(), "/o/p.mov", "fast"), ValueError);
}

TEST_F(StitchFolder, FFmpegIsFoundOnTheSearchPathFirstAndItsFailuresAreSaid) {
  const stdfs::path elsewhere = dir_.path() / "elsewhere";
  // The padding around the message is there to be trimmed; the line expected further down has
  // none.
  recording_ffmpeg(elsewhere, 1, "  Error opening input: no such file  ");
  stdfs::create_directories(bin());
  {
    const EnvSet path("PATH", bin().string());
    // Unset so that a setting of the machine running the tests cannot supply a program.
    const EnvSet given("FFMPEG_BIN", std::nullopt);
    EXPECT_EQ(_resolve_ffmpeg_for_dump(), std::nullopt);
    // A valid frame is in place so that the missing program is what gets reported, not an empty
    // folder. The later blocks use the same frame.
    write_frames({"plate_000001.exr"});
    StderrCapture err;
    EXPECT_FALSE(_stitch_exr_to_prores_mov(frames(), dir_.path() / "p.mov", 30));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[void_cli] ffmpeg not on PATH \u2014 cannot write ProRes mov"});
  }
  {
    const EnvSet path("PATH", bin().string());
    // The search path holds no ffmpeg here, so the variable is the fallback that gets used.
    const EnvSet given("FFMPEG_BIN", (elsewhere / "ffmpeg").string());
    EXPECT_EQ(_resolve_ffmpeg_for_dump(), (elsewhere / "ffmpeg").string());
    StderrCapture err;
    EXPECT_FALSE(_stitch_exr_to_prores_mov(frames(), dir_.path() / "p.mov", 30));
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[void_cli] ffmpeg ProRes encode failed: Error opening input: no such file"});
  }
  {
    recording_ffmpeg(bin());
    // Both places now have a program, and the one on the search path wins over FFMPEG_BIN. A
    // folder in PATH that does not exist is passed over.
    const EnvSet path("PATH", "/nonexistent:" + bin().string());
    const EnvSet given("FFMPEG_BIN", (elsewhere / "ffmpeg").string());
    EXPECT_EQ(_resolve_ffmpeg_for_dump(), (bin() / "ffmpeg").string());
  }
  {
    // A program that cannot be started is said, not raised.
    const EnvSet path("PATH", dir_.path().string());
    // The variable names a folder, which exists but cannot be executed, so the failure comes at
    // the start of the program rather than in the lookup.
    const EnvSet given("FFMPEG_BIN", frames().string());
    StderrCapture err;
    EXPECT_FALSE(_stitch_exr_to_prores_mov(frames(), dir_.path() / "p.mov", 30));
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Just the beginning is compared, as the rest is the error's own text.
    EXPECT_TRUE(lines[0].starts_with("[void_cli] ffmpeg ProRes encode exception: ")) << lines[0];
  }
}

// What ffprobe says of the movie's first video stream, by key.
std::map<std::string, std::string> stream_tags(const stdfs::path& movie) {
  // -count_frames makes ffprobe decode the stream, so nb_read_frames is what can really be read
  // and not merely what the file's header states. The output format gives bare key=value lines.
  process::Child child = process::spawn(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=codec_name,profile,pix_fmt,color_range,color_space,color_primaries,nb_read_frames", "-of",
       "default=noprint_wrappers=1", movie.string()},
      {.out = process::Stream::Pipe});
  process::LineReader reader(child.stdout_fd());
  std::map<std::string, std::string> fields;
  while (const std::optional<std::string> line = reader.read_line()) {
    // Cut at the first equals sign, so a value may contain more of them; a line without one is
    // skipped.
    const std::size_t equals = line->find('=');
    if (equals != std::string::npos) fields[line->substr(0, equals)] = line->substr(equals + 1);
  }
  // Waited for after the pipe has been read to its end; a child blocked on a full pipe would
  // otherwise never exit. The status is not looked at: a failed ffprobe leaves fields missing, and
  // the comparison in the test catches that.
  child.wait();
  return fields;
}

TEST_F(StitchFolder, TheRealFFmpegMakesAProResMovieAlsoOfAPercentStemAndOfOneFrame) {
  ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 0);
  ASSERT_TRUE(_resolve_ffmpeg_for_dump()) << "ffmpeg is installed by scripts/install-deps";
  // 36 rows by 64 columns of 32-bit floats, the kind of picture OpenCV stores as EXR.
  const cv::Mat picture(36, 64, CV_32FC3, cv::Scalar(0.2, 0.5, 0.8));
  struct Case {
    std::string stem;
    int count;
  };
  // The percent stem shows that the doubled sign is read back by FFmpeg as one; if it were not, no
  // input file would be found.
  for (const Case& c : {Case{"50%_plate", 3}, Case{"solo", 1}}) {
    stdfs::remove_all(frames());
    stdfs::create_directories(frames());
    for (int i = 0; i < c.count; ++i) {
      // The single digit of i completes a six-digit number: 001000, 001001, 001002. A count above
      // ten would break the run, since i = 10 gives "0010010", which is 10010.
      ASSERT_TRUE(cv::imwrite((frames() / (c.stem + "_00100" + std::to_string(i) + ".exr")).string(), picture));
    }
    const stdfs::path movie = dir_.path() / (c.stem + ".mov");
    StderrCapture err;
    ASSERT_TRUE(_stitch_exr_to_prores_mov(frames(), movie, 24)) << testing::PrintToString(err.lines());
    // FFmpeg's decoder reads every 4444 stream at 12 bits, whatever it was encoded from.
    std::map<std::string, std::string> fields = stream_tags(movie);
    EXPECT_TRUE(fields["pix_fmt"].starts_with("yuv444p")) << fields["pix_fmt"];
    // Taken out once checked by its prefix, so that the remaining fields can be compared as one
    // whole map.
    fields.erase("pix_fmt");
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"codec_name", "prores"},
                                                           {"profile", "4444"},
                                                           {"color_range", "tv"},
                                                           {"color_space", "bt709"},
                                                           {"color_primaries", "bt709"},
                                                           {"nb_read_frames", std::to_string(c.count)}}))
        << c.stem;
  }
}

// ---------------------------------------------------------------- the noise cache

TEST(NoiseCache, TheKeyIsSpelledAsTheCacheHasAlwaysKeyedIt) {
  // The parts are path, modification time in nanoseconds, size in bytes, frames x height x width,
  // latent channels, the warp's two fixed settings and the repeatable switch. Entries are found by
  // a hash of this text, so any change in spelling, even the capital in "False", would orphan the
  // entries already on disk.
  EXPECT_EQ(noise_cache_key("D:\\runs\\shot010\\pass1.mp4", 1700000000123456789, 5123, 85, 384, 672, 8, false),
            "D:\\runs\\shot010\\pass1.mp4|1700000000123456789|5123|85x384x672|latent=8|FRAME=0.5,FLOW=8|"
            "repeatable=False");
  EXPECT_TRUE(noise_cache_key("m", 1, 2, 3, 4, 5, 6, true).ends_with("|repeatable=True"));
}

// Tests of the cache folder's naming and eviction, each with its own root and an 11-byte movie
// whose path, time and size go into the key.
class NoiseFolder : public ::testing::Test {
 protected:
  // Both variables are cleared first, because one turns the cache off and the other changes the
  // key. noise_cache_root() hands out the setting itself, so assigning to it redirects the calls
  // that follow.
  void SetUp() override {
    ::unsetenv("TARNWICK_VOID_NOISE_CACHE");
    ::unsetenv("TARNWICK_VOID_REPEATABLE_NOISE");
    noise_cache_root() = dir_.path() / "cache" / "void_warped_noise";
    movie_ = dir_.path() / "shot010" / "pass1.mp4";
    stdfs::create_directories(movie_.parent_path());
    fs::write_atomic(movie_, "movie bytes");
  }
  // Sets access and modification time to a whole second. AT_SYMLINK_NOFOLLOW makes it act on a
  // link itself rather than on its target. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void set_mtime(const stdfs::path& path, long long seconds) const {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Height and width stay fixed, so tests vary just the frame count and the latent channels.
  std::optional<stdfs::path> entry(long long frames = 85, long long latent = 8) const {
    return _warped_noise_cache_dir(movie_, frames, 384, 672, latent);
  }
  fs::TempDir dir_{"twk-void-noise-"};
  stdfs::path movie_;
};

TEST_F(NoiseFolder, EachPartOfTheKeyNamesAnotherEntry) {
  const std::optional<stdfs::path> plain = entry();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->parent_path(), noise_cache_root());
  struct stat status {};
  ASSERT_EQ(::stat(movie_.c_str(), &status), 0);
  // The key is rebuilt from the file's own stat: seconds times 1000000000 plus nanoseconds, and 11
  // for the bytes of "movie bytes".
  const std::string key = noise_cache_key(movie_.string(),
                                          status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec, 11, 85, 384,
                                          672, 8, false);
  // The folder name is the first 24 of the 40 hex digits of the key's SHA-1.
  EXPECT_EQ(plain->filename(), hash::sha1_hex(key).substr(0, 24));

  // Each name added below differs from an earlier one in a single part of the key, so two equal
  // names would mean that part is being ignored.
  std::vector<std::string> names = {plain->filename().string()};
  names.push_back(entry(86)->filename().string());
  names.push_back(entry(85, 16)->filename().string());
  {
    const EnvSet repeatable("TARNWICK_VOID_REPEATABLE_NOISE", "1");
    names.push_back(entry()->filename().string());
  }
  set_mtime(movie_, 1600000000);
  names.push_back(entry()->filename().string());
  fs::write_atomic(movie_, "movie bytes!");
  // Put back to the time used just before, so that the size, now 12 bytes instead of 11, is the
  // only difference.
  set_mtime(movie_, 1600000000);
  names.push_back(entry()->filename().string());
  // Sorted first because std::unique only notices equal neighbours; getting the end back means
  // there was no repeat.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << testing::PrintToString(names);

  {
    const EnvSet off("TARNWICK_VOID_NOISE_CACHE", "0");
    EXPECT_EQ(entry(), std::nullopt);
  }
  // A movie that cannot be read has no key, and that gives no entry instead of an exception.
  stdfs::remove(movie_);
  EXPECT_EQ(entry(), std::nullopt);
}

TEST_F(NoiseFolder, EvictionCutsBackToSixteenOldestFirstSparingTheOneKept) {
  struct Case {
    std::string what;
    int folders;
    int keep;                         // index by age, oldest 0
    std::vector<int> removed;         // indexes by age
  };
  // The kept folder counts toward the sixteen but is not removed itself. With 17 folders and the
  // oldest kept, the next oldest, index 1, goes in its place; with 18, two go; with exactly 16,
  // none.
  const std::vector<Case> cases = {
      {"keep the newest", 17, 16, {0}},
      {"keep the oldest", 17, 0, {1}},
      {"eighteen", 18, 17, {0, 1}},
      {"sixteen", 16, 0, {}},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(noise_cache_root());
    stdfs::create_directories(noise_cache_root());
    std::vector<stdfs::path> folders;
    for (int i = 0; i < c.folders; ++i) {
      folders.push_back(noise_cache_root() / ("entry" + std::to_string(100 + i)));
      stdfs::create_directories(folders.back());
      touch(folders.back() / "noises.npy");
    }
    // Files in the root are no entries.
    touch(noise_cache_root() / "stray.txt");
    // Ages set last: a folder's time moves with what is written in it.
    for (int i = 0; i < c.folders; ++i) set_mtime(folders[static_cast<std::size_t>(i)], 1600000000 + 60 * i);
    StderrCapture err;
    _evict_noise_cache(folders[static_cast<std::size_t>(c.keep)]);
    std::vector<std::string> expected_lines;
    // The lines are expected oldest first, in the order the folders are removed.
    for (const int i : c.removed) expected_lines.push_back("[void_cli] noise cache evicted: entry" + std::to_string(100 + i));
    EXPECT_EQ(err.lines(), expected_lines) << c.what;
    for (int i = 0; i < c.folders; ++i) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
      EXPECT_EQ(stdfs::exists(folders[static_cast<std::size_t>(i)]), !gone) << c.what << " " << i;
    }
    EXPECT_TRUE(stdfs::exists(noise_cache_root() / "stray.txt")) << c.what;
  }
}

TEST_F(NoiseFolder, AnEvictedLinkGoesAloneAndAMissingRootIsNoFailure) {
  stdfs::remove_all(noise_cache_root());
  // The root has just been removed, so this call passes simply by not throwing.
  _evict_noise_cache(noise_cache_root() / "none");
  stdfs::create_directories(noise_cache_root());
  const stdfs::path outside = dir_.path() / "outside";
  stdfs::create_directories(outside);
  touch(outside / "precious");
  stdfs::create_directory_symlink(outside, noise_cache_root() / "alink");
  // The link itself is new, but its target is made older than all sixteen folders. That makes the
  // link the one to go out of 17 entries, which holds only if age is read through the link.
  set_mtime(outside, 1500000000);
  for (int i = 0; i < 16; ++i) {
    const stdfs::path folder = noise_cache_root() / ("entry" + std::to_string(i));
    stdfs::create_directories(folder);
    set_mtime(folder, 1600000000 + i);
  }
  _evict_noise_cache(noise_cache_root() / "entry15");
  // Asks about the link itself; exists() would follow it to the target.
  EXPECT_FALSE(stdfs::is_symlink(noise_cache_root() / "alink"));
  // Removing the entry must drop the link and not empty the folder it points to.
  EXPECT_TRUE(stdfs::exists(outside / "precious"));
}

// ---------------------------------------------------------------- repeatable noise

TEST(RepeatableNoise, BooleanImagesGoThroughAsWholeNumbersAndOthersAsTheyAre) {
  const runtime::ScatterAddImage own = &runtime::own_torch_scatter_add_image;
  const runtime::ScatterAddImage safe = bool_safe(own);
  // x holds the column and y the row for each pixel in reading order, so the four pixels land in
  // two cells of the top row.
  const at::Tensor x = at::tensor({0.f, 0.f, 1.f, 1.f}).view({2, 2});
  const at::Tensor y = at::zeros({2, 2});
  // Pixels 0 and 1 land on (0, 0), 2 and 3 on (0, 1): one of each pair is set.
  const at::Tensor flags = at::tensor({1, 0, 0, 1}).view({1, 2, 2}).to(c10::kBool);
  // The set flag comes first in one pair (1, 0) and last in the other (0, 1). Both cells must end
  // up true, which a plain "last write wins" would miss for the first pair.
  const at::Tensor marked = safe(flags, x, y, 2, 2);
  EXPECT_EQ(marked.scalar_type(), c10::kBool);
  EXPECT_TRUE(at::equal(marked, at::tensor({1, 1, 0, 0}).view({1, 2, 2}).to(c10::kBool))) << marked;
  const at::Tensor image = at::tensor({1.f, 2.f, 3.f, 4.f}).view({1, 2, 2});
  // An image that is not boolean must give exactly what the wrapped function gives.
  EXPECT_TRUE(at::equal(safe(image, x, y, 2, 2), own(image, x, y, 2, 2)));
}

TEST(RepeatableNoise, TheScopePutsTheDeterministicFlagAndTheFunctionBackEitherWay) {
  using Own = at::Tensor (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&, std::int64_t, std::int64_t);
  // target() returns null unless the std::function holds precisely this pointer type, so a wrapper
  // lambda around the same function counts as not in place.
  const auto own_in_place = [] {
    const auto* held = runtime::rp().torch_scatter_add_image.target<Own>();
    return held != nullptr && *held == &runtime::own_torch_scatter_add_image;
  };
  // Both starting values are tried, since a scope that simply switched the flag off at its end
  // would pass with false alone.
  for (const bool before : {false, true}) {
    at::globalContext().setDeterministicAlgorithms(before, false);
    {
      const RepeatableNoiseWarp scope;
      EXPECT_TRUE(at::globalContext().deterministicAlgorithms());
      EXPECT_FALSE(own_in_place());
    }
    EXPECT_EQ(at::globalContext().deterministicAlgorithms(), before);
    EXPECT_TRUE(own_in_place());
    // Unwinding destroys the scope before the handler is entered, so the checks after the empty
    // catch see the state it put back.
    try {
      const RepeatableNoiseWarp scope;
      throw RuntimeError("the warp failed");
    } catch (const RuntimeError&) {
    }
    EXPECT_EQ(at::globalContext().deterministicAlgorithms(), before);
    EXPECT_TRUE(own_in_place());
  }
  // The flag belongs to the whole process; it is left off for the tests that follow.
  at::globalContext().setDeterministicAlgorithms(false, false);
  {
    // The value is read with surrounding spaces and letter case ignored.
    const EnvSet on("TARNWICK_VOID_REPEATABLE_NOISE", " Yes ");
    EXPECT_TRUE(_repeatable_noise_wanted());
  }
  const EnvSet off("TARNWICK_VOID_REPEATABLE_NOISE", std::nullopt);
  EXPECT_FALSE(_repeatable_noise_wanted());
}

// ---------------------------------------------------------------- the noise warp's replacements

TEST(RaftFrom, TheClassIsRememberedPerBaseAndWeightsAndLoadsTheFileForEachInstance) {
  fs::TempDir dir("twk-void-raft-");
  const runtime::FixtureTree tree = runtime::write_fixture(dir.path() / "install");
  const runtime::RaftClassPtr base = runtime::rp().raft_optical_flow;
  const runtime::RaftClassPtr made = _raft_from(base, tree.raft_weights);
  EXPECT_EQ(made->base, base);
  // The pointers are compared, so this asks for the very same class object and not an equal one.
  EXPECT_EQ(_raft_from(base, tree.raft_weights), made);
  const std::unique_ptr<runtime::RaftOpticalFlow> flow = made->construct(std::nullopt, "large");
  EXPECT_EQ(flow->version, "large");
  EXPECT_EQ(flow->device, std::nullopt);
  // Checked with ASSERT because the next line dereferences it.
  ASSERT_NE(flow->model, nullptr);
  // The network must come out in evaluation mode, as it is used for flow and not trained.
  EXPECT_FALSE(flow->model->is_training());
  try {
    made->construct(std::string("cpu"), "small");
    // Reached only if nothing was thrown. FAIL returns from the test and is not an exception, so
    // the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "only RAFT-large is installed, asked 'small'");
  }
  try {
    // A path not asked for before is checked at once, before any class is made for it.
    _raft_from(base, dir.path() / "none.safetensors");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "RAFT-large weights not found at " + (dir.path() / "none.safetensors").string());
  }
  // Remembered: the file is missed only when an instance is made.
  stdfs::remove(tree.raft_weights);
  EXPECT_EQ(_raft_from(base, tree.raft_weights), made);
  try {
    made->construct(std::nullopt, "large");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The remembered class skips that check, so the error here must come from loading the file and
    // must not carry the check's words.
    EXPECT_EQ(std::string(e.what()).find("RAFT-large weights not found"), std::string::npos) << e.what();
  }
}

TEST(NoiseFramePicks, EvenlySpacedIndexesAreCutTowardZero) {
  struct Case {
    long long frames, latent_t;
    std::vector<long long> picks;
  };
  // The indexes run evenly from 0 to frames - 1. For 5 frames and 8 picks the step is 4/7, giving
  // 0, 0.57, 1.14, 1.71, 2.29, 2.86, 3.43, 4, cut to 0 0 1 1 2 2 3 4. For 85 and 22 the step is
  // exactly 4. A single pick is frame 0.
  const std::vector<Case> cases = {
      {72, 18, {0, 4, 8, 12, 16, 20, 25, 29, 33, 37, 41, 45, 50, 54, 58, 62, 66, 71}},
      {5, 8, {0, 0, 1, 1, 2, 2, 3, 4}},
      {72, 1, {0}},
      {85, 22, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84}},
  };
  for (const Case& c : cases) EXPECT_EQ(noise_frame_picks(c.frames, c.latent_t), c.picks) << c.frames;
}

TEST(LoadAndResize, TheNoiseIsPickedThenResizedToTheLatentGrid) {
  fs::TempDir dir("twk-void-fit-");
  // Frame f, channel c holds f + c / 100 everywhere.
  const at::Tensor frames = at::arange(85, at::kFloat).view({85, 1, 1, 1});
  const at::Tensor channels = at::arange(16, at::kFloat).div(100).view({1, 1, 1, 16});
  // expand() only repeats a view of small tensors; contiguous() gives it real memory before it is
  // saved. The 24 x 42 picture is half the 48 x 84 grid, so both picking and resizing are needed.
  const at::Tensor noise = (frames + channels).expand({85, 24, 42, 16}).contiguous();
  const stdfs::path half = dir.path() / "half.npy";
  runtime::npy::own_save(half, noise.to(at::kHalf));
  // The grid is given as frames, height, width, channels; the result is batch, frames, channels,
  // height, width.
  const at::Tensor fitted = VoidServer::_load_and_resize_warped_noise(half, {22, 48, 84, 16}, "cpu", "bfloat16");
  EXPECT_EQ(fitted.sizes(), (std::vector<std::int64_t>{1, 22, 16, 48, 84}));
  EXPECT_EQ(fitted.scalar_type(), c10::kBFloat16);
  const std::vector<long long> picks = noise_frame_picks(85, 22);
  for (std::size_t i = 0; i < picks.size(); ++i) {
    // Channel 3 adds 0.03 to the frame number. Between 64 and 128 a bfloat16 moves in steps of
    // 0.5, so rounding can be off by up to 0.25; 0.3 allows for that and still tells neighbouring
    // frames apart.
    EXPECT_NEAR(fitted[0][static_cast<std::int64_t>(i)][3][10][20].item<float>(), picks[i] + 0.03, 0.3) << i;
  }
  // Already of the grid, as (frames, channels, height, width): only reordered.
  const at::Tensor exact = at::randn({22, 16, 48, 84});
  const stdfs::path tchw = dir.path() / "tchw.npy";
  runtime::npy::own_save(tchw, exact);
  // Compared exactly, so no interpolation may touch noise that already fits. The [0] drops the
  // batch dimension.
  EXPECT_TRUE(at::equal(VoidServer::_load_and_resize_warped_noise(tchw, {22, 48, 84, 16}, "cpu", "float32")[0], exact));
  const stdfs::path flat = dir.path() / "flat.npy";
  runtime::npy::own_save(flat, at::zeros({22, 48, 84}));
  // Three dimensions in the file, or three numbers in the grid on the next line, are refused with
  // ValueError rather than guessed at.
  EXPECT_THROW(VoidServer::_load_and_resize_warped_noise(flat, {22, 48, 84, 16}, "cpu", "float32"), ValueError);
  EXPECT_THROW(VoidServer::_load_and_resize_warped_noise(tchw, {22, 48, 84}, "cpu", "float32"), ValueError);
}

// ---------------------------------------------------------------- the run's numbers

TEST(Pass2Numbers, LengthsGridsNamesAndSizes) {
  // The length is cut down to a multiple of 4 plus 1: for 200, 199 / 4 is 49, and 49 * 4 + 1 is
  // 197. A length already of that form, such as 1 or 197, stays.
  EXPECT_EQ(pass2_video_length(1, 4), 1);
  EXPECT_EQ(pass2_video_length(197, 4), 197);
  EXPECT_EQ(pass2_video_length(200, 4), 197);
  // (85 - 1) / 4 + 1 is 22 latent frames, 384 / 8 is 48 and 672 / 8 is 84; the 16 channels pass
  // through.
  EXPECT_EQ(latent_grid(85, 4, 384, 672, 8, 16), (std::array<long long, 4>{22, 48, 84, 16}));
  EXPECT_EQ(pass2_sample_size("384x672"), (std::pair<long long, long long>{384, 672}));
  // Exactly two numbers above zero are accepted, height first.
  for (const std::string bad : {"384", "384x672x3", "axb", "", "0x672", "384x-672"}) {
    EXPECT_THROW(pass2_sample_size(bad), ValueError) << bad;
  }
  struct Name {
    Json video_name;
    std::string movie;
    std::string sequence;
  };
  // A slash becomes an underscore so that the name stays a single path component. Without a usable
  // name the movie's folder is taken, and "clip" when there is no folder name either, as for
  // "/p.mp4". "." and ".." would point at folders, so they become "clip" too, while dots inside a
  // name are kept. A number is written out as text.
  const std::vector<Name> names = {
      {"shot/010", "/r/x/p.mp4", "shot_010"},
      {"", "/r/shot020/p.mp4", "shot020"},
      {nullptr, "/p.mp4", "clip"},
      {".", "/r/x/p.mp4", "clip"},
      {"..", "/r/x/p.mp4", "clip"},
      {"a..b", "/r/x/p.mp4", "a..b"},
      {10, "/r/x/p.mp4", "10"},
  };
  for (const Name& n : names) EXPECT_EQ(pass2_sequence_name(n.video_name, n.movie), n.sequence) << n.video_name;
}

TEST(Pass2Numbers, TheResultMovieNeverReplacesAFile) {
  fs::TempDir dir("twk-void-result-");
  EXPECT_EQ(pass2_result_movie(dir.path(), "shot010").filename(), "shot010-fg=-1_pass2-0001.mp4");
  touch(dir.path() / "shot010-fg=-1_pass2-0001.mp4");
  touch(dir.path() / "shot010-fg=-1_pass2-0002.mp4");
  // This name lacks "_pass2" and the next belongs to another shot; neither may count. Two files
  // match, so the next number is 3.
  touch(dir.path() / "shot010-fg=-1-0001.mp4");
  touch(dir.path() / "shot011-fg=-1_pass2-0001.mp4");
  EXPECT_EQ(pass2_result_movie(dir.path(), "shot010").filename(), "shot010-fg=-1_pass2-0003.mp4");
  // 0002 and 0003 alone: the count names 0003, which is taken.
  stdfs::remove(dir.path() / "shot010-fg=-1_pass2-0001.mp4");
  touch(dir.path() / "shot010-fg=-1_pass2-0003.mp4");
  // The number starts at the count of matching files plus one and moves on while that name is
  // taken: 3, then 4.
  EXPECT_EQ(pass2_result_movie(dir.path(), "shot010").filename(), "shot010-fg=-1_pass2-0004.mp4");
}

TEST(Pass2Numbers, TheStepCallbackCountsFromOneAndHandsItsKwargsBack) {
  std::vector<Json> sent;
  emitter() = [&sent](const Json& message) { sent.push_back(message); };
  const runtime::StepCallback callback = denoise_callback("r", 10);
  runtime::Pipeline pipeline;
  const runtime::CallbackKwargs kwargs = {{"latents", at::ones({1})}};
  // The step index counts from zero, so 2 is reported as step 3 of 10.
  const runtime::CallbackKwargs back = callback(pipeline, 2, 800.0, kwargs);
  // is_same asks for the same tensor object, not equal values: the callback must hand its input on
  // untouched.
  EXPECT_TRUE(back.at("latents").is_same(kwargs.at("latents")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"id", "r"}, {"type", "progress"}, {"current", 3}, {"total", 10}, {"message", "denoise 3/10"}}));
}

// ---------------------------------------------------------------- making the noise in process

class MakingNoise : public ::testing::Test {
 protected:
  // The search path, the cache root and the emitter are process-wide, so they are set anew before
  // each test. The fixture tree has to be written before loaded() can use its paths.
  void SetUp() override {
    ::unsetenv("TARNWICK_VOID_REPEATABLE_NOISE");
    runtime::module_search_path().clear();
    tree_ = runtime::write_fixture(dir_.path() / "install");
    prompt_cache_root() = dir_.path() / "cache" / "void_prompt_embeds";
    const runtime::SyntheticClip clip = runtime::synthetic_clip({.frames = 5, .width = 96, .height = 64, .square = 16});
    runtime::write_movie_file(movie(), clip.plate);
    emitter() = [this](const Json& message) { sent_.push_back(message); };
  }
  stdfs::path movie() const { return dir_.path() / "pass1.mp4"; }
  // The server comes back with its second-pass pipeline already made, so the warp is the only work
  // left to the test.
  std::unique_ptr<VoidServer> loaded(const std::optional<stdfs::path>& raft_weights) const {
    auto server = std::make_unique<VoidServer>(tree_.void_root, tree_.model_path, tree_.pass1, tree_.pass2,
                                               raft_weights);
    server->_ensure_pipeline({{"pass", "pass2"}, {"gpu_memory_mode", "model_full_load"}});
    return server;
  }
  // The package's own flow class, and its own progress bar (which sends nothing).
  bool package_as_it_was(const runtime::RaftClassPtr& raft) {
    const std::size_t before = sent_.size();
    // Makes a bar of three and advances it once; if the server's reporting bar were still
    // installed, this would add a message to sent_.
    runtime::rp().tqdm(3)();
    return runtime::rp().raft_optical_flow == raft && sent_.size() == before;
  }
  fs::TempDir dir_{"twk-void-making-"};
  runtime::FixtureTree tree_;
  std::vector<Json> sent_;
};

TEST_F(MakingNoise, AWarpSaysItsStagesAndFramesAndAFolderWithTheFileIsAHit) {
  const std::unique_ptr<VoidServer> server = loaded(tree_.raft_weights);
  const runtime::RaftClassPtr raft = runtime::rp().raft_optical_flow;
  const stdfs::path out = dir_.path() / "entry";
  StderrCapture err;
  // Asks for 9 frames at height 64 and width 96. Flow is computed between neighbouring frames, so
  // 9 frames give the 8 progress messages checked below.
  const stdfs::path made = server->_generate_warped_noise(movie(), out, "r", 9, 64, 96);
  EXPECT_EQ(made, out / "noises.npy");
  ASSERT_EQ(sent_.size(), 2u + 8u);
  EXPECT_EQ(sent_[0], (Json{{"id", "r"}, {"type", "stage"}, {"message", "Noise warp: loading Pass 1 frames"}}));
  EXPECT_EQ(sent_[1], (Json{{"id", "r"}, {"type", "stage"}, {"message", "Noise warp: running optical-flow RAFT"}}));
  for (int i = 1; i <= 8; ++i) {
    // Two stage messages come first, so flow i is at index 1 + i.
    EXPECT_EQ(sent_[static_cast<std::size_t>(1 + i)],
              (Json{{"id", "r"}, {"type", "progress"}, {"current", i}, {"total", 8},
                    {"message", "Noise warp: RAFT flow " + std::to_string(i) + "/8"}}));
  }
  EXPECT_TRUE(package_as_it_was(raft));
  // 64 / 8 is 8 and 96 / 8 is 12: the noise is saved at the latent size, with 16 channels last.
  EXPECT_EQ(runtime::npy::own_load(made).sizes(), (std::vector<std::int64_t>{9, 8, 12, 16}));

  sent_.clear();
  // Ages the folder so that a refreshed time can be told from the one it was created with.
  const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, out.c_str(), old, 0);
  // The file is already there, so the same path must come back with no stage or progress message,
  // which shows that no warp was run.
  EXPECT_EQ(server->_generate_warped_noise(movie(), out, "r2", 9, 64, 96), made);
  EXPECT_TRUE(sent_.empty());
  // A hit must renew the folder's time. Eviction goes by that time, oldest first, so an entry in
  // use would otherwise be dropped as if forgotten.
  EXPECT_GT(stdfs::last_write_time(out).time_since_epoch(), stdfs::file_time_type::clock::now().time_since_epoch() -
                                                                   std::chrono::hours(1));
  const std::vector<std::string> lines = err.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[void_cli] saved warped noise -> " + made.string() +
                                                      " shape=(9, 8, 12, 16)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[void_cli] warped noise cached at " + made.string()), lines.end());
}

TEST_F(MakingNoise, MissingWeightsAndAFailedSaveLeaveThePackageAndTheFolderAsTheyWere) {
  // Taken before any server exists, as the class to compare with after each failure.
  const runtime::RaftClassPtr raft = runtime::rp().raft_optical_flow;
  {
    const std::unique_ptr<VoidServer> server = loaded(dir_.path() / "none.safetensors");
    try {
      server->_generate_warped_noise(movie(), dir_.path() / "a", "r", 5, 64, 96);
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "RAFT-large weights not found at " + (dir_.path() / "none.safetensors").string());
    }
    // The exception left in the middle of the work, yet the flow class and the progress bar must
    // be the package's own again.
    EXPECT_TRUE(package_as_it_was(raft));
  }
  const std::unique_ptr<VoidServer> server = loaded(tree_.raft_weights);
  // numpy() hands out the module's functions by reference, so replacing save affects the whole
  // process; this copy is what puts it back.
  const runtime::npy::ArrayModule kept = runtime::npy::numpy();
  runtime::npy::numpy().save = [](const stdfs::path& path, const at::Tensor&) {
    // Something is written before the throw, as on a disk that fills up halfway, so that there is
    // a partial file to clear away.
    fs::write_atomic(path, "\x93NUMPY half a fi");
    throw OSError("No space left on device", std::make_error_code(std::errc::no_space_on_device));
  };
  const stdfs::path out = dir_.path() / "b";
  EXPECT_THROW(server->_generate_warped_noise(movie(), out, "r", 5, 64, 96), OSError);
  // EXPECT_THROW records a failure and carries on, so this line is reached whether or not the
  // expected error came.
  runtime::npy::numpy() = kept;
  // The folder may remain but must be empty: a half-written noises.npy would be taken for a hit by
  // the next call.
  EXPECT_TRUE(stdfs::is_empty(out));
  EXPECT_TRUE(package_as_it_was(raft));
}

}  // namespace
}  // namespace twk::void_host
