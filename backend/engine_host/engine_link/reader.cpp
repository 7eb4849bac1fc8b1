// The reader thread: each line of a child's standard output becomes one event.

#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::engine_link::detail {

void reader_loop(std::shared_ptr<Shared> shared, std::shared_ptr<ChildRecord> proc,
                 std::shared_ptr<Inbox> inbox, std::shared_ptr<threads::Event> done) {
  threads::set_thread_name("link-reader");
  try {
    const int fd = proc->child.stdout_fd();
    process::LineReader reader(fd);
    while (fd >= 0) {
      std::optional<std::string> raw = reader.read_line();
      if (!raw) break;
      const std::string line = text::trim(decode_utf8(*raw));
      if (line.empty()) continue;
      Json value;
      try {
        value = json::parse(line);
      } catch (const Error&) {
        shared->logger->warn("{} non-JSON stdout: {}", shared->label, text::repr(line));
        continue;
      }
      inbox->put(std::move(value));
    }
  } catch (const std::exception&) {
    // A failed read is the end of the output too.
  }
  {
    // A newer child has its own queue and end mark: leave them alone.
    std::lock_guard lock(shared->refs_mutex);
    if (shared->inbox == inbox) shared->stdout_eof.store(true);
  }
  inbox->put(Json{{"type", "proxy_eof"}});
  done->set();
}

}  // namespace twk::engine_link::detail
