#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "app/image/jpeg_proxy.hpp"
#include "backend/clip_status/test_fixture.hpp"

namespace twk::clip_status {
namespace {

using enum ClipStatus;

constexpr const char* EDGE = "alpha/Pre_Soft";
constexpr const char* MEMATTE = "alpha/Soft";
constexpr const char* SAM = "alpha/Hard";

class FindAssetsTest : public ClipFolderTest {
 protected:
  // One mask frame inside a layer folder is enough for the scan to report masks.
  void sam_masks() const { touch(std::string(SAM) + "/layer_1/layer_1_001001.png"); }

  // A clip folder as `lay_out` makes it, and what the scan must find there.
  struct StateCase {
    const char* what;
    // Runs inside the test loop, after the temporary folder has been emptied, so a layout must
    // create all it needs.
    std::function<void()> lay_out;
    ClipStatus state;
    // A value starting with "/" is compared as it stands, and any other is resolved against the
    // clip root. No value means the scan must leave the input unset.
    std::optional<std::string> input;  // relative to the root, or absolute
    std::string source_type;
    // Compared as a whole list, so an unexpected info line fails the case just as a missing one
    // does.
    std::vector<std::string> info;  // the scan's info lines
    std::optional<std::string> error_message = std::nullopt;
  };
  // The layouts from plain frames up to covering alpha.
  std::vector<StateCase> frame_cases();
  // Interrupted imports, and sources referenced where they lie.
  std::vector<StateCase> source_cases();
};

std::vector<FindAssetsTest::StateCase> FindAssetsTest::frame_cases() {
  // Captured by value in the layouts, because they run after this function has returned.
  const std::string external = (dir.path() / "plate").string();
  return {
      {"covering alpha",
       [this, external] {
         // Masks are present too, which shows that covering alpha outranks them.
         project_file(movie_meta());
         frames(MASTER, 4);
         frames(std::string(EDGE) + "/layer_1", 4, "layer_1_");
         sam_masks();
       },
       READY,
       MASTER,
       "video",
       {}},
      {"masks without alpha",
       [this, external] {
         project_file(sequence_meta(external));
         frames(MASTER, 4);
         sam_masks();
       },
       MASKED,
       MASTER,
       "sequence",
       {}},
      {"movie not yet extracted",
       [this, external] {
         project_file(movie_meta());
         touch("source/shot.mov");
       },
       EXTRACTING,
       "source/shot.mov",
       "video",
       {}},
      {"plain frames",
       [this, external] {
         // The metadata names no source, hence "unknown". The Hard folder exists but holds just a
         // prompts folder, which must not pass for masks.
         project_file(Json{{"name", "Shot"}});
         frames(MASTER, 4);
         mkdir(std::string(SAM) + "/prompts");
       },
       RAW,
       MASTER,
       "unknown",
       {}},
      {"partial alpha",
       [this, external] {
         // Four alpha frames against ten plate frames, with no range set, so the count needed is
         // the whole plate.
         project_file(movie_meta());
         frames(MASTER, 10);
         frames(std::string(MEMATTE) + "/layer_2", 4, "layer_2_");
       },
       RAW,
       MASTER,
       "video",
       {"Clip 'Shot_1': partial alpha (4/10 total), staying at lower state"}},
      {"partial alpha with masks",
       [this, external] {
         // The shortfall is still logged, but the masks lift the clip to MASKED instead of RAW.
         project_file(movie_meta());
         frames(MASTER, 10);
         frames(std::string(MEMATTE) + "/layer_2", 4, "layer_2_");
         sam_masks();
       },
       MASKED,
       MASTER,
       "video",
       {"Clip 'Shot_1': partial alpha (4/10 total), staying at lower state"}},
      {"alpha covering the in/out range",
       [this, external] {
         Json meta = movie_meta();
         // Both ends belong to the range: 2 to 5 is four frames, exactly what the alpha has,
         // though the plate has ten.
         meta["in_out_range"] = {{"in_point", 2}, {"out_point", 5}};
         project_file(meta);
         frames(MASTER, 10);
         frames(std::string(MEMATTE) + "/layer_2", 4, "layer_2_");
       },
       READY,
       MASTER,
       "video",
       {}},
      {"alpha short of the in/out range",
       [this, external] {
         Json meta = movie_meta();
         // Two frames more than the case above: 0 to 5 needs six, and the four on disk fall short.
         // The log line then names the range instead of the total.
         meta["in_out_range"] = {{"in_point", 0}, {"out_point", 5}};
         project_file(meta);
         frames(MASTER, 10);
         frames(std::string(MEMATTE) + "/layer_2", 4, "layer_2_");
       },
       RAW,
       MASTER,
       "video",
       {"Clip 'Shot_1': partial alpha (4/6 in/out range), staying at lower state"}},
  };
}

std::vector<FindAssetsTest::StateCase> FindAssetsTest::source_cases() {
  const std::string external = (dir.path() / "plate").string();
  return {
      {"interrupted movie import",
       [this, external] {
         // Three frames, the start marker and the movie together mean extraction began and did not
         // finish, so the movie becomes the input again.
         project_file(movie_meta());
         frames(MASTER, 3);
         touch(std::string(MASTER) + "/" + std::string(app::jpeg_proxy::EXTRACT_START_MARKER));
         touch("source/shot.mov");
       },
       EXTRACTING,
       "source/shot.mov",
       "video",
       {}},
      {"interrupted movie import with masks keeps its frames",
       [this, external] {
         // Same layout plus masks. The state is MASKED before the import check, which applies to
         // RAW alone, so the frames stay the input.
         project_file(movie_meta());
         frames(MASTER, 3);
         touch(std::string(MASTER) + "/" + std::string(app::jpeg_proxy::EXTRACT_START_MARKER));
         touch("source/shot.mov");
         sam_masks();
       },
       MASKED,
       MASTER,
       "video",
       {}},
      {"hidden entries only in the master",
       [this, external] {
         project_file(movie_meta());
         // The folder exists and is not empty, yet its one entry is hidden, so the scan must move
         // on to the movie.
         touch(std::string(MASTER) + "/.frames_done");
         touch("source/shot.mp4");
       },
       EXTRACTING,
       "source/shot.mp4",
       "video",
       {}},
      {"sequence referenced in place",
       [this, external] {
         project_file(sequence_meta(external));
         // The plate lies beside the clip folder and not in it, and the clip has neither frames
         // nor a source folder of its own.
         stdfs::create_directories(external);
         fs::write_atomic(external + "/p.1001.exr", "");
       },
       RAW,
       external,
       "sequence",
       {}},
      {"sequence referenced in place that has gone",
       [this, external] {
         // The alpha, the masks and the shown name "Hero" are laid out on purpose: the scan must
         // stop before reading them, and the test loop checks that it did.
         project_file(sequence_meta(external), "Hero");
         frames(std::string(EDGE) + "/layer_1", 4, "layer_1_");
         sam_masks();
       },
       ERROR,
       std::nullopt,
       "sequence",
       {},
       "Source folder missing: " + external},
      {"movie where it was imported from",
       [this, external] {
         const std::string movie = (dir.path() / "shot.mov").string();
         project_file(Json{{"source", {{"type", "video"}, {"original_path", movie}}}});
         fs::write_atomic(movie, "");
         // The empty source folder matters. The original path is tried when that folder exists
         // without a video; with no folder at all, the scan would raise "no Input found".
         mkdir("source");
       },
       EXTRACTING,
       (dir.path() / "shot.mov").string(),
       "video",
       {}},
  };
}

TEST_F(FindAssetsTest, StateIsTheFurthestTheDiskProves) {
  std::vector<StateCase> cases = frame_cases();
  for (StateCase& c : source_cases()) cases.push_back(std::move(c));
  for (const StateCase& c : cases) {
    // Wiping the whole temporary folder, not just the clip root, also removes plates and movies
    // that a former case put beside it.
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir.path());
    c.lay_out();
    ClipEntry shot = clip();
    // Capturing starts after the entry is made, so the lines compared belong to the scan.
    log::Capture capture;
    shot.find_assets();
    EXPECT_EQ(shot.state, c.state) << c.what << ": " << value(shot.state);
    const std::optional<std::string> input =
        shot.input_asset ? std::optional(shot.input_asset->path) : std::nullopt;
    // Relative expectations are turned into full paths here, since the scan reports full paths.
    const std::optional<std::string> expected =
        c.input && !c.input->starts_with('/') ? std::optional(at(*c.input)) : c.input;
    EXPECT_EQ(input, expected) << c.what;
    EXPECT_EQ(shot.source_type, c.source_type) << c.what;
    EXPECT_EQ(capture.messages("INFO"), c.info) << c.what;
    EXPECT_EQ(shot.error_message, c.error_message) << c.what;
    if (c.error_message) {  // the scan stopped before the alphas, masks and shown name
      EXPECT_FALSE(shot.alpha_asset()) << c.what;
      EXPECT_FALSE(shot.mask_asset) << c.what;
      EXPECT_EQ(shot.name, "Shot_1") << c.what;
    }
  }
}

TEST_F(FindAssetsTest, EngineAlphasAndTheLegacyAlpha) {
  project_file(movie_meta(), "Hero");
  frames(MASTER, 4);
  frames("AlphaHint", 4);
  // This one entry is scanned three times below, so the test also covers clearing the results of
  // an earlier scan.
  ClipEntry shot = clip();
  shot.find_assets();
  EXPECT_EQ(shot.name, "Hero");
  ASSERT_TRUE(shot.legacy_alpha_asset);
  EXPECT_EQ(shot.state, READY);

  frames(std::string(EDGE) + "/layer_3", 4, "layer_3_");
  frames(std::string(MEMATTE) + "/layer_1", 4, "layer_1_");
  shot.find_assets();
  // The asset is the layer folder holding the frames, not the engine's folder above it.
  EXPECT_EQ(shot.edge_light_asset->path, at(std::string(EDGE) + "/layer_3"));
  EXPECT_EQ(shot.mematte_asset->path, at(std::string(MEMATTE) + "/layer_1"));
  EXPECT_FALSE(shot.legacy_alpha_asset);  // not looked at once an engine's alpha is there
  // With both engines present, edge light comes first.
  EXPECT_EQ(shot.alpha_asset(), shot.edge_light_asset);

  stdfs::remove_all(root / "alpha");
  stdfs::remove_all(root / "AlphaHint");
  // The older folder is back but empty. Having no frames, it gives no alpha, and the state falls
  // from READY to RAW.
  mkdir("AlphaHint");
  shot.find_assets();
  EXPECT_FALSE(shot.legacy_alpha_asset);
  EXPECT_EQ(shot.state, RAW);
}

TEST_F(FindAssetsTest, ProjectMetadataFillsRangeStartAndExportFolder) {
  Json meta = movie_meta();
  meta["in_out_range"] = {{"in_point", 3}, {"out_point", 7}};
  meta["start_frame"] = 86400;
  meta["export_dir"] = "/deliveries/shot";
  project_file(meta, "Shot_1");
  frames(MASTER, 10);
  // The input chosen for the models is read from its own file, apart from the project metadata.
  touch(".tarnwick/models_input.json", R"({"input": "plate_2"})");
  ClipEntry shot = clip();
  shot.find_assets();
  EXPECT_EQ(shot.in_out_range, (InOutRange{3, 7}));
  EXPECT_EQ(shot.start_frame, 86400);
  EXPECT_EQ(shot.export_dir, "/deliveries/shot");
  EXPECT_EQ(shot.model_input, "plate_2");
  EXPECT_EQ(shot.name, "Shot_1");
}

TEST_F(FindAssetsTest, NoInputRaisesWithTheClipsName) {
  project_file(movie_meta());
  // An existing but empty source folder and a missing one raise different messages, so the two are
  // checked in turn on the same entry.
  mkdir("source");
  ClipEntry shot = clip();
  try {
    shot.find_assets();
    // Reached when nothing was thrown; without it a scan that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const app::ClipScanError& e) {
    EXPECT_STREQ(e.what(), "Clip 'Shot_1': 'Source' dir has no video.");
  }
  stdfs::remove_all(root / "source");
  try {
    shot.find_assets();
    ADD_FAILURE() << "no error";
  } catch (const app::ClipScanError& e) {
    EXPECT_STREQ(e.what(), "Clip 'Shot_1': no Input found.");
  }
}

using ScanProjectTest = ClipFolderTest;

TEST_F(ScanProjectTest, EachOutcomeLogsItsLine) {
  const std::string project = root.string();
  // Frames alone do not make a project: the missing project file is refused before the frames are
  // looked at.
  frames(MASTER, 2);
  try {
    scan_project_clips(project);
    ADD_FAILURE() << "no error";
  } catch (const app::ClipScanError& e) {
    EXPECT_EQ(e.what(), "Not a Tarnwick project (no project file): " + project);
  }

  stdfs::remove_all(root);
  project_file(std::nullopt);  // a generation-only project
  log::Capture capture;
  EXPECT_TRUE(scan_project_clips(project).empty());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO backend.clip_status: Scanned project " +
                                                      project + ": no clip"});

  project_file(movie_meta());  // a clip whose input is not on disk
  capture.clear();
  EXPECT_TRUE(scan_project_clips(project).empty());
  // The debug line must be the sole output, so a scan that found no input may not also log a
  // "Scanned project" line.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"DEBUG backend.clip_status: Clip 'Shot_1': no Input found."});

  // Adding frames to the same project is all it takes to turn the empty result into one clip.
  frames(MASTER, 2);
  capture.clear();
  const std::vector<ClipEntry> clips = scan_project_clips(project);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].root_path, project);
  EXPECT_EQ(clips[0].state, RAW);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO backend.clip_status: Scanned project " +
                                                      project + ": 1 clip"});
}

TEST_F(ScanProjectTest, TrailingSeparatorKeepsTheRootAndNamesTheFolder) {
  Json meta = movie_meta();
  project_file(meta);
  Json doc = project::read_project_json(root).value();
  // With no stored display name the folder has to supply it, which is where a trailing separator
  // could leave the name empty.
  doc.erase("display_name");
  project::write_project_json(root, doc);
  frames(MASTER, 2);
  const std::vector<ClipEntry> clips = scan_project_clips(root.string() + "/");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].name, "Shot_1");
  // The separator is dropped for the name but kept in the root path, which callers get back as
  // they gave it.
  EXPECT_EQ(clips[0].root_path, root.string() + "/");
}

TEST_F(ScanProjectTest, ClipWithAVanishedSequenceIsListedInError) {
  const std::string external = (dir.path() / "plate").string();
  project_file(sequence_meta(external));
  const std::vector<ClipEntry> clips = scan_project_clips(root.string());
  // Unlike a clip with no input, which yields an empty list, this one is returned so that its
  // error message can be shown.
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].state, ERROR);
  EXPECT_EQ(clips[0].error_message, "Source folder missing: " + external);
}

}  // namespace
}  // namespace twk::clip_status
