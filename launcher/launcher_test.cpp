/*
 * Runs a copy of the built launcher as a real process in a scratch install and checks what it
 * printed, what it returned and what its child received. The interpreter in that install is a
 * shell script that writes its arguments, environment, working folder and process group to a
 * record folder, which the fixture's helpers read back. A test sets up files and extra variables
 * first, then calls run, then looks at the outcome and the records. The unit tests at the end call
 * the library functions directly, for cases such as Windows names that a run here cannot reach.
 */
#include "launcher/launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::launcher {
namespace {

using twk_paths::Environ;

// Stands in for the compute environment's interpreter: records its argument
// vector, environment, working folder and process group, speaks on both streams,
// and exits with the status the test asks for.
constexpr std::string_view FAKE_INTERPRETER = R"(#!/bin/sh
printf '%s\n' "$0" "$@" > "$TWK_FAKE_RECORD/argv"
env > "$TWK_FAKE_RECORD/env"
pwd -P > "$TWK_FAKE_RECORD/cwd"
cut -d' ' -f5 /proc/$$/stat > "$TWK_FAKE_RECORD/pgid"
echo "child stdout"
echo "child stderr" >&2
exit "${TWK_FAKE_STATUS:-0}"
)";

// Spelled out again here instead of being taken from the launcher, so a change of the alert's
// wording has to be made in both places.
constexpr std::string_view RUNTIME_MISSING_TAIL =
    "The portable build is incomplete (or the canonical runtime setting points to the wrong "
    "folder).";

// Creates the missing parent folders and replaces an existing file; empty bytes still leave an
// empty file behind, which is enough for an entry file.
void put(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads until the end of the pipe, which comes only when no process holds its write end any more,
// the launcher's child included. A read error ends the loop too.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// Drops just the empty piece after the final line break: "a\nb\n" gives "a" and "b". Other empty
// lines stay and make a comparison fail.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines = text::split(s, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The pid is that of the launcher, not of the fake interpreter; tests match it against the
// recorded process group and the profile lines.
struct Outcome {
  int status = -1;
  pid_t pid = -1;
  std::string out;
  std::string err;
};

// An install made of a copy of the built launcher, a runtime with the fake
// interpreter and an entry file, on a scratch machine.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher reports its root with symlinks resolved, so the expected paths must start from
    // the resolved folder as well.
    root_ = stdfs::canonical(tmp_.path()) / "install";
    stdfs::create_directories(root_);
    // A copy is needed because the launcher takes its own folder as the install root; started in
    // place, it would look for the runtime in the build folder.
    stdfs::copy_file(twk::test_support::built_program("Tarnwick"), launcher());
    add_interpreter("computeenv/bin/python3");
    // The content does not matter: the launcher checks only for a regular file, and the fake
    // interpreter never opens it.
    put(root_ / "main.py", "");
    // The script redirects into this folder but does not create it, so it has to exist before the
    // first run.
    stdfs::create_directories(tmp_.path() / "record");
    stdfs::create_directories(tmp_.path() / "tmp");
  }

  stdfs::path launcher() const { return root_ / "Tarnwick"; }
  stdfs::path runtime() const { return root_ / "runtime"; }
  stdfs::path record(const char* name) const { return tmp_.path() / "record" / name; }
  stdfs::path home() const { return tmp_.path() / "home"; }

  stdfs::path add_interpreter(const std::string& rel) const {
    const stdfs::path path = runtime() / "envs" / rel;
    put(path, FAKE_INTERPRETER);
    // The stream creates the file without execute permission, and the spawn would fail without
    // this step.
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }

  Environ env() const {
    // Built from nothing rather than from the test's own environment, so path or Python variables
    // set on the build machine cannot change a result.
    Environ e = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", home().string()},
                 {"TMPDIR", (tmp_.path() / "tmp").string()},
                 {"ProgramData", (tmp_.path() / "pd").string()},
                 {"TWK_FAKE_RECORD", (tmp_.path() / "record").string()}};
    // Applied last, so a test can override a base entry, as the start-up profile test does with
    // TMPDIR.
    for (const auto& [key, value] : extra_env_) e[key] = value;
    return e;
  }

  // Runs the launcher; with `close_stdout` it starts with no standard output.
  Outcome run(const std::vector<std::string>& args, bool close_stdout = false) const {
    std::vector<std::string> argv;
    // The shell takes the launcher's path as $0 and the arguments as $@, closes descriptor 1 and
    // is replaced by the launcher through exec. The pid therefore remains the launcher's.
    if (close_stdout) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"};
    argv.push_back(launcher().string());
    argv.insert(argv.end(), args.begin(), args.end());
    // The working folder is the scratch folder, not the install root, so tests can tell paths
    // resolved against one from paths resolved against the other.
    process::Child child = process::spawn(
        argv, {.cwd = tmp_.path(), .env = env(), .in = process::Stream::Null,
               .out = process::Stream::Pipe, .err = process::Stream::Pipe});
    Outcome result;
    result.pid = child.pid();
    // Output is read before the wait, because a launcher blocked on a full pipe would never exit.
    result.out = read_all(child.stdout_fd());
    result.err = read_all(child.stderr_fd());
    result.status = child.wait();
    return result;
  }

  // The first element is the script's $0, the interpreter path the launcher chose; the options,
  // the entry file and the user's arguments follow.
  std::vector<std::string> child_argv() const { return lines_of(fs::read_file(record("argv"))); }
  std::map<std::string, std::string> child_env() const {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines_of(fs::read_file(record("env")))) {
      // Splits at the first "=" so that a value may contain more of them: "A=b=c" gives "b=c" for
      // "A".
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // The argv file is the first thing the script writes, so its presence shows that the child
  // started. Tests that run the launcher repeatedly remove it in between, or an old record could
  // pass for a new one.
  bool child_ran() const { return stdfs::exists(record("argv")); }
  void forget_child() const { stdfs::remove(record("argv")); }

  fs::TempDir tmp_{"twk-launcher-"};
  stdfs::path root_;
  // Read anew at each run. Tests assign the whole map, which also drops the variables of an
  // earlier run.
  Environ extra_env_;
};

TEST_F(LauncherTest, FarmFlagsAndTheChildCommandLine) {
  struct Row {
    std::vector<std::string> args;
    bool farm;
  };
  // The near misses differ from a flag by one trait each: a further letter, a dash instead of "=",
  // a single leading dash, upper case. "--deadline-task=" counts although its value is empty,
  // because only the character after the flag is examined.
  const std::vector<Row> rows = {
      {{}, false},
      {{"--open", "shot.twk"}, false},
      {{"--deadline-task"}, true},
      {{"a", "--deadline-session=abc", "b"}, true},
      {{"--deadline-task=7"}, true},
      {{"--deadline-task="}, true},
      {{"--deadline-tasks"}, false},
      {{"--deadline-session-7"}, false},
      {{"-deadline-task"}, false},
      {{"--DEADLINE-TASK"}, false},
  };
  const std::string python = (runtime() / "envs/computeenv/bin/python3").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(text::join(row.args, " "));
    forget_child();
    const Outcome r = run(row.args);
    EXPECT_EQ(r.status, 0);
    // The arguments are passed on in full, farm flags included, and -u is the only difference
    // between the two modes' command lines.
    std::vector<std::string> expected = {python};
    if (row.farm) expected.push_back("-u");
    for (const char* option : {"-I", "-S", "-B", "-s"}) expected.push_back(option);
    expected.push_back((root_ / "main.py").string());
    expected.insert(expected.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(child_argv(), expected);
    if (row.farm) {
      EXPECT_TRUE(r.out.starts_with("[twk-launcher] farm contract detected: " +
                                    text::join(row.args, " ") + "\n"))
          << r.out;
    } else {
      // Windowed: no breadcrumbs, and the child's streams go to the null device.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(LauncherTest, FarmRunBreadcrumbsEnvironmentAndExitStatus) {
  // Each value tests one rule: the projects path is expected trimmed and with its "~" expanded,
  // the blank models path is expected to vanish, the Python variables must be removed or
  // overwritten, and STUDIO_VAR must pass through untouched.
  extra_env_ = {{"TWK_FAKE_STATUS", "3"},
                {"TARNWICK_PROJECTS_PATH", " ~/projects "},
                {"TARNWICK_MODELS_PATH", "  "},
                {"PYTHONPATH", "/evil"},
                {"PYTHONHOME", "/evil"},
                {"PYTHONSTARTUP", "/evil.py"},
                {"PYTHONUSERBASE", "/evil"},
                {"PYTHONNOUSERSITE", "0"},
                {"STUDIO_VAR", "kept"}};
  const Outcome r = run({"--deadline-task=7", "--scene", "a b"});
  EXPECT_EQ(r.status, 3);

  const std::string python = (runtime() / "envs/computeenv/bin/python3").string();
  const std::string entry = (root_ / "main.py").string();
  // The whole output is compared, so this list fixes the order of main's steps. The blank models
  // path shows as two blanks when inherited, since only an empty value prints as "(unset)". The
  // child's line falls between the spawn and exit breadcrumbs because both processes write to the
  // same pipe and the launcher waits.
  const std::vector<std::string> expected = {
      "[twk-launcher] farm contract detected: --deadline-task=7 --scene a b",
      "[twk-launcher] app root: " + root_.string(),
      "[twk-launcher] resolved runtime: " + runtime().string(),
      "[twk-launcher] inherited TARNWICK_RUNTIME_PATH=(unset)",
      "[twk-launcher] inherited TARNWICK_MODELS_PATH=  ",
      "[twk-launcher] inherited TARNWICK_PROJECTS_PATH= ~/projects ",
      "[twk-launcher] compute python: " + python,
      "[twk-launcher] entry point: " + entry,
      "[twk-launcher] exported TARNWICK_RUNTIME_PATH=" + runtime().string(),
      "[twk-launcher] exported TARNWICK_MODELS_PATH=(unset)",
      "[twk-launcher] exported TARNWICK_PROJECTS_PATH=" + (home() / "projects").string(),
      "[twk-launcher] stdio handles passed to child: ['stderr', 'stdin', 'stdout']",
      "[twk-launcher] spawning: " + python + " -u -I -S -B -s " + entry +
          " --deadline-task=7 --scene a b",
      "child stdout",
      "[twk-launcher] app exited with code 3",
  };
  EXPECT_EQ(lines_of(r.out), expected);
  // Breadcrumbs turn to standard error only when standard output fails, so the child's line is
  // alone here.
  EXPECT_EQ(r.err, "child stderr\n");

  EXPECT_EQ(text::trim(fs::read_file(record("cwd"))), root_.string());
  // The application stays in the launcher's process group, so a stop of that
  // group (a farm task stopped, Ctrl-C in a terminal) reaches it too.
  EXPECT_EQ(text::trim(fs::read_file(record("pgid"))), std::to_string(r.pid));
  // Checked from the child's side, as the breadcrumbs show the path variables but none of the
  // interpreter settings.
  const auto env = child_env();
  EXPECT_EQ(env.at("TARNWICK_BUILD"), "1");
  EXPECT_EQ(env.at("TARNWICK_LAUNCHED"), "1");
  EXPECT_EQ(env.at("PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(env.at("PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(env.at("TARNWICK_RUNTIME_PATH"), runtime().string());
  EXPECT_EQ(env.at("TARNWICK_PROJECTS_PATH"), (home() / "projects").string());
  EXPECT_EQ(env.at("STUDIO_VAR"), "kept");
  for (const char* gone : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE",
                           "TARNWICK_MODELS_PATH"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
}

TEST_F(LauncherTest, ShippedLaunchPutsProjectsInThePerUserHome) {
  // A status other than 0 and 1 shows that windowed mode also returns the child's own status, and
  // not one of the launcher's.
  extra_env_ = {{"TWK_FAKE_STATUS", "5"}};
  const Outcome r = run({});
  EXPECT_EQ(r.status, 5);
  // With no projects variable set, the shipped option leads to a folder below HOME rather than one
  // in the install.
  EXPECT_EQ(child_env().at("TARNWICK_PROJECTS_PATH"), (home() / ".tarnwick/Projects").string());
}

TEST_F(LauncherTest, InterpreterOrder) {
  struct Row {
    std::vector<std::string> present;
    std::string taken;
  };
  // The third row lists python before python3 and still expects python3: the order of creation has
  // no influence, only the launcher's search order.
  const std::vector<Row> rows = {
      {{"computeenv/bin/python3", "computeenv/bin/python", "freshprobe/bin/python3"},
       "computeenv/bin/python3"},
      {{"computeenv/bin/python", "freshprobe/bin/python3"}, "computeenv/bin/python"},
      {{"freshprobe/bin/python", "freshprobe/bin/python3"}, "freshprobe/bin/python3"},
      {{"freshprobe/bin/python"}, "freshprobe/bin/python"},
  };
  for (const bool farm : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.taken + (farm ? " farm" : " windowed"));
      // Also removes the interpreter that SetUp added, which would otherwise win in the freshprobe
      // rows.
      stdfs::remove_all(runtime());
      for (const std::string& rel : row.present) add_interpreter(rel);
      forget_child();
      const Outcome r = run(farm ? std::vector<std::string>{"--deadline-task"}
                             : std::vector<std::string>{});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_TRUE(child_ran());
      EXPECT_EQ(child_argv().front(), (runtime() / "envs" / row.taken).string());
    }
  }
  // Only a regular file counts.
  stdfs::remove_all(runtime());
  // A folder with the preferred name must be passed over in favour of the next name, not taken or
  // reported as an error.
  stdfs::create_directories(runtime() / "envs/computeenv/bin/python3");
  add_interpreter("computeenv/bin/python");
  forget_child();
  run({});
  EXPECT_EQ(child_argv().front(), (runtime() / "envs/computeenv/bin/python").string());
}

TEST_F(LauncherTest, RelativeRuntimeIsFoundFromTheLaunchersFolder) {
  // The child starts in the install root, yet the relative runtime names a folder
  // under the launcher's own working folder.
  const stdfs::path own = tmp_.path() / "rt/envs/computeenv/bin/python3";
  put(own, FAKE_INTERPRETER);
  stdfs::permissions(own, stdfs::perms::owner_all);
  // The interpreter from SetUp is still in the install, so the recorded path tells whether the
  // configured runtime was really used.
  extra_env_ = {{"TARNWICK_RUNTIME_PATH", "rt"}};
  const Outcome r = run({"--deadline-task"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(child_ran());
  // The launcher completes the relative path with its working folder, which the system reports
  // without symlinks; the expected path is resolved to match.
  EXPECT_EQ(child_argv().front(), stdfs::canonical(own).string());
}

TEST_F(LauncherTest, CompiledEntryWinsOverTheDevelopmentFile) {
  put(root_ / "main.pyc", "");
  run({});
  // In windowed mode the interpreter is element 0 and the four options are 1 to 4, so the entry
  // file is element 5. Farm mode's -u would move it to 6.
  EXPECT_EQ(child_argv().at(5), (root_ / "main.pyc").string());
}

TEST_F(LauncherTest, AlertsInBothModes) {
  // This folder is never created, so the search in it finds nothing.
  const stdfs::path elsewhere = tmp_.path() / "elsewhere";
  const std::string missing_runtime =
      "Compute runtime is missing:\n  " + (elsewhere / "envs/computeenv/bin/python3").string() +
      "\n\n" + std::string(RUNTIME_MISSING_TAIL) +
      runtime_setting_line(tmp_.path() / "pd/Tarnwick/Config/config.json");
  const std::string missing_entry = "Application entry point (main.pyc) is missing.";
  const std::string python = (runtime() / "envs/computeenv/bin/python3").string();
  // The second line is the message of the exception thrown by the spawn, which the launcher
  // appends unchanged.
  const std::string cannot_start =
      "Failed to launch the application:\nCannot start '" + python + "': Permission denied";

  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string text;
  };
  // In the last row the file stays in place and loses only its execute permission, so the search
  // still accepts it and the failure comes from the spawn.
  const std::vector<Row> rows = {
      {"no interpreter in the configured runtime",
       [&] { extra_env_ = {{"TARNWICK_RUNTIME_PATH", elsewhere.string()}}; }, missing_runtime},
      {"no entry file", [&] { stdfs::remove(root_ / "main.py"); }, missing_entry},
      {"interpreter cannot be started",
       [&] { stdfs::permissions(python, stdfs::perms::owner_read | stdfs::perms::owner_write); },
       cannot_start},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one install, so each starts by undoing what an earlier setup changed.
    extra_env_.clear();
    put(root_ / "main.py", "");
    stdfs::permissions(python, stdfs::perms::owner_all);
    row.setup();

    const Outcome windowed = run({"--open"});
    EXPECT_EQ(windowed.status, 1);
    EXPECT_EQ(windowed.out, "");
    EXPECT_EQ(windowed.err, row.text + "\n");

    const Outcome farm = run({"--deadline-session"});
    EXPECT_EQ(farm.status, 1);
    const std::string line = "ERROR: " + text::join(text::split_ws(row.text), " ") + "\n";
    // The leading line break shows that the alert begins a line of its own after the breadcrumbs;
    // standard error holds the alert and nothing else.
    EXPECT_TRUE(farm.out.ends_with("\n" + line)) << farm.out;
    EXPECT_TRUE(farm.out.starts_with("[twk-launcher] farm contract detected: "));
    EXPECT_EQ(farm.err, line);
  }
  // Covers all six runs at once, since nothing in this test removes the record.
  EXPECT_FALSE(child_ran());
}

TEST_F(LauncherTest, FarmWithoutStandardOutputUsesStandardError) {
  stdfs::remove(root_ / "main.py");
  const Outcome failed = run({"--deadline-task"}, true);
  EXPECT_EQ(failed.status, 1);
  const std::vector<std::string> lines = lines_of(failed.err);
  // One line for the contract, one for the root, one for the runtime, three inherited variables,
  // the interpreter and the alert make eight. The alert appears once because its copy for standard
  // output has nowhere to go.
  ASSERT_EQ(lines.size(), 8U) << failed.err;
  EXPECT_EQ(lines.front(), "[twk-launcher] farm contract detected: --deadline-task");
  EXPECT_EQ(lines.back(), "ERROR: Application entry point (main.pyc) is missing.");

  put(root_ / "main.py", "");
  const Outcome ok = run({"--deadline-task"}, true);
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.err.find("[twk-launcher] stdio handles passed to child: ['stderr', 'stdin']\n"),
            std::string::npos)
      << ok.err;
  EXPECT_TRUE(ok.err.ends_with("child stderr\n[twk-launcher] app exited with code 0\n"));
}

TEST_F(LauncherTest, StartupProfile) {
  const stdfs::path profile = tmp_.path() / "tmp" / PROFILE_FILENAME;
  // Only the exact value "1" turns the profile on, so "true" must leave no file.
  extra_env_ = {{"TARNWICK_STARTUP_PROFILE", "true"}};
  EXPECT_EQ(run({}).status, 0);
  EXPECT_FALSE(stdfs::exists(profile));

  extra_env_ = {{"TARNWICK_STARTUP_PROFILE", "1"}};
  const Outcome r = run({});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = lines_of(fs::read_file(profile));
  // One run marks two stages, entry and spawn_child; the earlier run with "true" added none.
  ASSERT_EQ(lines.size(), 2U);
  double last_elapsed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json record = json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "stage", "elapsed_s", "epoch_s"}));
    EXPECT_EQ(record["pid"], r.pid);
    EXPECT_EQ(record["stage"], i == 0 ? "entry" : "spawn_child");
    EXPECT_GE(record["elapsed_s"].get<double>(), last_elapsed);
    last_elapsed = record["elapsed_s"].get<double>();
    // A steady clock usually counts from boot and would stay far below this, so the check tells it
    // from the system clock.
    EXPECT_GT(record["epoch_s"].get<double>(), 1.7e9);
    // Parsing and printing again must give the same text, which ties the line to the JSON writer's
    // format.
    EXPECT_EQ(lines[i], json::dumps(record));
  }

  // A temporary folder that cannot take the file changes nothing else.
  extra_env_ = {{"TARNWICK_STARTUP_PROFILE", "1"}, {"TWK_FAKE_STATUS", "4"},
                {"TMPDIR", profile.string()}};
  // TMPDIR names a regular file here, so the lookup of the temporary folder reports an error and
  // mark returns early; the 4 comes from the child.
  EXPECT_EQ(run({"--deadline-task"}).status, 4);
}

TEST(LauncherUnitTest, WindowsInterpreterNames) {
  EXPECT_EQ(interpreter_names(false, Os::Windows),
            (std::vector<stdfs::path>{"pythonw.exe", "python.exe"}));
  EXPECT_EQ(interpreter_names(true, Os::Windows),
            (std::vector<stdfs::path>{"python.exe", "pythonw.exe"}));
  // Away from Windows the mode makes no difference to the names.
  EXPECT_EQ(interpreter_names(false, Os::Posix), interpreter_names(true, Os::Posix));
  // The alert names python.exe although windowed mode would try pythonw.exe first. The slashes
  // come from the path type of the system running the test.
  EXPECT_EQ(missing_runtime_text("R", Os::Windows),
            "Compute runtime is missing:\n  R/envs/computeenv/python.exe\n\n" +
                std::string(RUNTIME_MISSING_TAIL) +
                runtime_setting_line(twk_paths::machine_config_path()));
  EXPECT_EQ(runtime_setting_line("/etc/Tarnwick/Config/config.json"),
            "\nSet the runtime folder with \"runtime_dir\" in /etc/Tarnwick/Config/config.json, "
            "or with TARNWICK_RUNTIME_PATH when that file names none.");
}

TEST(LauncherUnitTest, AlertLineAndProfileLine) {
  // The tab separates words like a blank does, so the full stop after it stays apart as " .".
  EXPECT_EQ(alert_line("  Compute runtime is missing:\n  /r\n\nThe  build\t. "),
            "ERROR: Compute runtime is missing: /r The build .\n");
  // The small number must keep its exponent form and the large one its fraction, without rounding
  // to whole seconds.
  EXPECT_EQ(profile_line(4242, "entry", 1.5e-05, 1767225600.25),
            "{\"pid\": 4242, \"stage\": \"entry\", \"elapsed_s\": 1.5e-05, "
            "\"epoch_s\": 1767225600.25}");
  // stdin is listed although neither field mentions it.
  EXPECT_EQ(stdio_names({.out = true, .err = false}), "['stdin', 'stdout']");
}

}  // namespace
}  // namespace twk::launcher
