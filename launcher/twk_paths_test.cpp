/*
 * Checks the path contract against real files, folders and child processes. PathsTest gives its
 * tests a scratch machine with its own HOME, and they hand explicit environment maps to the
 * functions, so the variables of whoever runs them do not decide the answers. The wide rules are
 * tables of rows whose "{T}" is replaced by the scratch folder before use. Behaviour that depends
 * on permissions or on racing processes runs in forked children, which report by exit code because
 * a gtest failure recorded in a child would not reach the parent.
 */
#include "launcher/twk_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::twk_paths {
namespace {

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the next line of a test reads it. Binary mode keeps them as given.
void put_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` itself
  // cannot make the loop endless.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs `check` in a forked child that cannot read folders with mode 000 (as root
// it drops to the unprivileged "nobody" user first); true when the check held.
bool holds_unprivileged(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user, since a process that has given up root may no longer
    // change its group. Leaving through _exit runs no destructors or exit handlers copied from the
    // parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed check (1), a failed drop of rights (2) and a child killed by a signal all come back
  // as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scratch machine: HOME, ProgramData, an app root and a main checkout, all in
// one temporary folder that the expected texts name as "{T}".
class PathsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Opened to everyone so that a child running as "nobody" can still pass through to the folders
    // below.
    stdfs::permissions(tmp_.path(), stdfs::perms::all);
    const char* home = std::getenv("HOME");
    // Copied into a string before setenv replaces the variable, because the pointer from getenv
    // may not outlive that change.
    if (home) saved_home_ = home;
    ::setenv("HOME", (root() / "home").c_str(), 1);
    stdfs::create_directories(app());
  }
  // HOME belongs to the whole process, so it is put back for later tests. A HOME that was unset at
  // the start is removed again, which is not the same as setting it empty.
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  stdfs::path root() const { return tmp_.path(); }
  stdfs::path app() const { return root() / "app"; }
  std::string expand(const std::string& s) const { return replace_all(s, "{T}", root().string()); }
  // Naming ProgramData here keeps the tests that use this map away from a real configuration under
  // /etc.
  Environ base_env() const { return {{"ProgramData", (root() / "pd").string()}}; }
  stdfs::path machine_config() const { return root() / "pd/Tarnwick/Config/config.json"; }

  // app/.git as a worktree's file pointing into main/.git/worktrees/wt.
  void make_worktree() const {
    // Only the git side is made. No main/runtime exists, and the tests still expect that path,
    // because the worktree rule does not check the main checkout's folder.
    stdfs::create_directories(root() / "main/.git/worktrees/wt");
    put_file(app() / ".git", "gitdir: " + (root() / "main/.git/worktrees/wt").string() + "\n");
  }

  fs::TempDir tmp_{"twk-paths-"};
  std::optional<std::string> saved_home_;
};

// Each row sets up files and variables, resolves once and compares the three folders. An empty
// `machine` or `user` means that the file is not written, an empty `shipped` leaves the choice to
// is_shipped_root, and an empty `models` expects no folder.
TEST_F(PathsTest, PrecedenceOfRuntimeModelsAndProjects) {
  struct Row {
    const char* name;
    std::optional<std::string> machine;  // config.json bytes
    std::optional<std::string> user;     // models_dir.json bytes, in the per-user home
    Environ env;
    std::optional<bool> shipped;
    std::string runtime;
    std::optional<std::string> models;
    std::string projects;
    std::function<void(const PathsTest&)> setup = nullptr;
  };
  const std::string machine_both = R"({"runtime_dir": "/r/cfg", "models_dir": "/m/cfg"})";
  const Environ all_env = {{"TARNWICK_RUNTIME_PATH", "/r/env"},
                           {"TARNWICK_MODELS_PATH", "/m/env"},
                           {"TARNWICK_PROJECTS_PATH", "/p/env"}};
  // One row traced: with override_machine true and models_dir "  ", the user file alone is read,
  // its blank folder counts as absent, and models comes from the variable as "/m/env". The runtime
  // has no user setting, so it remains the machine's "/r/cfg".
  const std::vector<Row> rows = {
      {"nothing set", {}, {}, {}, {}, "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"environment only", {}, {}, all_env, {}, "/r/env", "/m/env", "/p/env"},
      {"machine config beats environment", machine_both, {}, all_env, {}, "/r/cfg", "/m/cfg",
       "/p/env"},
      {"blank and non-text config values are absent",
       R"({"runtime_dir": "   ", "models_dir": 5})", {}, all_env, {}, "/r/env", "/m/env",
       "/p/env"},
      {"config with a byte-order mark counts as empty", "\xEF\xBB\xBF" + machine_both, {},
       all_env, {}, "/r/env", "/m/env", "/p/env"},
      {"config holding a list counts as empty", R"([{"runtime_dir": "/r/cfg"}])", {}, {}, {},
       "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"config that is not UTF-8 counts as empty", "{\"runtime_dir\": \"/r/\xFF\"}", {}, {}, {},
       "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"invalid config JSON counts as empty", R"({"runtime_dir": )", {}, {}, {},
       "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"per-user override wins over machine", machine_both,
       R"({"override_machine": true, "models_dir": "/m/user"})", all_env, {}, "/r/cfg",
       "/m/user", "/p/env"},
      {"override with blank user folder takes the variable, not the machine", machine_both,
       R"({"override_machine": true, "models_dir": "  "})", all_env, {}, "/r/cfg", "/m/env",
       "/p/env"},
      {"override with no user folder and no variable gives none", machine_both,
       R"({"override_machine": true})", {}, {}, "/r/cfg", {}, "{T}/app/Projects"},
      {"override as text is not true", machine_both,
       R"({"override_machine": "true", "models_dir": "/m/user"})", {}, {}, "/r/cfg", "/m/cfg",
       "{T}/app/Projects"},
      {"override as 1 is not true", machine_both,
       R"({"override_machine": 1, "models_dir": "/m/user"})", {}, {}, "/r/cfg", "/m/cfg",
       "{T}/app/Projects"},
      {"user folder without override is ignored", {}, R"({"models_dir": "/m/user"})", all_env,
       {}, "/r/env", "/m/env", "/p/env"},
      {"user file holding a list is ignored", machine_both,
       R"([{"override_machine": true, "models_dir": "/m/user"}])", {}, {}, "/r/cfg", "/m/cfg",
       "{T}/app/Projects"},
      {"blank variables are absent",
       {},
       {},
       {{"TARNWICK_RUNTIME_PATH", " \t"}, {"TARNWICK_MODELS_PATH", ""},
        {"TARNWICK_PROJECTS_PATH", "  "}},
       {},
       "{T}/app/runtime",
       {},
       "{T}/app/Projects"},
      {"values are trimmed and ~ is the process's home",
       {},
       {},
       {{"TARNWICK_RUNTIME_PATH", "  ~/rt  "}, {"TARNWICK_MODELS_PATH", "~"},
        {"TARNWICK_PROJECTS_PATH", "rel/projects "}},
       {},
       "{T}/home/rt",
       "{T}/home",
       "rel/projects"},
      {"shipped: projects in the per-user home", {}, {}, {}, true, "{T}/app/runtime", {},
       "{T}/home/.tarnwick/Projects"},
      {"blank TARNWICK_HOME is the default per-user home", {},
       R"({"override_machine": true, "models_dir": "/m/user"})", {{"TARNWICK_HOME", "   "}},
       true, "{T}/app/runtime", "/m/user", "{T}/home/.tarnwick/Projects"},
      {"TARNWICK_HOME moves the per-user home and its file", {},
       R"({"override_machine": true, "models_dir": "/m/th"})", {{"TARNWICK_HOME", " {T}/th "}},
       true, "{T}/app/runtime", "/m/th", "{T}/th/Projects"},
      {"TARNWICK_BUILD=1 makes the root shipped", {}, {}, {{"TARNWICK_BUILD", "1"}}, {},
       "{T}/app/runtime", {}, "{T}/home/.tarnwick/Projects"},
      {"TARNWICK_BUILD=true does not", {}, {}, {{"TARNWICK_BUILD", "true"}}, {},
       "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"shipped false overrides the marker", {}, {}, {{"TARNWICK_BUILD", "1"}}, false,
       "{T}/app/runtime", {}, "{T}/app/Projects"},
      {"worktree with no runtime reads the main checkout's", {}, {}, {}, {},
       "{T}/main/runtime", {}, "{T}/app/Projects",
       [](const PathsTest& t) { t.make_worktree(); }},
      {"worktree with an empty runtime reads the main checkout's", {}, {}, {}, {},
       "{T}/main/runtime", {}, "{T}/app/Projects",
       [](const PathsTest& t) {
         t.make_worktree();
         // The folder exists but holds nothing, which counts the same as a missing one.
         stdfs::create_directories(t.app() / "runtime");
       }},
      {"worktree with its own runtime keeps it", {}, {}, {}, {}, "{T}/app/runtime", {},
       "{T}/app/Projects",
       [](const PathsTest& t) {
         t.make_worktree();
         // One entry inside runtime, here the folder envs, is enough to make it the worktree's
         // own.
         put_file(t.app() / "runtime/envs/x", "");
       }},
      {"configured runtime beats the worktree rule", {}, {}, {{"TARNWICK_RUNTIME_PATH", "/r/env"}},
       {}, "/r/env", {}, "{T}/app/Projects", [](const PathsTest& t) { t.make_worktree(); }},
      {"main checkout (.git folder) never borrows", {}, {}, {}, {}, "{T}/app/runtime", {},
       "{T}/app/Projects",
       [](const PathsTest& t) { stdfs::create_directories(t.app() / ".git/worktrees/wt"); }},
      {"submodule .git file does not borrow", {}, {}, {}, {}, "{T}/app/runtime", {},
       "{T}/app/Projects",
       [](const PathsTest& t) {
         stdfs::create_directories(t.root() / "main/.git/modules/y");
         // The parent of "y" is named modules, not worktrees, so no main checkout is found and the
         // install's own path stands.
         put_file(t.app() / ".git", "gitdir: " + (t.root() / "main/.git/modules/y").string());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one scratch machine. Without this wipe a .git file or a config.json from an
    // earlier row would decide a later one.
    stdfs::remove_all(root() / "pd");
    stdfs::remove_all(root() / "home");
    stdfs::remove_all(root() / "th");
    stdfs::remove_all(root() / "main");
    stdfs::remove_all(app());
    stdfs::create_directories(app());
    if (row.setup) row.setup(*this);

    Environ env = base_env();
    for (const auto& [key, value] : row.env) env[key] = expand(value);
    if (row.machine) put_file(machine_config(), *row.machine);
    // The path is asked for after the row's variables are in `env`, so a row that sets
    // TARNWICK_HOME gets its file in the moved folder, where the resolver will look.
    if (row.user) put_file(user_models_config_path(&env), *row.user);

    const ResolvedPaths paths = resolve_paths(app(), &env, row.shipped);
    EXPECT_EQ(paths.runtime.string(), expand(row.runtime));
    // An assertion, because the next lines dereference the optional. A mismatch ends the whole
    // test, so the remaining rows do not run.
    ASSERT_EQ(paths.models.has_value(), row.models.has_value());
    if (row.models) {
      EXPECT_EQ(paths.models->string(), expand(*row.models));
    }
    EXPECT_EQ(paths.projects.string(), expand(row.projects));
  }
}

// The same empty folder gives two answers: while it cannot be listed it is kept as the worktree's
// own, and once it can be listed it is seen to be empty and the main checkout's is used.
TEST_F(PathsTest, UnlistableWorktreeFolderCountsAsPresent) {
  make_worktree();
  stdfs::create_directories(app() / "runtime");
  stdfs::permissions(app() / "runtime", stdfs::perms::none);
  const Environ env = base_env();
  const std::string own = (app() / "runtime").string();
  // Run in a child without root rights, since root may list a folder of mode 000 and would see it
  // as empty.
  EXPECT_TRUE(holds_unprivileged([&] { return runtime_dir(app(), &env).string() == own; }));
  stdfs::permissions(app() / "runtime", stdfs::perms::owner_all);
  EXPECT_EQ(runtime_dir(app(), &env), root() / "main/runtime");
}

// The expected texts are compared as strings, so the relative row also fixes that ".." stays in
// the result. In the row that points back at the root, climbing from {T}/app/.git/worktrees/wt
// ends at {T}/app, the root itself, and gives none.
TEST_F(PathsTest, MainCheckoutOfWorktreeFiles) {
  struct Row {
    const char* name;
    std::optional<std::string> dot_git;  // none: no .git file
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"absolute gitdir", "gitdir: {T}/main/.git/worktrees/wt\n", "{T}/main"},
      {"relative gitdir, kept as computed", "gitdir: ../main/.git/worktrees/wt",
       "{T}/app/../main"},
      {"trailing separator and blanks", "  gitdir:   {T}/main/.git/worktrees/wt/  \n",
       "{T}/main"},
      {"no gitdir prefix", "{T}/main/.git/worktrees/wt", {}},
      {"not under worktrees", "gitdir: {T}/main/.git/modules/wt", {}},
      {"worktrees not inside .git", "gitdir: {T}/main/git/worktrees/wt", {}},
      {"pointing back at the root itself", "gitdir: {T}/app/.git/worktrees/wt", {}},
      {"not UTF-8", "gitdir: {T}/m\xFF/.git/worktrees/wt", {}},
      {"no .git at all", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(app() / ".git");
    if (row.dot_git) put_file(app() / ".git", expand(*row.dot_git));
    const auto main = main_checkout_of(app());
    ASSERT_EQ(main.has_value(), row.expected.has_value());
    if (main) {
      EXPECT_EQ(main->string(), expand(*row.expected));
    }
  }
  stdfs::remove_all(app() / ".git");
  // The rows above can only write .git as a file; a folder there marks an ordinary checkout and
  // gives none.
  stdfs::create_directories(app() / ".git");
  EXPECT_EQ(main_checkout_of(app()), std::nullopt);
}

TEST_F(PathsTest, SourcesAndSharedFoldersFollowTheWorktreeRule) {
  make_worktree();
  EXPECT_EQ(sources_dir(app()), root() / "main/src");
  EXPECT_EQ(shared_checkout_dir(app(), "tools/ffmpeg"), root() / "main/tools/ffmpeg");
  // One file makes the worktree's own src count as present, so the same call now turns from the
  // main checkout to the install.
  put_file(app() / "src/model.py", "");
  EXPECT_EQ(sources_dir(app()), app() / "src");
}

TEST_F(PathsTest, MachineConfigPathAndProgramData) {
  const Environ env = base_env();
  EXPECT_EQ(machine_config_path(&env), machine_config());
  // The address of an empty map is passed, not null, so the process environment is not read and
  // the default applies.
  const Environ none;
  EXPECT_EQ(machine_config_path(&none), stdfs::path("/etc/Tarnwick/Config/config.json"));
  // Present but empty is used as given: a relative path, no default.
  const Environ empty = {{"ProgramData", ""}};
  EXPECT_EQ(machine_config_path(&empty), stdfs::path("Tarnwick/Config/config.json"));
  // On this system names match by exact case, so the lower-case key is passed over.
  const Environ lower = {{"programdata", "/x"}};
  EXPECT_EQ(machine_config_path(&lower), stdfs::path("/etc/Tarnwick/Config/config.json"));
  EXPECT_EQ(detail::program_data_default(Os::Windows), stdfs::path("C:\\ProgramData"));
}

TEST(EnvGetTest, CaseRulesPerSystem) {
  struct Row {
    Environ env;
    Os os;
    std::string expected;
  };
  // Where two keys match apart from case and neither is exact, the map's order decides: capitals
  // sort before small letters, so "PROGRAMDATA" is met before "programdata". The exact key wins
  // wherever it sorts, even with an empty value.
  const std::vector<Row> rows = {
      {{{"programdata", "lower"}}, Os::Windows, "lower"},
      {{{"programdata", "lower"}}, Os::Posix, "default"},
      {{{"PROGRAMDATA", "upper"}, {"programdata", "lower"}}, Os::Windows, "upper"},
      {{{"PROGRAMDATA", "upper"}, {"ProgramData", "exact"}}, Os::Windows, "exact"},
      {{{"ProgramData", ""}, {"PROGRAMDATA", "upper"}}, Os::Windows, ""},
      {{}, Os::Windows, "default"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detail::env_get(row.env, "ProgramData", "default", row.os), row.expected);
  }
}

TEST(ReadJsonObjectTest, AnythingButAnObjectIsEmpty) {
  fs::TempDir dir;
  const stdfs::path file = dir.path() / "config.json";
  // Asked before the file is written, this covers the missing file; the last check below passes a
  // folder, which cannot be read as a file.
  EXPECT_EQ(detail::read_json_object(file), Json::object());
  const std::vector<std::pair<std::string, Json>> rows = {
      {R"({"b": 1, "a": "x"})", Json{{"b", 1}, {"a", "x"}}},
      {"\xEF\xBB\xBF{\"a\": 1}", Json::object()},
      {"[1, 2]", Json::object()},
      {"\"text\"", Json::object()},
      {"{\"a\": \"\xC3\x28\"}", Json::object()},
      {"{\"a\": \"\xED\xA0\x80\"}", Json::object()},
      {"", Json::object()},
  };
  for (const auto& [bytes, expected] : rows) {
    put_file(file, bytes);
    EXPECT_EQ(detail::read_json_object(file), expected) << bytes;
  }
  EXPECT_EQ(detail::read_json_object(dir.path()), Json::object());
}

// The empty map keeps TARNWICK_BUILD out of the picture, so the files alone decide. Each marker is
// tried by itself, which is why build.marker is removed before main.pyc is added.
TEST_F(PathsTest, IsShippedRootMarkers) {
  const Environ env;
  EXPECT_FALSE(is_shipped_root(app(), &env));
  put_file(app() / "main.py", "");
  EXPECT_FALSE(is_shipped_root(app(), &env));
  stdfs::create_directories(app() / "build.marker");
  EXPECT_FALSE(is_shipped_root(app(), &env)) << "a folder is not the marker";
  stdfs::remove(app() / "build.marker");
  put_file(app() / "build.marker", "");
  EXPECT_TRUE(is_shipped_root(app(), &env));
  stdfs::remove(app() / "build.marker");
  put_file(app() / "main.pyc", "");
  EXPECT_TRUE(is_shipped_root(app(), &env));
}

TEST_F(PathsTest, ComfyDirIsAlwaysAbsolute) {
  stdfs::create_directories(root() / "real/comfy");
  stdfs::create_directory_symlink(root() / "real", root() / "link");
  const Environ linked = {{"TARNWICK_COMFY_DIR", (root() / "link/comfy").string()}};
  EXPECT_EQ(comfy_dir(app(), &linked), root() / "real/comfy");
  const Environ relative = {{"TARNWICK_COMFY_DIR", " rel/comfy "}};
  // "rel/comfy" does not exist, so only the working folder's part can have links resolved; the
  // rest is appended as written, without the blanks around it.
  EXPECT_EQ(comfy_dir(app(), &relative),
            stdfs::weakly_canonical(stdfs::current_path()) / "rel/comfy");
  const Environ none;
  // The install's path is put through canonical because comfy_dir resolves links in its default
  // answer as well.
  EXPECT_EQ(comfy_dir(app(), &none), stdfs::canonical(app()) / "runtime/ComfyUI-nightly");
}

TEST_F(PathsTest, ApplyEnvironmentExportsOneContract) {
  // The lower-case names are ignored when reading but removed when writing. The exact models
  // variable is blank, so there is no models folder and both of its spellings must be gone from
  // the result.
  const Environ given = {{"ProgramData", (root() / "pd").string()},
                         {"tarnwick_runtime_path", "/r/lower"},
                         {"TARNWICK_MODELS_PATH", "  "},
                         {"tarnwick_models_path", "/m/lower"},
                         {"TARNWICK_COMFY_DIR", " /comfy "},
                         {"TARNWICK_HOME", (root() / "th").string()},
                         {"TARNWICK_MODELS_MIRROR_PATH", "/mirror"}};
  const Environ before = given;
  const Environ out = apply_environment(app(), &given, {.shipped = true});
  EXPECT_EQ(given, before);
  // Starting from the given map checks the untouched entries too: the ComfyUI value keeps its
  // blanks, since apply_environment exports only runtime, models and projects.
  Environ expected = given;
  expected.erase("tarnwick_runtime_path");
  expected.erase("tarnwick_models_path");
  expected.erase("TARNWICK_MODELS_PATH");
  expected["TARNWICK_RUNTIME_PATH"] = (app() / "runtime").string();
  // Shipped is true and no projects variable is set, so the folder lies under TARNWICK_HOME.
  expected["TARNWICK_PROJECTS_PATH"] = (root() / "th/Projects").string();
  EXPECT_EQ(out, expected);
}

TEST_F(PathsTest, ApplyEnvironmentFallbacksFillOnlyWhatIsUnset) {
  put_file(machine_config(), R"({"runtime_dir": "/r/cfg"})");
  Environ given = base_env();
  given["TARNWICK_PROJECTS_PATH"] = " ";
  given["TARNWICK_MODELS_PATH"] = "/m/env";
  const Environ out = apply_environment(app(), &given,
                                        {.shipped = false,
                                         .runtime_fallback = "/r/fallback",
                                         .models_fallback = "/m/fallback",
                                         .projects_fallback = " ~/p "});
  // Three outcomes of one call: the machine file beats the runtime fallback, a usable variable
  // keeps the models fallback out, and the blank projects variable is filled with " ~/p " after
  // trimming and expansion.
  EXPECT_EQ(out.at("TARNWICK_RUNTIME_PATH"), "/r/cfg");
  EXPECT_EQ(out.at("TARNWICK_MODELS_PATH"), "/m/env");
  EXPECT_EQ(out.at("TARNWICK_PROJECTS_PATH"), (root() / "home/p").string());

  stdfs::remove(machine_config());
  const Environ plain = base_env();
  const Environ filled =
      apply_environment(app(), &plain, {.runtime_fallback = "/r/fallback",
                                             .models_fallback = "   "});
  EXPECT_EQ(filled.at("TARNWICK_RUNTIME_PATH"), "/r/fallback");
  // A fallback of blanks is no fallback, so the variable is absent and not exported as an empty
  // text.
  EXPECT_FALSE(filled.contains("TARNWICK_MODELS_PATH"));
  EXPECT_EQ(filled.at("TARNWICK_PROJECTS_PATH"), (app() / "Projects").string());
}

TEST_F(PathsTest, ApplyEnvironmentOnAnEmptyMachine) {
  const Environ none;
  const Environ out = apply_environment(app(), &none);
  // Just two names come out: with no models folder the variable is left out altogether.
  const Environ expected = {{"TARNWICK_PROJECTS_PATH", (app() / "Projects").string()},
                            {"TARNWICK_RUNTIME_PATH", (app() / "runtime").string()}};
  EXPECT_EQ(out, expected);
}

TEST_F(PathsTest, ServiceDirMakesOnlyItsOwnFolder) {
  const stdfs::path project = root() / "project";
  stdfs::create_directories(project);
  EXPECT_EQ(service_dir(project, false), project / ".tarnwick");
  EXPECT_FALSE(stdfs::exists(project / ".tarnwick"));
  EXPECT_EQ(service_dir(project), project / ".tarnwick");
  EXPECT_TRUE(stdfs::is_directory(project / ".tarnwick"));

  // An existing folder is returned untouched.
  stdfs::permissions(project / ".tarnwick", stdfs::perms::owner_all);
  EXPECT_EQ(service_dir(project), project / ".tarnwick");
  // The mode set above survives the second call, which shows that the folder was neither made
  // again nor had its permissions reset.
  EXPECT_EQ(stdfs::status(project / ".tarnwick").permissions(), stdfs::perms::owner_all);

  const stdfs::path with_file = root() / "with_file";
  put_file(with_file / ".tarnwick", "x");
  EXPECT_EQ(service_dir(with_file), with_file / ".tarnwick");
  EXPECT_TRUE(stdfs::is_regular_file(with_file / ".tarnwick"));
}

TEST_F(PathsTest, ServiceDirOfAGoneProjectFails) {
  const stdfs::path gone = root() / "deleted_project";
  try {
    service_dir(gone);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    // The message names the service folder that could not be made, not the missing project above
    // it.
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" +
                                         (gone / ".tarnwick").string() + "'");
  }
  EXPECT_FALSE(stdfs::exists(gone));
  put_file(root() / "plain_file", "");
  try {
    service_dir(root() / "plain_file");
    FAIL() << "no error";
  } catch (const FileNotFoundError&) {
    FAIL() << "a file in the way is not a missing folder";
  } catch (const OSError& e) {
    // The parent exists but is a file, so mkdir fails with a different error number than for a
    // missing parent.
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
}

TEST_F(PathsTest, ServiceDirRacedByManyProcesses) {
  const stdfs::path project = root() / "raced";
  stdfs::create_directories(project);
  // The pipe is a starting gate: nothing is written to it, and closing it releases the children
  // together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      // The child has closed its own copy of the write end by now. With that copy open, the read
      // below would wait for the child itself and not return.
      char byte;
      // Every child blocks here until the parent closes the pipe, then all race.
      [[maybe_unused]] const ssize_t n = ::read(go[0], &byte, 1);
      // Both ways out end in _exit, so a child does not fall back into the loop and fork children
      // of its own.
      try {
        ::_exit(service_dir(project) == project / ".tarnwick" ? 0 : 1);
      } catch (...) {
        ::_exit(3);
      }
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Zero means that service_dir returned the expected path, whether this child made the folder
    // or found it made; 1 is a wrong path and 3 an exception.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(stdfs::is_directory(project / ".tarnwick"));
}

}  // namespace
}  // namespace twk::twk_paths
