/*
 * Exercises the JSON state functions on real files in a temporary folder. Threads and forked
 * processes edit one file at once to show that the lock loses no update, and writers are killed
 * mid-write to show that the file stays whole. The other tests cover what read and edit refuse,
 * failed edits, text layout, renames, and where the lock and staging files lie. Many of them
 * compare the file's raw bytes or the folder listing, so a change of layout or file naming shows
 * up here.
 */
#include "app/json_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace twk::app::json_state {
namespace {

class JsonStateTest : public ::testing::Test {
 protected:
  fs::TempDir dir{"twk-json-state-"};
  stdfs::path file = dir.path() / "state.json";
};

// Each worker bumps its own key `rounds` times; a lost update shows as a count short.
void bump(const stdfs::path& file, const std::string& key, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // A missing key counts from 0. The read and the write back happen under one lock, so no other
    // worker's edit can fall between them.
    edit(file, [&](Json& doc) { doc[key] = doc.value(key, 0) + 1; });
  }
}

TEST_F(JsonStateTest, ThreadsEditingDifferentKeysLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  write(file, Json{{"keep", "me"}});
  {
    // The inner scope joins the threads: each jthread joins as the vector is destroyed, so the
    // read below sees all 8 * 25 = 200 edits.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { bump(file, "t" + std::to_string(t), kRounds); });
    }
  }
  const Json doc = read(file).value();
  EXPECT_EQ(doc["keep"], "me");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["t" + std::to_string(t)], kRounds) << t;
}

TEST_F(JsonStateTest, ProcessesEditingDifferentKeysLoseNothing) {
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (const char* key : {"first", "second"}) {
    // Each process has its own copy of the in-process mutexes, so only the flock keeps these
    // writers apart. The file does not exist yet, and whichever edit comes first starts from an
    // empty object.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      // No exception may leave the child's branch, or the child would carry on inside the test
      // framework. It reports through its exit status instead.
      try {
        bump(file, key, kRounds);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  // The parent edits alongside its children, making three writers of 40 rounds each.
  bump(file, "parent", kRounds);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json doc = read(file).value();
  EXPECT_EQ(doc["first"], kRounds);
  EXPECT_EQ(doc["second"], kRounds);
  EXPECT_EQ(doc["parent"], kRounds);
}

// The files of the service folder besides the locks: what writers staged.
std::vector<std::string> staged_files(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().extension() != ".lock") names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST_F(JsonStateTest, AWriterKilledMidWriteLeavesOneStagingFileThatTheNextWriteClears) {
  // Big enough that a write takes a while, so the kill lands while one is staged.
  Json doc = Json::object();
  // The values alone come to 20000 * 64 = 1280000 bytes.
  for (int i = 0; i < 20000; ++i) doc["key" + std::to_string(i)] = std::string(64, 'x');
  write(file, doc);
  const stdfs::path service = lock_path(file).parent_path();
  // For state.json the lock is state.json.lock, so the staged copy is state.json.next in the same
  // folder.
  const stdfs::path staging = stdfs::path(lock_path(file)).replace_extension(".next");
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Json mine = doc;
      try {
        for (int n = 0; n < 100000; ++n) {
          // The number changes each round, so successive writes carry different text.
          mine["n"] = n;
          write(file, mine);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    // Kill it once it has staged a text (give up waiting after about 10 s).
    for (int wait = 0; wait < 10000 && !stdfs::exists(staging); ++wait) ::usleep(1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The staged name is fixed per file, so repeated kills cannot pile up copies. There may also
    // be none, when the kill lands just after a rename.
    EXPECT_LE(staged_files(service).size(), 1u) << round;
    // The file is replaced only by renaming a whole text over it, so it parses and holds the last
    // key whenever the kill came.
    EXPECT_EQ(read(file).value().at("key19999"), doc["key19999"]) << round;
  }
  write(file, doc);
  // The sweep skips the writer's own staged name. The leftover goes because this write stages
  // under that same name and then renames it away.
  EXPECT_EQ(staged_files(service), std::vector<std::string>{});
  EXPECT_EQ(read(file).value(), doc);
}

TEST_F(JsonStateTest, UnreadableFileIsNeverReplaced) {
  // The first and last texts fail to parse. The middle two are valid JSON but not objects, which
  // edit refuses and read alone would accept.
  for (const std::string bytes : {"{\"a\": 1,", "[1, 2]", "5", "{\"a\": \"caf\xe9\"}"}) {
    fs::write_atomic(file, bytes);
    bool called = false;
    EXPECT_THROW(edit(file, [&](Json&) { called = true; }), UnreadableJSON) << bytes;
    EXPECT_FALSE(called);
    EXPECT_EQ(fs::read_file(file), bytes);
  }
  fs::write_atomic(file, "{\"a\": 1,");
  EXPECT_THROW(read(file), UnreadableJSON);
  // Text that is not UTF-8 is refused with the file and the byte's place named.
  fs::write_atomic(file, "{\"a\": \"caf\xe9\"}");
  try {
    read(file);
    ADD_FAILURE();
  } catch (const UnreadableJSON& e) {
    // The ten characters before the bad byte, {"a": "caf, give offset 10 counted from 0 and column
    // 11 counted from 1.
    EXPECT_EQ(std::string(e.what()), "cannot parse '" + file.string() +
                                         "': Invalid UTF-8 byte 0xe9 at: line 1 column 11 (char 10)");
  }
}

// A named pipe would hold the reader until someone writes to it, and a device
// never ends: a shared file is read only when it is a regular file within the
// read limit. Anything else counts as unreadable, is never replaced, and is
// named in a warning.
TEST_F(JsonStateTest, OnlyRegularFilesWithinTheLimitAreRead) {
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to a device", [&] { stdfs::create_symlink("/dev/zero", file); }},
      {"file past the limit", [&] {
         fs::write_atomic(file, "{}");
         // The length becomes 67108865 bytes, one more than the 64 MiB that read accepts.
         stdfs::resize_file(file, READ_LIMIT + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the case before; for the device link this removes the link and not its target.
    stdfs::remove(file);
    c.make();
    // symlink_status does not follow links, so a link replaced by a regular file would show as a
    // changed type.
    const auto before = stdfs::symlink_status(file).type();
    log::Capture capture;
    EXPECT_THROW(read(file), UnreadableJSON);
    EXPECT_THROW(edit(file, [](Json& doc) { doc["a"] = 1; }), UnreadableJSON);
    EXPECT_EQ(stdfs::symlink_status(file).type(), before);
    const std::vector<std::string> warnings = capture.messages("WARNING");
    // One warning comes from read and one from edit, which calls read before it would run the
    // change.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
  }
}

TEST_F(JsonStateTest, ReadGivesNothingForMissingFile) {
  EXPECT_FALSE(read(file).has_value());
  fs::write_atomic(file, "[1, null]");
  EXPECT_EQ(read(file).value(), Json::parse("[1, null]"));
}

TEST_F(JsonStateTest, FailedScopeWritesNothing) {
  // The document is changed in memory first and written only after the callback returns, so the
  // exception leaves the state file uncreated.
  EXPECT_THROW(edit(file,
                    [](Json& doc) {
                      doc["half"] = true;
                      throw ValueError("stop");
                    }),
               ValueError);
  EXPECT_FALSE(stdfs::exists(file));
  write(file, Json{{"a", 1}});
  EXPECT_THROW(edit(file,
                    [](Json& doc) {
                      doc["a"] = 2;
                      throw ValueError("stop");
                    }),
               ValueError);
  EXPECT_EQ(read(file).value(), (Json{{"a", 1}}));
}

TEST_F(JsonStateTest, EditStartsEmptyAndKeepsOtherKeys) {
  edit(file, [](Json& doc) {
    EXPECT_EQ(doc, Json::object());
    doc["b"] = 1;
  });
  edit(file, [](Json& doc) { doc["a"] = 2; });
  // Keys stay in the order they were added, so "b" comes before "a", and the default indent is two
  // spaces.
  EXPECT_EQ(fs::read_file(file), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST_F(JsonStateTest, LayoutOptions) {
  // The literal holds the character é itself. Only the writer with ensure_ascii on turns it into
  // the six-character escape expected in the first two cases.
  const Json doc = {{"name", "Caf\u00e9"}, {"n", {1, 2}}};
  struct Case {
    WriteOptions options;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{\n  \"name\": \"Caf\\u00e9\",\n  \"n\": [\n    1,\n    2\n  ]\n}"},
      {{.indent = std::nullopt}, "{\"name\": \"Caf\\u00e9\", \"n\": [1, 2]}"},
      {{.indent = 1, .ensure_ascii = false},
       "{\n \"name\": \"Caf\u00e9\",\n \"n\": [\n  1,\n  2\n ]\n}"},
  };
  for (const Case& c : cases) {
    write(file, doc, c.options);
    EXPECT_EQ(fs::read_file(file), c.text);
  }
}

TEST_F(JsonStateTest, RenameNeverReplaces) {
  const stdfs::path other = dir.path() / "other.json";
  write(file, Json{{"who", "state"}});
  write(other, Json{{"who", "other"}});
  try {
    // The namespace must be spelled out: the path arguments also bring in std::filesystem::rename,
    // and a bare call would be ambiguous.
    json_state::rename(file, other);
    FAIL() << "rename replaced an existing file";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::file_exists));
  }
  EXPECT_EQ(read(file).value()["who"], "state");
  EXPECT_EQ(read(other).value()["who"], "other");

  const stdfs::path fresh = dir.path() / "fresh.json";
  json_state::rename(file, fresh);
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(read(fresh).value()["who"], "state");
  // The source is already gone, but its folder is not, so the lock can still be taken and the
  // rename itself fails.
  EXPECT_THROW(json_state::rename(file, dir.path() / "again.json"), FileNotFoundError);
}

TEST_F(JsonStateTest, LockLiesInTheServiceFolder) {
  EXPECT_EQ(lock_path(dir.path() / "a.twk"), dir.path() / ".tarnwick" / "a.twk.lock");
  // A file already in the service folder gets its lock beside it, not in a second nested folder.
  EXPECT_EQ(lock_path(dir.path() / ".tarnwick" / "m.json"),
            dir.path() / ".tarnwick" / "m.json.lock");
  write(file, Json::object());
  edit(file, [](Json& doc) { doc["a"] = 1; });
  EXPECT_TRUE(stdfs::is_regular_file(lock_path(file)));
  // The new text is staged in the service folder, never beside the file.
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tarnwick", "state.json"}));
}

TEST_F(JsonStateTest, WritesNeverRecreateADeletedFolder) {
  const stdfs::path gone = dir.path() / "gone" / "state.json";
  // Taking the lock creates at most the service folder itself. With its parent missing that fails,
  // before any text is staged or the edit's callback runs.
  EXPECT_THROW(write(gone, Json::object()), FileNotFoundError);
  EXPECT_THROW(edit(gone, [](Json&) {}), FileNotFoundError);
  EXPECT_FALSE(stdfs::exists(gone.parent_path()));
}

}  // namespace
}  // namespace twk::app::json_state
