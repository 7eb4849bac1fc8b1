// The runtime's movie writer on a disk that fills up: the video writer says
// nothing of it, so the movie is checked after its last frame.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/void/models.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;

// Run in a child whose file size limit stands for the full disk: the movie
// fails naming itself, and neither it nor its staging file stays.
TEST(MovieWriter, AMovieCutShortByAFullDiskFailsNamingItAndLeavesNothing) {
  const fs::TempDir dir("twk-void-movie-");
  const stdfs::path movie = dir.path() / "clip-fg=-1-0001.mp4";
  const at::Tensor videos = at::rand({1, 3, 24, 256, 256});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      utils_module().save_videos_grid(videos, movie.string(), Json::object());
      ::_exit(0);
    } catch (const RuntimeError& e) {
      ::_exit(std::string(e.what()).find(movie.string()) != std::string::npos ? 3 : 4);
    } catch (...) {
      ::_exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "0: taken as written; 4: a failure not naming the movie";
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

}  // namespace
}  // namespace twk::models::void_runtime
