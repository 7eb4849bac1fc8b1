/*
 * Checks how a clip finds its source, using real folders and project files that the fixture builds
 * in a temporary directory. The table tests wipe the clip root before each case, so no file leaks
 * from one case into the next. The later tests do the opposite and add or remove files step by
 * step on one root, so the order of their steps is part of what they prove. Frames and movies are
 * empty files, because these lookups go by name and existence and do not decode a pixel.
 */
#include <gtest/gtest.h>

#include "app/image/frame_io.hpp"
#include "app/image/jpeg_proxy.hpp"
#include "backend/clip_status/test_fixture.hpp"

namespace twk::clip_status {
namespace {

using SourcesTest = ClipFolderTest;

constexpr const char* SIDECAR = ".tarnwick/video_metadata.json";

TEST_F(SourcesTest, LinearDefaultFollowsTheFirstFrameAndTheMoviesTransfer) {
  struct Case {
    const char* what;
    const char* first_frame;             // none: no input
    std::optional<std::string> sidecar;  // none: no sidecar
    bool linear;
  };
  const Case cases[] = {
      {"EXR sequence alone", "f_1.exr", std::nullopt, true},
      {"EXR from a movie tagged linear", "f_1.exr",
       R"({"source_probe": {"color_transfer": " Linear "}})", true},
      {"EXR from a bt709 movie", "f_1.exr", R"({"source_probe": {"color_transfer": "bt709"}})",
       false},
      {"sidecar without a probe", "f_1.exr", R"({"fps": 24})", false},
      {"PNG sequence", "f_1.png", std::nullopt, false},
      {"no input", nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The clip is made again as well, so an input asset set in one case is not seen by the next.
    stdfs::remove_all(root);
    mkdir("");
    ClipEntry shot = clip();
    if (c.first_frame) {
      touch(std::string("plate/") + c.first_frame);
      shot.input_asset = ClipAsset(at("plate"), "sequence");
    }
    if (c.sidecar) touch(SIDECAR, *c.sidecar);
    EXPECT_EQ(shot.has_video_metadata(), c.sidecar.has_value()) << c.what;
    EXPECT_EQ(shot.should_default_input_linear(), c.linear) << c.what;
  }
  // Valid JSON that is not an object must give an empty transfer instead of failing on the lookup
  // of the probe.
  touch(SIDECAR, "[1, 2]");
  EXPECT_EQ(clip()._video_source_transfer(), "");
}

TEST_F(SourcesTest, SourceTypeComesFromTheClipMetadata) {
  struct Case {
    const char* what;
    std::optional<Json> clip_block;
    std::string type;
  };
  const Case cases[] = {
      {"no project file", std::nullopt, "unknown"},
      {"empty clip block", Json::object(), "unknown"},
      {"video", Json{{"source", {{"type", "video"}}}}, "video"},
      {"sequence", Json{{"source", {{"type", "sequence"}}}}, "sequence"},
      {"unknown type", Json{{"source", {{"type", "movie"}}}}, "unknown"},
      {"unknown type with a file name",
       Json{{"source", {{"type", "movie"}, {"filename", "a.mov"}}}}, "video"},
      {"source that is no map", Json{{"source", "a.mov"}}, "unknown"},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(root);
    mkdir("");
    // Skipped for the first case, because project_file would write a project file even without a
    // clip block.
    if (c.clip_block) project_file(c.clip_block);
    EXPECT_EQ(clip()._resolve_source_type(), c.type) << c.what;
  }
}

TEST_F(SourcesTest, ClipMovieIsTheCopyElseTheOriginalWhileItIsThere) {
  const std::string original = (dir.path() / "elsewhere/shot.mov").string();
  project_file(Json{{"source", {{"type", "video"}, {"original_path", original}}}});
  // A file that is no movie makes the source folder non-empty, which must not stop the fallback to
  // the original.
  touch("source/notes.txt");
  EXPECT_EQ(clip()._clip_movie(), std::nullopt);  // original not there
  stdfs::create_directories(dir.path() / "elsewhere");
  fs::write_atomic(original, "");
  EXPECT_EQ(clip()._clip_movie(), original);
  // The copy now wins although the original still exists; the capital extension shows that case
  // does not matter.
  touch("source/shot_copy.MOV");
  EXPECT_EQ(clip()._clip_movie(), at("source/shot_copy.MOV"));
}

TEST_F(SourcesTest, InterruptedMovieImportNeedsPositiveEvidence) {
  struct Case {
    const char* what;
    Json clip_block;
    std::vector<std::string> markers;
    bool movie_present;
    bool interrupted;
  };
  const Json movie = movie_meta();
  Json with_recipe = movie_meta();
  with_recipe["import"] = {{"color", "auto"}};
  const std::string start(app::jpeg_proxy::EXTRACT_START_MARKER);
  const std::string done(app::frame_io::DONE_MARKER);
  // Each case with a reason to say no keeps at least one sign of an interruption, except
  // "neither", so the refusal comes from the rule being tested and not from lack of evidence.
  const Case cases[] = {
      {"start marker", movie, {start}, true, true},
      {"import recipe", with_recipe, {}, true, true},
      {"neither", movie, {}, true, false},
      {"done marker", with_recipe, {start, done}, true, false},
      {"sequence clip", sequence_meta("/nowhere"), {start}, true, false},
      {"movie gone from both places", movie, {start}, false, false},
  };
  for (const Case& c : cases) {
    // project_file creates the root again, so no mkdir is needed here.
    stdfs::remove_all(root);
    project_file(c.clip_block);
    frames(MASTER, 2);
    // The markers go beside the two frames, in the same folder that is passed to the call below.
    for (const std::string& marker : c.markers) touch(std::string(MASTER) + "/" + marker);
    if (c.movie_present) touch("source/shot.mov");
    const std::optional<std::string> expected =
        c.interrupted ? std::optional(at("source/shot.mov")) : std::nullopt;
    EXPECT_EQ(clip()._unfinished_video_import(at(MASTER)), expected) << c.what;
  }
}

TEST_F(SourcesTest, ExportPlatePrefersTheUntouchedPlate) {
  const std::string original = (dir.path() / "plate").string();
  project_file(sequence_meta(original));
  // Left empty on purpose: an empty folder must not be taken for the plate.
  mkdir("source/original");
  ClipEntry shot = clip();
  // Opened before the first lookup, which must log the unreachable original even though it finds
  // no fallback either.
  log::Capture capture;
  EXPECT_EQ(shot.export_plate_dir(), std::nullopt);  // nothing anywhere
  EXPECT_EQ(capture.messages("INFO"),
            std::vector<std::string>{"Export plate: original sequence unreachable (" + original +
                                     ") for Shot_1, falling back to the PNG master"});

  // From here each step adds a candidate of higher rank than the last, so every answer must
  // change: the input's folder, the clip's master, the external sequence, then the copied
  // original.
  frames("elsewhere", 2);
  shot.input_asset = ClipAsset(at("elsewhere"), "sequence");
  EXPECT_EQ(shot.export_plate_dir(), at("elsewhere"));  // the chosen input's master
  touch(std::string(MASTER) + "/.frames_done");
  EXPECT_EQ(shot.export_plate_dir(), at(MASTER));  // hidden entries count
  // The folder is empty, yet it is chosen, since for an external sequence only its existence is
  // tested.
  stdfs::create_directories(original);
  EXPECT_EQ(shot.export_plate_dir(), original);
  touch("source/original/plate.1001.exr");
  EXPECT_EQ(shot.export_plate_dir(), at("source/original"));
}

TEST_F(SourcesTest, VanishedExternalSequencePutsTheClipInError) {
  const std::string original = (dir.path() / "plate").string();
  // An empty path means that none was recorded, so the clip must stay in RAW, its starting state.
  project_file(sequence_meta(""));
  ClipEntry shot = clip();
  EXPECT_EQ(shot._resolve_external_sequence(), std::nullopt);
  EXPECT_EQ(shot.state, ClipStatus::RAW);

  project_file(sequence_meta(original));
  stdfs::create_directories(original);
  EXPECT_EQ(shot._resolve_external_sequence(), original);
  EXPECT_EQ(shot.state, ClipStatus::RAW);

  stdfs::remove(original);
  // Opened only after the folder is removed, so the one expected warning belongs to the call
  // below.
  log::Capture capture;
  EXPECT_EQ(shot._resolve_external_sequence(), std::nullopt);
  EXPECT_EQ(shot.state, ClipStatus::ERROR);
  // All three fields are checked because they are assigned one by one, without set_error.
  EXPECT_EQ(shot.error_message, "Source folder missing: " + original);
  EXPECT_EQ(shot.source_type, "sequence");
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"Clip 'Shot_1': external sequence folder no longer exists: " +
                                     original});
}

}  // namespace
}  // namespace twk::clip_status
