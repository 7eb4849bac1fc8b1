// Reading a child's output pipes, and its event queue: each line of a child's
// standard output becomes one event.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "app/engine_host/protocol.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::engine_link::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded up, so a wait never ends before its time.
int ceil_ms(Clock::duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) raise_errno("Cannot make a wake-up descriptor", errno);
}

Waker::~Waker() { ::close(fd_); }

void Waker::wake() {
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Waker::clear() {
  std::uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

PipeLines::PipeLines(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  // Reads only take what a wait has found, and a wait may have been for
  // bytes that another reader of the same pipe has taken since.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeLines::~PipeLines() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeLines::wait(int timeout_ms, Waker& waker) {
  if (fd_ < 0) return true;  // nothing to wait for: the read reports the end
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return false;  // a signal counts as a wake
  if (fds[1].revents != 0) {
    waker.clear();
    return false;
  }
  return true;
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
  const std::string_view bytes(chunk, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
    pending_.append(bytes.substr(start, end - start));
    lines.push_back(std::move(pending_));
    pending_.clear();
    start = end + 1;
  }
  pending_.append(bytes.substr(start));
  return true;
}

Inbox::Inbox(std::shared_ptr<PipeLines> pipe, std::string label,
             std::shared_ptr<log::Logger> logger)
    : pipe_(std::move(pipe)), label_(std::move(label)), logger_(std::move(logger)) {}

Inbox::Claim::Claim(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {
  std::lock_guard lock(inbox_->mutex_);
  inbox_->claimed_ = true;
  ++inbox_->visits_;
  // A reader thread still watching the pipe would wake with every line that
  // the claimant reads: send it to stand by.
  if (!inbox_->reader_standing_by_) inbox_->reader_waker_.wake();
}

Inbox::Claim::~Claim() {
  // The reader thread finds out within its grace period: no wake-up on the
  // way out of every request.
  std::lock_guard lock(inbox_->mutex_);
  inbox_->claimed_ = false;
}

void Inbox::put(Json event) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  role_free_.notify_all();
  request_waker_.wake();
}

std::optional<Json> Inbox::get_for(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  ++visits_;
  claimant_waiting_ = true;
  while (items_.empty()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (pipe_ != nullptr && !ended_ && !reading_) {
      read_pipe(lock, ceil_ms(left), request_waker_);
    } else {
      // The reader thread holds the pipe: have it let go. Or else only the
      // link's own events can come.
      if (reading_) reader_waker_.wake();
      role_free_.wait_until(lock, deadline);
    }
  }
  claimant_waiting_ = false;
  if (items_.empty()) return std::nullopt;
  Json event = std::move(items_.front());
  items_.pop_front();
  return event;
}

std::optional<Json> Inbox::try_get() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Json event = std::move(items_.front());
  items_.pop_front();
  return event;
}

bool Inbox::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Inbox::read_in_background(std::stop_token stop) {
  if (pipe_ == nullptr) return;
  std::stop_callback wake_on_stop(stop, [this] { reader_waker_.wake(); });
  std::unique_lock lock(mutex_);
  while (!ended_ && !stop.stop_requested()) {
    if (claimed_) {
      stand_by(lock, stop);
      continue;
    }
    // The watch holds no role, so a request that begins meanwhile reads for itself.
    lock.unlock();
    const bool readable = pipe_->wait(-1, reader_waker_);
    lock.lock();
    if (readable && !claimed_ && !reading_) read_pipe(lock, 0, reader_waker_);
  }
}

void Inbox::stand_by(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  const unsigned long seen = visits_;
  reader_standing_by_ = true;
  reader_cv_.wait_for(lock, stop, READER_GRACE, [&] { return ended_ || !claimed_; });
  reader_standing_by_ = false;
  // The claimant has been away from the pipe for a whole grace period: read
  // for it until it comes back.
  while (claimed_ && !claimant_waiting_ && visits_ == seen && !reading_ && !ended_ &&
         !stop.stop_requested()) {
    read_pipe(lock, -1, reader_waker_);
  }
}

void Inbox::read_pipe(std::unique_lock<std::mutex>& lock, int timeout_ms, Waker& waker) {
  reading_ = true;
  lock.unlock();
  bool more = true;
  try {
    if (pipe_->wait(timeout_ms, waker)) {
      lines_.clear();
      more = pipe_->read(lines_);
      for (std::string& raw : lines_) parse_into(raw, parsed_);
    }
  } catch (const std::exception&) {
    more = false;  // a failure to read or queue ends the output as its end does
  }
  lock.lock();
  for (Json& event : parsed_) items_.push_back(std::move(event));
  parsed_.clear();
  if (!more) {
    ended_ = true;
    items_.push_back(app::engine_host::protocol::proxy_eof());
    reader_cv_.notify_all();
  }
  reading_ = false;
  role_free_.notify_all();
}

void Inbox::parse_into(std::string& raw, std::vector<Json>& events) const {
  // Nearly every line is ASCII with nothing at its ends to strip: it is read as
  // it came, with no decoded or trimmed copy.
  const auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  const bool as_it_came = !raw.empty() && plain(raw.front()) && plain(raw.back()) &&
                          std::all_of(raw.begin(), raw.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string line = as_it_came ? std::move(raw) : text::trim(decode_utf8(raw));
  if (line.empty()) return;
  try {
    events.push_back(json::parse(line));
  } catch (const Error&) {
    logger_->warn("{} non-JSON stdout: {}", label_, text::repr(line));
  }
}

void reader_loop(std::stop_token stop, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<threads::Event> done) {
  threads::set_thread_name("link-reader");
  inbox->read_in_background(stop);
  done->set();
}

}  // namespace twk::engine_link::detail
