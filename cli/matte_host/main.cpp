// matte_host: the matting engine host. Started by the engine link as
// `matte_host --env TAG`; speaks the engine line protocol on its standard streams.

#include <opencv2/core/utils/logger.hpp>

#include "app/engine_host/server/base_server.hpp"
#include "app/engine_host/server/emit_channel.hpp"
#include "app/image/frame_sequence.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/command_line.hpp"
#include "core/diagnostics.hpp"
#include "core/log.hpp"

namespace base_server = twk::app::engine_host::base_server;

namespace {

int serve(const base_server::CommandLine& command_line) {
  // Before anything touches the image library: it reads the setting once.
  twk::app::frame_sequence::enable_openexr();
  // The image library would write its own untagged lines to standard error;
  // whatever it fails at reaches the parent as the request's failure text.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  twk::log::to_stderr();
  const auto emit_stream = twk::app::engine_host::emit_channel::install_emit_channel();
  try {
    twk::matte_host::detail::PREFETCH();
  } catch (const std::exception& e) {
    twk::diagnostics::write_line(twk::matte_host::TAG, std::string(twk::matte_host::PREFETCH_ENV) +
                                                           " must be a whole number: " + e.what());
    return 2;
  }
  const std::string cache = base_server::keep_kernel_cache_apart();
  twk::diagnostics::write_line(twk::matte_host::TAG,
                               "CUDA kernel cache: " + (cache.empty() ? "the driver's own" : cache));
  return base_server::run_server(command_line, [&](const std::string& env) {
    return std::make_unique<twk::matte_host::MattingServer>(env, emit_stream);
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const base_server::CommandLine command_line =
        base_server::read_command_line(argc, argv, twk::matte_host::help_text());
    if (command_line.exit_status) return *command_line.exit_status;
    return serve(command_line);
  } catch (const std::exception& e) {
    return twk::command_line::fail("matte_host", e);
  }
}
