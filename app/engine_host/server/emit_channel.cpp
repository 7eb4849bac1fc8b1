#include "app/engine_host/server/emit_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace twk::app::engine_host::emit_channel {

bool EmitChannel::write_line(std::string_view line) {
  std::lock_guard guard(lock);
  return fs::write_all(fd, line) == 0;
}

std::shared_ptr<EmitChannel> install_emit_channel() {
  static const std::shared_ptr<EmitChannel> channel = [] {
    process::ignore_sigpipe();
    // Started with standard error closed, descriptor 2 would go to the next file
    // opened here (the protocol's duplicate among them) and the diagnostics would
    // land in it: it is pointed at nothing instead.
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0 && errno == EBADF) {
      const int nothing = ::open("/dev/null", O_WRONLY);
      if (nothing >= 0 && nothing != STDERR_FILENO) {
        ::dup2(nothing, STDERR_FILENO);
        ::close(nothing);
      }
    }
    std::fflush(stdout);
    auto made = std::make_shared<EmitChannel>();
    made->fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (made->fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      throw OSError("could not set up the protocol stream",
                    std::error_code(errno, std::generic_category()));
    }
    return made;
  }();
  return channel;
}

void emit(EmitChannel& channel, const Json& event) {
  channel.write_line(json::dumps(event, {.ensure_ascii = false}) + "\n");
}

}  // namespace twk::app::engine_host::emit_channel
