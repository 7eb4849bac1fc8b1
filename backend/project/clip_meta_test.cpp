/*
 * Tests the clip settings and the display name against real project files in a temporary folder.
 * Reading tests write the file's text by hand, call a loader through load and compare the result
 * as JSON text, so one table can cover five loaders with different return types. Saving tests call
 * the savers, then read the file again to check its keys, their order and what else survived. The
 * fixture makes the project folder but no project file, since several tests depend on its absence.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/json_state.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace twk::project {
namespace {

// Hand-written files are called Shot.twk inside the folder Shot_1, while a save without a file
// creates Shot_1.twk; the name shows which of the two a test looks at.
class ClipMetaTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(root); }
  void project_file_text(const std::string& text) { fs::write_atomic(root / "Shot.twk", text); }
  Json doc_of(const std::string& name = "Shot.twk") {
    return Json::parse(fs::read_file(root / name));
  }
  fs::TempDir dir{"twk-clip-meta-"};
  stdfs::path root = dir.path() / "Shot_1";
};

// What each loader gives, as JSON (null for no value).
Json load(const stdfs::path& root, const std::string& key) {
  if (key == "in_out_range") {
    const auto range = load_in_out_range(root);
    return range ? range->to_dict() : Json();
  }
  if (key == "last_frame_index") {
    const auto index = load_last_frame(root);
    return index ? Json(*index) : Json();
  }
  if (key == "start_frame") return load_start_frame(root);
  if (key == "export_dir") {
    const auto folder = load_export_dir(root);
    return folder ? Json(*folder) : Json();
  }
  return load_import_recipe(root).to_json();
}

TEST_F(ClipMetaTest, ReadingRules) {
  const std::string recipe = ImportRecipe().to_json().dump();
  // Both expected recipes are dumped by to_json itself, so the table checks when defaults apply
  // and not how a recipe is spelled.
  const std::string linear = ImportRecipe{.color = "linear"}.to_json().dump();
  struct Case {
    const char* key;
    const char* stored;  // the block's value under `key`; nullptr: the key is missing
    std::string loaded;  // JSON text of the load's result
  };
  // Numbers are cut towards zero, so 12.7 gives 12 and -3.9 gives -3. A stored start of 0 or -5 is
  // kept; null and values that do not convert fall back to 1001. A range with its points reversed
  // is returned as stored.
  const Case cases[] = {
      {"in_out_range", nullptr, "null"},
      {"in_out_range", R"({"in_point": 3, "out_point": 9, "x": 1})",
       R"({"in_point":3,"out_point":9})"},
      {"in_out_range", R"({"in_point": 9, "out_point": 3})", R"({"in_point":9,"out_point":3})"},
      {"in_out_range", R"({"in_point": 3})", "null"},
      {"in_out_range", "[3, 9]", "null"},
      {"in_out_range", "null", "null"},
      {"in_out_range", R"({"in_point": "3", "out_point": 9})", "null"},
      {"last_frame_index", nullptr, "null"},
      {"last_frame_index", "null", "null"},
      {"last_frame_index", "7", "7"},
      {"last_frame_index", "12.7", "12"},
      {"last_frame_index", "-3.9", "-3"},
      {"last_frame_index", "true", "1"},
      {"last_frame_index", R"(" -12 ")", "-12"},
      {"last_frame_index", R"("twelve")", "null"},
      {"last_frame_index", "[1]", "null"},
      {"start_frame", nullptr, "1001"},
      {"start_frame", "null", "1001"},
      {"start_frame", "0", "0"},
      {"start_frame", "-5", "-5"},
      {"start_frame", R"("1009")", "1009"},
      {"start_frame", R"("first")", "1001"},
      {"start_frame", "{}", "1001"},
      {"export_dir", nullptr, "null"},
      {"export_dir", R"("")", "null"},
      {"export_dir", "false", "null"},
      {"export_dir", "0", "null"},
      {"export_dir", "[]", "null"},
      {"export_dir", "null", "null"},
      {"export_dir", R"("/mnt/deliveries")", R"("/mnt/deliveries")"},
      {"export_dir", "5", R"("5")"},
      {"import", nullptr, recipe},
      {"import", R"({"color": "linear"})", linear},
      {"import", R"("junk")", recipe},
  };
  for (const Case& c : cases) {
    // The name keeps the block from being empty, so the missing-key rows test the key's absence
    // and not an empty block, which the next test covers.
    Json block = {{"name", "Shot"}};
    if (c.stored) block[c.key] = Json::parse(c.stored);
    project_file_text(Json{{"clip", block}}.dump());
    EXPECT_EQ(load(root, c.key).dump(), c.loaded)
        << c.key << " = " << (c.stored ? c.stored : "<missing>");
  }
}

TEST_F(ClipMetaTest, MissingEmptyOrUnreadableBlocksGiveDefaults) {
  const std::string defaults[] = {"null", "null", "1001", "null", ImportRecipe().to_json().dump()};
  const char* keys[] = {"in_out_range", "last_frame_index", "start_frame", "export_dir", "import"};
  // The empty text must stay first: it writes no file and so tests a folder without one, and each
  // later text replaces the file. The last is cut off and does not parse.
  for (const char* text : {"", "{}", R"({"clip": {}})", R"({"clip": [1, 2]})", "{\"clip\": "}) {
    if (*text) project_file_text(text);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(load(root, keys[i]).dump(), defaults[i]) << keys[i] << " in " << text;
    }
  }
}

TEST_F(ClipMetaTest, SavesRoundTripAndClearsRemoveKeys) {
  save_in_out_range(root, InOutRange{3, 7});
  save_last_frame(root, 12);
  save_start_frame(root, 1009);
  save_import_recipe(root, ImportRecipe{.color = "srgb", .max_size = 1920});
  save_export_dir(root, "/mnt/out");
  EXPECT_EQ(load_in_out_range(root), (InOutRange{3, 7}));
  EXPECT_EQ(load_last_frame(root), 12);
  EXPECT_EQ(load_start_frame(root), 1009);
  EXPECT_EQ(load_import_recipe(root), (ImportRecipe{.color = "srgb", .max_size = 1920}));
  EXPECT_EQ(load_export_dir(root), "/mnt/out");
  // The keys stand in the order of the saves, since each save adds its new key at the end of the
  // block.
  EXPECT_EQ(json::dumps(doc_of("Shot_1.twk")["clip"]),
            R"({"in_out_range": {"in_point": 3, "out_point": 7}, "last_frame_index": 12,)"
            R"( "start_frame": 1009, "import": {"color": "srgb", "max_size": 1920},)"
            R"( "export_dir": "/mnt/out"})");

  save_in_out_range(root, std::nullopt);
  save_last_frame(root, std::nullopt);
  save_start_frame(root, std::nullopt);
  save_import_recipe(root, std::nullopt);
  save_export_dir(root, "");
  // Clearing removes the keys themselves rather than storing nulls, and the emptied block stays.
  EXPECT_EQ(doc_of("Shot_1.twk"), (Json{{"clip", Json::object()}}));
}

// A value the application's reader keeps (an escaped lone surrogate) is written
// back as it was by an edit of another key.
TEST_F(ClipMetaTest, AnEditKeepsEscapedLoneSurrogatesAsRead) {
  project_file_text(R"({"display_name": "Shot", "clip": {"name": "shot\ud800", "notes": ["\udc00"]}})");
  save_last_frame(root, 2);
  // The raw text is searched, because the escapes themselves must survive the rewrite.
  const std::string text = fs::read_file(root / "Shot.twk");
  EXPECT_NE(text.find(R"("name": "shot\ud800")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("\udc00")"), std::string::npos) << text;
  EXPECT_EQ(load_last_frame(root), 2);
}

TEST_F(ClipMetaTest, FirstSaveMakesTheProjectFileAfterTheFolder) {
  // Without a project file the folder's name is the display name; the save below names the new
  // file after the folder too.
  EXPECT_EQ(get_display_name(root), "Shot_1");
  save_last_frame(root, 7);
  EXPECT_EQ(json::dumps(doc_of("Shot_1.twk")), R"({"clip": {"last_frame_index": 7}})");
}

TEST_F(ClipMetaTest, AClearOnAProjectWithoutClipLeavesAnEmptyBlock) {
  project_file_text(R"({"display_name": "Shot"})");
  EXPECT_FALSE(project_has_clip(root));
  save_in_out_range(root, std::nullopt);
  // An empty block still counts as a clip, so this clear turns a project without one into a
  // project that has one.
  EXPECT_EQ(read_clip_json(root), Json::object());
  EXPECT_TRUE(project_has_clip(root));
}

TEST_F(ClipMetaTest, ABlockThatIsNotAnObjectIsReplacedByTheSave) {
  project_file_text(R"({"display_name": "Shot", "clip": [1, 2], "seg_session": {"v": 6}})");
  // The list reads as no block at all, yet the save puts an object in its place and keeps the
  // neighbouring keys.
  EXPECT_FALSE(read_clip_json(root).has_value());
  save_start_frame(root, 1);
  EXPECT_EQ(json::dumps(doc_of()),
            R"({"display_name": "Shot", "clip": {"start_frame": 1}, "seg_session": {"v": 6}})");
}

TEST_F(ClipMetaTest, WriteClipJsonReplacesTheBlockInPlace) {
  project_file_text(
      R"({"display_name": "Shot", "clip": {"start_frame": 1009, "export_dir": "/x"}, "z": 1})");
  // start_frame and export_dir vanish because the new meta lacks them, whereas "z" and the order
  // of the outer keys remain.
  write_clip_json(root, Json{{"name", "SCT_0030"}, {"source", {{"copied", false}}}});
  EXPECT_EQ(
      json::dumps(doc_of()),
      R"({"display_name": "Shot", "clip": {"name": "SCT_0030", "source": {"copied": false}}, "z": 1})");
}

TEST_F(ClipMetaTest, DisplayName) {
  project_file_text(R"({"display_name": ""})");
  EXPECT_EQ(get_display_name(root), "Shot_1");
  project_file_text(R"({"display_name": "Hero Shot 1"})");
  EXPECT_EQ(get_display_name(root), "Hero Shot 1");
  // A path ending in a slash has an empty filename, yet must lead to the same project.
  EXPECT_EQ(get_display_name(root.string() + "/"), "Hero Shot 1");
}

TEST_F(ClipMetaTest, SavesNeverReplaceAnUnreadableFileNorRecreateAFolder) {
  // The closing brace is missing, so the text does not parse. Loading falls back to 1001, but a
  // save must throw, because writing would replace whatever the damaged file still holds.
  const std::string bytes = R"({"clip": {"start_frame": 1009)";
  project_file_text(bytes);
  EXPECT_EQ(load_start_frame(root), 1001);
  EXPECT_THROW(save_start_frame(root, 5), app::json_state::UnreadableJSON);
  EXPECT_THROW(write_clip_json(root, Json::object()), app::json_state::UnreadableJSON);
  EXPECT_EQ(fs::read_file(root / "Shot.twk"), bytes);

  // A missing folder must stay missing: the save throws instead of creating it.
  const stdfs::path gone = dir.path() / "gone";
  EXPECT_THROW(save_last_frame(gone, 1), FileNotFoundError);
  EXPECT_FALSE(stdfs::exists(gone));
}

}  // namespace
}  // namespace twk::project
