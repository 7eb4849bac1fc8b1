// The reader thread: each line of a child's standard output becomes one event.

#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::engine_link::detail {

void reader_loop(std::shared_ptr<Shared> shared, std::shared_ptr<ChildRecord> proc,
                 std::shared_ptr<Inbox> inbox, std::shared_ptr<threads::Event> done) {
  threads::set_thread_name("link-reader");
  for_each_line(proc->child.stdout_fd(), [&](const std::string& raw) {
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
