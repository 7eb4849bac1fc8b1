// The main of every test program.
//
// Hosts and libraries a test starts write the application's cache, logs and
// temporary files; they go under the build's test_home/<program>/, whatever
// the caller's environment names, never into the user's own cache, log and
// temporary folders. A test that wants other folders names them for what it
// starts.
//
// With --twk_results=<folder> the program runs its cases together and leaves
// in the folder what each case's own test reports (twk_test_case): every
// case's standard output and error in "<case>.log", and GoogleTest's results
// in "results.json", renamed into place only once the run is over, so a run
// that dies leaves no results that could pass for its cases. A failing case
// is reported by its own test, so the run itself then still ends with 0, unless
// something failed outside every case.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/build_paths.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view RESULTS_FLAG = "--twk_results=";
constexpr std::string_view RESULTS_PART = "results.json.part";

void point_into_build(const char* variable, const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  ::setenv(variable, folder.c_str(), 1);
}

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Points standard output and error at "<case>.log" while each case runs.
class CaseOutput : public testing::EmptyTestEventListener {
 public:
  explicit CaseOutput(stdfs::path folder) : folder_(std::move(folder)) {}

  void OnTestStart(const testing::TestInfo& test) override {
    flush_output();
    const auto log = folder_ / (std::string(test.test_suite_name()) + "." + test.name() + ".log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return;
    }
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }

  void OnTestEnd(const testing::TestInfo&) override {
    if (saved_out_ < 0) {
      return;
    }
    flush_output();
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

 private:
  stdfs::path folder_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The folder of --twk_results=, whose flag becomes GoogleTest's own output
// flag for the results file in it, since GoogleTest takes its output file only
// while it reads its flags; empty without it.
stdfs::path take_results_folder(std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(RESULTS_FLAG)) {
      const stdfs::path folder = args[i].substr(RESULTS_FLAG.size());
      args[i] = "--gtest_output=json:" + (folder / RESULTS_PART).string();
      return folder;
    }
  }
  return {};
}

// Runs the cases with each one's output in its log and the results in the
// folder, which is emptied first so that nothing of an earlier run is left.
int run_for_results(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  stdfs::create_directories(folder, ec);
  if (ec) {
    std::cerr << "cannot make the results folder " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  testing::UnitTest::GetInstance()->listeners().Append(new CaseOutput(folder));
  const int failed = RUN_ALL_TESTS();
  const stdfs::path part = folder / RESULTS_PART;
  stdfs::rename(part, folder / "results.json", ec);
  if (ec) {
    std::cerr << "the run wrote no results (" << part << "): " << ec.message() << "\n";
    return 1;
  }
  // A failure outside every case (a suite's set-up or tear-down) has no case's
  // test to report it, so the run's own test does.
  if (failed != 0 && testing::UnitTest::GetInstance()->failed_test_count() == 0) {
    std::cerr << "the run failed outside its cases (a suite's set-up or tear-down; see above)\n";
    return 1;
  }
  if (failed != 0) {
    std::cerr << "some cases failed; each one's own test names it\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto program = stdfs::path(argv[0]).filename();
  const auto home = twk::test_support::build_dir() / "test_home" / program;
  point_into_build("TARNWICK_CACHE_DIR", home / "cache");
  point_into_build("TARNWICK_LOGS_DIR", home / "logs");
  point_into_build("TMPDIR", home / "tmp");
  std::vector<std::string> args(argv, argv + argc);
  const stdfs::path results = take_results_folder(args);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  int count = static_cast<int>(pointers.size());
  testing::InitGoogleTest(&count, pointers.data());
  return results.empty() ? RUN_ALL_TESTS() : run_for_results(results);
}
