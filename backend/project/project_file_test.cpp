/*
 * Runs the project-file functions against a real folder on disk and checks which .twk file they
 * choose, what ends up inside it and when its name changes. The fixture supplies a temporary
 * project folder, a way to plant files of a chosen age, and helpers that read names and content
 * back without going through the lookup being tested. Log captures are opened after the files are
 * planted, because the warnings, or their absence, are checked too. Two tests race renames against
 * reads from another process and against edits from other threads, which only come out right if
 * these operations take turns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "app/json_state.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace twk::project {
namespace {

class ProjectFileTest : public ::testing::Test {
 protected:
  // The age is set explicitly because the lookup picks the newest file: two files written back to
  // back could otherwise carry nearly equal times. An age of 60 dates the file one minute back.
  void file(const std::string& name, const std::string& bytes, int age_seconds = 0) {
    fs::write_atomic(project / name, bytes);
    stdfs::last_write_time(project / name,
                           stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  Json doc_of(const std::string& name) { return Json::parse(fs::read_file(project / name)); }
  std::vector<std::string> twk_files() {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(project)) {
      // The match is case-sensitive and also counts folders, unlike the lookup, which accepts
      // B.TWK and skips folders. Directory order is unspecified, hence the sort before names are
      // compared.
      if (entry.path().extension() == ".twk") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::TempDir dir{"twk-project-file-"};
  // Initialised from dir, so it has to stay declared after it.
  stdfs::path project = dir.path() / "SCT_0030_1";
  // The writers refuse a missing project folder instead of making it, so it has to exist before a
  // test body runs.
  void SetUp() override { stdfs::create_directory(project); }
};

TEST(ProjectFileName, StemsAndReservedDeviceNames) {
  struct Case {
    std::optional<std::string> display_name;
    std::string file;
  };
  // The device check compares the upper-cased stem but keeps the original case, so "con" becomes
  // "con_". It matches whole stems, which is why COM10 passes unchanged. A name that leaves no
  // usable characters, such as "***", falls back to "project", and 70 letters are cut to 60 before
  // the extension is added.
  const Case cases[] = {
      {"Shot 010 final", "Shot_010_final.twk"},
      {"con", "con_.twk"},
      {"LPT9", "LPT9_.twk"},
      {"Com1", "Com1_.twk"},
      {"COM10", "COM10.twk"},
      {"COM0", "COM0.twk"},
      {"LPT0", "LPT0.twk"},
      {"", "project.twk"},
      {std::nullopt, "project.twk"},
      {"***", "project.twk"},
      {"Caf\u00e9 \u2013 Nuit", "Caf\u00e9_Nuit.twk"},
      {std::string(70, 'z'), std::string(60, 'z') + ".twk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_file_name(c.display_name), c.file) << c.display_name.value_or("<none>");
  }
}

// Another process renames the project over and over while this one reads: a
// lookup takes the writers' turn, so it never lists the folder halfway
// through a rename and every answer is the stored document.
TEST_F(ProjectFileTest, LookupsDuringRenamesInAnotherProcessAlwaysFindTheProject) {
  // The frame number is a marker that renames must carry along, since they change display_name
  // alone. Starting from "Alpha" makes the child's first round, "Beta", a real rename, and each
  // later round alternates.
  write_project_json(project, {{"version", 2}, {"clip", {{"start_frame", 5000}}}});
  set_project_name(project, "Alpha");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the fixture's destructors on the folder the
  // parent is still using nor goes on to run the remaining tests a second time.
  if (child == 0) {
    for (int i = 0; i < 400; ++i) set_project_name(project, i % 2 == 0 ? "Beta" : "Alpha");
    ::_exit(0);
  }
  int missed = 0, wrong = 0, reads = 0;
  int status = 0;
  // With WNOHANG the call returns 0 while the child is still running, so reads continue for as
  // long as renames do.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    ++reads;
    const std::optional<Json> doc = read_project_json(project);
    if (!doc) {
      ++missed;
    } else if ((*doc)["clip"]["start_frame"] != 5000) {
      ++wrong;
    }
    if (!looks_like_project(project)) ++missed;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without at least one read, the zero counts below would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(missed, 0) << "of " << reads << " reads";
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
  EXPECT_EQ(twk_files().size(), 1u);
}

TEST_F(ProjectFileTest, NewestOfSeveralProjectFilesIsTakenWithAWarning) {
  file("A.twk", R"({"display_name": "A"})", 60);
  file("B.TWK", R"({"display_name": "B"})");
  // Has the extension and is made last, but is no regular file, so the warning counts 2 and not 3.
  stdfs::create_directory(project / "C.twk");
  log::Capture capture;
  EXPECT_EQ(project_file(project), project / "B.TWK");
  EXPECT_EQ(capture.messages("WARNING"),
            (std::vector<std::string>{"project " + project.string() +
                                      " holds 2 project files; reading B.TWK"}));
  // This lookup logs the same warning again, so it comes after the exact comparison of the
  // captured messages.
  EXPECT_EQ(read_project_json(project).value()["display_name"], "B");
}

TEST_F(ProjectFileTest, OneFileNoWarning) {
  stdfs::create_directory(project / "C.twk");
  EXPECT_FALSE(project_file(project).has_value());
  file("Shot.twk", "{}");
  log::Capture capture;
  EXPECT_EQ(project_file(project), project / "Shot.twk");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ProjectFileTest, WriteNeverRecreatesADeletedProjectFolder) {
  const stdfs::path gone = dir.path() / "gone";
  // With no service folder the lookup takes no turn, and listing the missing folder fails quietly
  // into an empty result. The writers throw earlier, while making the service folder for their
  // turn.
  EXPECT_FALSE(project_file(gone).has_value());
  EXPECT_FALSE(read_project_json(gone).has_value());
  EXPECT_THROW(write_project_json(gone, Json{{"version", 2}}), FileNotFoundError);
  EXPECT_THROW(set_project_name(gone, "x"), FileNotFoundError);
  EXPECT_FALSE(stdfs::exists(gone));
}

TEST_F(ProjectFileTest, WholeWriteKeepsTheExistingFileName) {
  write_project_json(project, Json{{"version", 2}, {"display_name", "SCT 0030 1"}});
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"SCT_0030_1.twk"}));
  EXPECT_TRUE(stdfs::is_directory(project / ".tarnwick"));
  // An existing file is found before any name is derived, so "Other" changes the content only. The
  // document is replaced whole, which is why "version" is gone afterwards.
  write_project_json(project, Json{{"display_name", "Other"}});
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"SCT_0030_1.twk"}));
  EXPECT_EQ(doc_of("SCT_0030_1.twk"), (Json{{"display_name", "Other"}}));
}

TEST_F(ProjectFileTest, RenameKeepsEveryOtherKey) {
  file("Old.twk",
       R"({"version": 2, "created": "2025-03-14T09:30:05", "display_name": "Old",)"
       R"( "clip": {"name": "SCT_0030"}, "seg_session": {"layers": [1, 2]}, "extra": true})");
  set_project_name(project, "New name");
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"New_name.twk"}));
  // Compared as text so that the order of the keys counts as well as their values.
  EXPECT_EQ(json::dumps(doc_of("New_name.twk")),
            R"({"version": 2, "created": "2025-03-14T09:30:05", "display_name": "New name",)"
            R"( "clip": {"name": "SCT_0030"}, "seg_session": {"layers": [1, 2]}, "extra": true})");

  set_project_name(project, " New  name ");  // same file name: only the shown name changes
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"New_name.twk"}));
  EXPECT_EQ(doc_of("New_name.twk")["display_name"], " New  name ");

  set_project_name(project, "new name");  // differs in case only: renamed
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"new_name.twk"}));
}

TEST_F(ProjectFileTest, RenameWithoutAFileMakesOneNamedAfterTheName) {
  set_project_name(project, "Hero shot");
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"Hero_shot.twk"}));
  EXPECT_EQ(doc_of("Hero_shot.twk"), (Json{{"display_name", "Hero shot"}}));
}

TEST_F(ProjectFileTest, RefusedRenameKeepsTheNameAndNeverReplacesAnotherFile) {
  // Being 60 seconds older, this file loses the lookup to Old.twk, which is therefore the one
  // edited and then refused the name.
  file("Taken.twk", R"({"display_name": "someone else's"})", 60);
  file("Old.twk", R"({"display_name": "Old", "clip": {}})");
  log::Capture capture;
  set_project_name(project, "Taken");
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"Old.twk", "Taken.twk"}));
  // The display name is stored before the rename is tried, so it stays changed even though the
  // file keeps its old name.
  EXPECT_EQ(doc_of("Old.twk"), (Json{{"display_name", "Taken"}, {"clip", Json::object()}}));
  EXPECT_EQ(doc_of("Taken.twk"), (Json{{"display_name", "someone else's"}}));
  const std::vector<std::string> warnings = capture.messages("WARNING");
  ASSERT_FALSE(warnings.empty());
  // The lookup's warning about two files comes first, so the refusal is the last one. Searching
  // backwards from position 0 makes this a prefix test.
  EXPECT_EQ(warnings.back().rfind("project file " + (project / "Old.twk").string() +
                                      " kept its name: [Errno 17] File exists",
                                  0),
            0u)
      << warnings.back();
}

TEST_F(ProjectFileTest, DocumentsThatAreNotObjectsReadAsNothing) {
  // Each of these parses, so no read failure is logged; the check for an object turns them away
  // silently.
  for (const char* text : {"[1, 2]", "5", "[]", "null"}) {
    file("P.twk", text);
    log::Capture capture;
    EXPECT_FALSE(read_project_json(project).has_value()) << text;
    EXPECT_TRUE(capture.lines().empty()) << text;
  }
}

TEST_F(ProjectFileTest, UnreadableFileIsLoggedAndNeverReplaced) {
  const std::string bytes = "{\"display_name\": \"Old\",";
  file("P.twk", bytes);
  log::Capture capture;
  EXPECT_FALSE(read_project_json(project).has_value());
  const std::vector<std::string> warnings = capture.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].rfind("Failed to read project file at " + (project / "P.twk").string() + ": ", 0),
      0u)
      << warnings[0];
  // The edit runs outside the block that tolerates a failed rename, so the parse error reaches the
  // caller with the bytes on disk untouched.
  EXPECT_THROW(set_project_name(project, "New"), app::json_state::UnreadableJSON);
  EXPECT_EQ(fs::read_file(project / "P.twk"), bytes);
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"P.twk"}));
}

std::vector<std::string> entries(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a write killed between staging and renaming leaves: its staging copy in
// the service folder. The next write of any of the project's state removes it,
// unless its own write still holds the file's lock.
TEST_F(ProjectFileTest, StagingCopiesOfKilledWritesGoWithTheNextWriteOfAnyProjectState) {
  const stdfs::path service = project / ".tarnwick";
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"the project file", [&] { save_last_frame(project, 4); }},
      {"the generation queue", [&] { set_generation_queue(project, "ltx", Json::array()); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write_project_json(project, Json{{"display_name", "Shot"}});
    // One copy belongs to the project file, one to the queue and one to a file that does not
    // exist; either writer has to clear all three.
    for (const char* killed : {"Shot.twk.next", "generation_queue.json.next", "Gone.twk.next"}) {
      fs::write_atomic(service / killed, "half a document");
    }
    write();
    EXPECT_FALSE(stdfs::exists(service / "Shot.twk.next"));
    EXPECT_FALSE(stdfs::exists(service / "generation_queue.json.next"));
    EXPECT_FALSE(stdfs::exists(service / "Gone.twk.next"));
  }
  fs::write_atomic(service / "generation_queue.json.next", "being written");
  // Holding this lock marks the queue's copy as a write in progress. The save below goes to
  // another file, so it does not wait for it.
  const app::json_state::Lock held(project / "generation_queue.json");
  save_last_frame(project, 5);
  EXPECT_TRUE(stdfs::exists(service / "generation_queue.json.next"));
}

TEST_F(ProjectFileTest, RenamesLeaveNoLockOfAnOldName) {
  write_project_json(project, Json{{"display_name", "Shot"}});
  for (const char* name : {"Alpha", "Beta", "Gamma", "Alpha"}) set_project_name(project, name);
  save_last_frame(project, 1);
  // What remains is the lock of the current name and the lock for the turn itself, which does not
  // depend on the file's name.
  EXPECT_EQ(entries(project / ".tarnwick"),
            (std::vector<std::string>{"Alpha.twk.lock", "project-file.lock"}));
}

// Edits that wait while the file is renamed land in the renamed file: no key is
// lost and no second project file appears.
TEST_F(ProjectFileTest, EditsRacingRenamesLoseNothing) {
  constexpr int kRounds = 20;
  write_project_json(project, Json{{"display_name", "Alpha"}});
  {
    // The threads join when this block closes, so the checks below see the finished state.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // The last round is i = 19, which is odd, so the file ends up as Alpha.twk.
      for (int i = 0; i < kRounds; ++i) set_project_name(project, i % 2 ? "Alpha" : "Beta");
    });
    for (const char* key : {"a", "b"}) {
      // The key is captured by value because the loop variable changes while the thread runs.
      threads.emplace_back([&, key] {
        for (int i = 0; i < kRounds; ++i) {
          // Both threads read, change and store the same document, so an overlapping edit would
          // leave a counter below 20.
          detail::edit_project_file(project, [&](Json& doc) { doc[key] = doc.value(key, 0) + 1; });
        }
      });
    }
  }
  EXPECT_EQ(twk_files(), (std::vector<std::string>{"Alpha.twk"}));
  const Json doc = doc_of("Alpha.twk");
  EXPECT_EQ(doc["a"], kRounds);
  EXPECT_EQ(doc["b"], kRounds);
}

}  // namespace
}  // namespace twk::project
