#include "core/diagnostics.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace twk::diagnostics {

void write_line(std::string_view tag, std::string_view text) noexcept {
  // Gathered rather than joined: nothing to allocate, so nothing here can throw.
  char end = '\n';
  iovec parts[3] = {{const_cast<char*>(tag.data()), tag.size()},
                    {const_cast<char*>(text.data()), text.size()},
                    {&end, 1}};
  iovec* rest = parts;
  int left = 3;
  while (left > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, rest, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to say anything
    }
    // A short write: skip what went out and go on from there.
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= rest->iov_len) {
      done -= rest->iov_len;
      ++rest;
      --left;
    }
    if (left > 0) {
      rest->iov_base = static_cast<char*>(rest->iov_base) + done;
      rest->iov_len -= done;
    }
  }
}

}  // namespace twk::diagnostics
