// Reading a child's output pipes, and the reader thread: each line of a child's
// standard output becomes one event.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::engine_link::detail {

PipeLines::PipeLines(int fd)
    : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    raise_errno("Cannot make a wake-up descriptor", err);
  }
  // Reads only take what a wait has found, and a wait may have been for
  // bytes that another reader of the same child has taken since.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeLines::~PipeLines() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PipeLines::wait(int timeout_ms) {
  if (fd_ < 0) return true;  // nothing to wait for: the read reports the end
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, timeout_ms);
  if (ready <= 0) return false;  // a signal counts as a wake
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return false;
  }
  return true;
}

void PipeLines::wake() {
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool PipeLines::read(std::vector<std::string>& lines) {
  if (fd_ < 0) return false;
  char chunk[65536];
  ssize_t n;
  do n = ::read(fd_, chunk, sizeof chunk);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) {
    if (!pending_.empty()) lines.push_back(std::move(pending_));
    pending_.clear();
    return false;
  }
  // Only the new bytes can hold a line feed: what was pending holds none.
  std::size_t start = 0;
  const std::string_view bytes(chunk, static_cast<std::size_t>(n));
  for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
    pending_.append(bytes.substr(start, end - start));
    lines.push_back(std::move(pending_));
    pending_.clear();
    start = end + 1;
  }
  pending_.append(bytes.substr(start));
  return true;
}

void reader_loop(std::stop_token stop, std::shared_ptr<Shared> shared,
                 std::shared_ptr<PipeLines> pipe, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<threads::Event> done) {
  threads::set_thread_name("link-reader");
  for_each_line(stop, *pipe, [&](const std::string& raw) {
    const std::string line = text::trim(decode_utf8(raw));
    if (line.empty()) return;
    Json value;
    try {
      value = json::parse(line);
    } catch (const Error&) {
      shared->logger->warn("{} non-JSON stdout: {}", shared->label, text::repr(line));
      return;
    }
    inbox->put(std::move(value));
  });
  {
    // A newer child has its own queue and end mark: leave them alone.
    std::lock_guard lock(shared->refs_mutex);
    if (shared->inbox == inbox) shared->stdout_eof.store(true);
  }
  inbox->put(Json{{"type", "proxy_eof"}});
  done->set();
}

}  // namespace twk::engine_link::detail
