/*
 * Checks project recognition against real folders in a temporary directory. The tests build small
 * trees with the fixture's helpers, then ask the library what it sees. They cover which folders
 * count as projects, how a clip gets its name and how the enclosing project is found from paths
 * inside it.
 */
#include <gtest/gtest.h>

#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace twk::project {
namespace {

// GoogleTest makes a new fixture for each test, so no test sees another's folders.
class RecognitionTest : public ::testing::Test {
 protected:
  stdfs::path folder(const std::string& rel) {
    stdfs::create_directories(dir.path() / rel);
    return dir.path() / rel;
  }
  void file(const std::string& rel, const std::string& bytes) {
    fs::write_atomic(dir.path() / rel, bytes);
  }
  fs::TempDir dir{"twk-recognition-"};
};

TEST_F(RecognitionTest, WhatLooksLikeAProject) {
  folder("runs_only/flux2_runs");
  folder("file_only");
  // A plain file with the name of a runs folder must not count; only a directory does.
  file("file_only/ltx_runs", "");
  folder("empty");
  folder("with_file");
  file("with_file/Shot.twk", "{}");
  EXPECT_TRUE(looks_like_project(dir.path() / "runs_only"));
  EXPECT_FALSE(looks_like_project(dir.path() / "file_only"));
  EXPECT_FALSE(looks_like_project(dir.path() / "empty"));
  EXPECT_TRUE(looks_like_project(dir.path() / "with_file"));
  EXPECT_FALSE(looks_like_project(dir.path() / "with_file" / "Shot.twk"));
  EXPECT_FALSE(looks_like_project(dir.path() / "missing"));
  EXPECT_FALSE(looks_like_project(""));
}

TEST_F(RecognitionTest, ClipPresenceAndName) {
  const stdfs::path project = folder("SCT_0030_1");
  EXPECT_FALSE(project_has_clip(project));
  EXPECT_EQ(clip_name(project), "SCT_0030_1");
  struct Case {
    const char* doc;
    bool has_clip;
    const char* name;
  };
  const Case cases[] = {
      {R"({"clip": {}})", true, "SCT_0030_1"},
      {R"({"clip": {"name": "Plate A"}})", true, "Plate A"},
      {R"({"clip": {"name": ""}})", true, "SCT_0030_1"},
      {R"({"clip": {"name": 0}})", true, "SCT_0030_1"},
      {R"({"clip": {"name": 42}})", true, "42"},
      {R"({"clip": "x"})", false, "SCT_0030_1"},
      {R"({"display_name": "A"})", false, "SCT_0030_1"},
      {"{broken", false, "SCT_0030_1"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same A.twk, so the folder holds one project file throughout.
    file("SCT_0030_1/A.twk", c.doc);
    EXPECT_EQ(project_has_clip(project), c.has_clip) << c.doc;
    EXPECT_EQ(clip_name(project), c.name) << c.doc;
    // A trailing slash must not turn the fallback name into an empty one.
    EXPECT_EQ(clip_name(project.string() + "/"), c.name) << c.doc;
  }
}

TEST_F(RecognitionTest, EnclosingProjectRoot) {
  const stdfs::path outer = folder("Projects/SCT_0030_1");
  file("Projects/SCT_0030_1/SCT_0030_1.twk", "{}");
  folder("Projects/SCT_0030_1/source");
  file("Projects/SCT_0030_1/source/clip.mov", "");
  EXPECT_EQ(find_enclosing_project_root(outer / "source" / "clip.mov"), outer);
  // Neither not_yet nor x.mov exists: the climb works on the path's text, so a file still to be
  // written finds its project.
  EXPECT_EQ(find_enclosing_project_root(outer / "source" / "not_yet" / "x.mov"), outer);
  EXPECT_EQ(find_enclosing_project_root(outer), outer);
  // Normalises to the outer folder with a trailing slash, which has to be dropped for the paths to
  // compare equal.
  EXPECT_EQ(find_enclosing_project_root(outer.string() + "/./source/../"), outer);

  const stdfs::path inner = folder("Projects/SCT_0030_1/nested/Inner_1");
  file("Projects/SCT_0030_1/nested/Inner_1/Inner.twk", "{}");
  // Both inner and outer have a project file; the nearest one wins.
  EXPECT_EQ(find_enclosing_project_root(inner / "source"), inner);

  folder("Gen_1/ltx_runs/run1");
  EXPECT_TRUE(looks_like_project(dir.path() / "Gen_1"));
  // The runs folder makes Gen_1 look like a project, but climbing needs a project file.
  EXPECT_FALSE(find_enclosing_project_root(dir.path() / "Gen_1" / "ltx_runs" / "run1"));
  EXPECT_FALSE(find_enclosing_project_root(dir.path() / "nothing" / "here.mov"));
}

TEST_F(RecognitionTest, RelativePathsAreTakenFromTheWorkingFolder) {
  const stdfs::path project = folder("Rel_1");
  file("Rel_1/Rel.twk", "{}");
  const stdfs::path before = stdfs::current_path();
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  stdfs::current_path(project);
  const auto found = find_enclosing_project_root("source/clip.mov");
  stdfs::current_path(before);
  EXPECT_EQ(found, project);
}

}  // namespace
}  // namespace twk::project
