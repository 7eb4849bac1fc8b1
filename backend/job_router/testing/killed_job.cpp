// A job process for the test of what a killed job leaves: through the
// dispatch it runs a MEMatte regenerate over the clip folders given, whose
// service rewrites their earlier output (the first file of each changed, the
// second deleted, one file added), then says "ready" on standard output and
// waits to be killed.
//
//   job_router_killed_job <clip root> <folder relative to the root>...

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/job_router/job_router.hpp"
#include "core/command_line.hpp"
#include "core/text.hpp"

namespace stdfs = std::filesystem;
using namespace twk;

namespace {

class RewritingService : public job_router::PipelineService {
 public:
  RewritingService(stdfs::path root, std::vector<std::string> rels) : root_(std::move(root)), rels_(std::move(rels)) {}

  Json call(const job_router::ServiceCall& /*call*/) override {
    for (const std::string& rel : rels_) {
      std::vector<stdfs::path> files;
      for (const auto& entry : stdfs::directory_iterator(root_ / rel)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      if (!files.empty()) std::ofstream(files[0], std::ios::binary | std::ios::trunc) << "rewritten";
      if (files.size() > 1) stdfs::remove(files[1]);
      std::ofstream(root_ / rel / "added.0999.png", std::ios::binary) << "added";
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
  }

 private:
  stdfs::path root_;
  std::vector<std::string> rels_;
};

// A folder below the root, named from it without a way out ("..", a root of
// its own) and there already.
bool inside_clip(const stdfs::path& root, const stdfs::path& rel) {
  const stdfs::path normal = rel.lexically_normal();
  if (rel.empty() || rel.has_root_path() || normal.empty() || *normal.begin() == "..") return false;
  std::error_code ec;
  return stdfs::is_directory(root / rel, ec);
}

}  // namespace

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App options("A job killed between its snapshot and the settle", "job_router_killed_job");
    std::string root;
    std::vector<std::string> rels;
    options.add_option("root", root, "The clip root (an existing folder)")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::existing_folder());
    options.add_option("folders", rels, "The folders the job rewrites, relative to the root")
        ->required()
        ->check(command_line::not_an_option());
    if (const std::optional<int> status = command_line::parse(options, argc, argv)) return *status;
    // The job rewrites what it is given: nothing outside the clip.
    for (const std::string& rel : rels) {
      if (!inside_clip(root, rel)) {
        return command_line::refuse(options, "argument folders: must be a folder inside the clip root " +
                                             text::repr(root) + ", not " + text::repr(rel));
      }
    }
    clip_status::ClipEntry clip{.name = "killed", .root_path = root};
    job_router::JobParams params{.values = {{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", rels}}};
    RewritingService service(root, rels);
    job_router::run_pipeline_job(service, {.job_type = app::job_queue::JobType::MEMATTE_ALPHA,
                                           .clip = clip,
                                           .params = params});
    return 1;
  } catch (const std::exception& e) {
    return command_line::fail("job_router_killed_job", e);
  }
}
