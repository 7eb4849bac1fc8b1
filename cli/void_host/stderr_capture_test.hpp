#pragma once
// What the void_host units write to standard error, caught in a file.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace twk::void_host {

// Standard error's lines while it lives (debug writes there).
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "stderr") {
    kept_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void restore() {
    if (kept_ < 0) return;
    ::dup2(kept_, STDERR_FILENO);
    ::close(kept_);
    kept_ = -1;
  }
  twk::fs::TempDir dir_{"twk-void-stderr-"};
  std::filesystem::path file_;
  int kept_ = -1;
};

}  // namespace twk::void_host
