// The children's standard error: the link's log file, the drain thread and the
// tail's hint.

#include <system_error>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/text.hpp"

namespace twk::engine_link {
namespace detail {
namespace {

void strip_line_ending(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) text::append_utf8(out, text::next_code_point(bytes, i));
  return out;
}

void drain_stderr(std::stop_token stop, std::shared_ptr<Shared> shared,
                  std::shared_ptr<PipeLines> pipe, std::shared_ptr<threads::Event> done) {
  threads::set_thread_name("link-stderr");
  // A failed read ends the copy; the link learns of the child's end elsewhere.
  for_each_line(stop, *pipe, [&](const std::string& raw) {
    try {
      std::string line = decode_utf8(raw);
      strip_line_ending(line);
      // Once the owner has ended the link, lines are still read, so the host
      // never blocks on a full pipe, but no longer kept.
      if (line.empty() || shared->closed.load()) return;
      shared->stderr_log.write(line);
      if (auto note = shared->tail.add(line)) shared->logger->debug("[{}] {}", shared->label, *note);
    } catch (const std::exception&) {
      // This line is lost; the next one is read.
    }
  });
  done->set();
}

}  // namespace detail

std::string EngineLink::_stderr_hint() const {
  return shared_->tail.hint(shared_->stderr_log.path());
}

}  // namespace twk::engine_link
