#pragma once
// Test helper: a staging folder with a live owner, a child process that holds
// the folder's "owner.lock" (with its pid written in) until it is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace twk::sam3_host::staging_owner {

inline pid_t owner_of(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  const std::string lock = (folder / "owner.lock").string();
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    const std::string pid = std::to_string(::getpid());
    ::write(fd, pid.data(), pid.size());
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

// Kills the owner with SIGKILL, as a crashed host would end, and reaps it.
inline void end(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace twk::sam3_host::staging_owner
