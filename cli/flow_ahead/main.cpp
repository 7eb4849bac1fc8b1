// flow_ahead: computes the optical-flow pairs a coming temporal smoothing will
// read, on the processor only, beside the card work of a matting pass. The
// application starts it with a file of flow jobs; each pair is written whole
// into the file its job names, the very .flo files the matting host's
// temporal_smooth reads, so the smoothing then finds them made.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cpu_budget.hpp"
#include "app/image/trimap_mark_local_flow.hpp"
#include "core/command_line.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace {

struct CommandLine {
  std::string jobs;
  long long height = 0;
  long long width = 0;
};

// The parent's death ends the work: nobody would read the pairs.
void follow_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) std::_Exit(1);
}

int run(const CommandLine& line, pid_t parent) {
  const twk::Json jobs = twk::json::parse(twk::fs::read_file(line.jobs));
  if (!jobs.is_array()) throw twk::ValueError("The flow jobs of " + line.jobs + " are not a list");
  const int workers = twk::app::cpu_budget::workers(
      twk::app::cpu_budget::DIS_FLOW, static_cast<long long>(jobs.size()));
  const auto check = [parent] {
    if (::getppid() != parent) throw twk::RuntimeError("the application has gone");
  };
  const long long written = twk::app::trimap_mark_local_flow::compute_pair_jobs(
      jobs, {line.height, line.width}, workers, check, {});
  std::cerr << "[flow_ahead] " << written << " flow pair(s) written" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    const pid_t parent = ::getppid();
    follow_parent(parent);
    CommandLine line;
    CLI::App app("Tarnwick optical-flow read-ahead for temporal smoothing", "flow_ahead");
    app.add_option("--jobs", line.jobs, "JSON file of flow jobs ({\"job\": {from, to, path}})")
        ->required()
        ->check(command_line::not_an_option());
    app.add_option("--height", line.height, "Height the flow is computed at")
        ->required()
        ->check(command_line::whole_number(1));
    app.add_option("--width", line.width, "Width the flow is computed at")
        ->required()
        ->check(command_line::whole_number(1));
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    return run(line, parent);
  } catch (const std::exception& e) {
    return command_line::fail("flow_ahead", e);
  }
}
