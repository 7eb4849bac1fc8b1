#pragma once
// Stands for the application's emit_channel module: the one stream an engine
// host writes its protocol lines to.

#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::engine_host::emit_channel {

// A private duplicate of the original standard output. Each line is written
// whole with one write under `lock`, so lines from several threads never mix.
struct EmitChannel {
  int fd = -1;
  std::mutex lock;
  // False once the reader has gone (EPIPE).
  bool write_line(std::string_view line);
};

// Duplicates descriptor 1 for protocol lines and points descriptor 1 at
// standard error, so whatever a library prints cannot corrupt the protocol.
// SIGPIPE is ignored, and a standard error closed at start is pointed at
// /dev/null. Done once per process; later calls return the same pair.
std::shared_ptr<EmitChannel> install_emit_channel();

// Writes one event as a JSON line (non-ASCII as it is).
void emit(EmitChannel& channel, const Json& event);

}  // namespace twk::app::engine_host::emit_channel
