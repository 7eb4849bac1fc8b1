// void_host: the video-inpainting engine host. Started by the application's
// clean-up wrapper as `void_host --server --void-root ... --model-path ...
// --transformer-path ...`; speaks the engine line protocol on its standard
// streams, diagnostics on standard error.

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/allocator_env.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/engine_host/server/emit_channel.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/command_line.hpp"
#include "core/errors.hpp"
#include "models/void/void_runtime.hpp"

namespace {

namespace void_host = twk::void_host;
namespace base_server = twk::app::engine_host::base_server;
namespace emit_channel = twk::app::engine_host::emit_channel;

// Prepares the process, parses the command line and serves requests until the loop ends. main
// calls start_up first, because it sets up the protocol stream that the emitter and the help text
// both write to; run then parses the options and hands the paths to serve. serve answers 0 when
// the loop ends or is interrupted and 1 when it or the clean-up fails, and that number becomes the
// exit status.
constexpr const char* USAGE =
    "usage: void_host [-h] --void-root VOID_ROOT --model-path MODEL_PATH --transformer-path "
    "TRANSFORMER_PATH [--transformer-path-pass2 TRANSFORMER_PATH_PASS2] [--raft-weights "
    "RAFT_WEIGHTS] [--server]";

// The process settings made before anything else; the protocol stream.
std::shared_ptr<emit_channel::EmitChannel> start_up() {
  void_host::put_app_root_on_path();
  twk::app::allocator_env::configure_allocator(void_host::ALLOCATOR_CONFIG);
  ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", /*overwrite=*/0);
  // From here on, text printed to descriptor 1 lands among the diagnostics, so a stray print
  // cannot break up the protocol lines; messages have to go through `stream`.
  std::shared_ptr<emit_channel::EmitChannel> stream = emit_channel::install_emit_channel();
  void_host::allow_tf32_when_cuda();
  void_host::install_no_stdin_input();
  // Messages logged by the model runtime now come out through the host's own debug output.
  twk::models::void_runtime::log_slot() = &void_host::debug;
  // The lambda holds its own share of the stream, so the stream lives as long as the emitter does.
  void_host::emitter() = [stream](const twk::Json& message) {
    // One message is one line, with non-ASCII text left unescaped. A failed write becomes an
    // exception, so the host does not work on for a parent that is gone.
    if (!stream->write_line(twk::json::dumps(message, {.ensure_ascii = false}) + "\n")) {
      throw twk::OSError("the protocol stream is closed: the parent no longer reads",
                         std::make_error_code(std::errc::broken_pipe));
    }
  };
  return stream;
}

// An option left out and one given as an empty string both become nullopt.
std::optional<std::filesystem::path> given(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

struct Paths {
  std::string void_root, model_path, transformer_path, transformer_path_pass2, raft_weights;
};

int serve(const Paths& paths) {
  base_server::start_parent_watchdog(void_host::WATCHDOG_NAME);
  base_server::install_interrupt_handler();
  int status = 0;
  try {
    void_host::VoidServer host(paths.void_root, paths.model_path, paths.transformer_path,
                               given(paths.transformer_path_pass2), given(paths.raft_weights));
    // An interrupt during the loop counts as a normal end and leaves the status at 0; other
    // exceptions pass to the outer handler and make it 1.
    try {
      host.run_loop();
    } catch (const twk::Interrupt&) {
      void_host::debug("Server interrupted");
    }
  } catch (const std::exception& e) {
    void_host::debug("the request loop failed: " + void_host::kind_of(e) + ": " + e.what());
    status = 1;
  }
  // Runs after a failed loop too. The server object went out of scope with the block above, so it
  // is destroyed before the card is cleaned up.
  try {
    void_host::_cleanup_cuda();
  } catch (const std::exception& e) {
    void_host::debug("card clean-up failed: " + void_host::kind_of(e) + ": " + e.what());
    status = 1;
  }
  return status;
}

int run(int argc, char** argv, const std::shared_ptr<emit_channel::EmitChannel>& stream) {
  CLI::App options("VOID CogVideoX-Fun persistent inference server", "void_host");
  Paths paths;
  bool server = false;
  const CLI::Validator path = twk::command_line::not_an_option();
  options.add_option("--void-root", paths.void_root, "Path to the void-model repo (src/void-model)")
      ->required()
      ->check(path);
  options.add_option("--model-path", paths.model_path, "Path to CogVideoX-Fun-V1.5-5b-InP directory")
      ->required()
      ->check(path);
  options.add_option("--transformer-path", paths.transformer_path, "Path to void_pass1.safetensors")
      ->required()
      ->check(path);
  options.add_option("--transformer-path-pass2", paths.transformer_path_pass2,
                     "Path to void_pass2.safetensors (optional — enables predict_pass2)")
      ->check(path);
  options.add_option("--raft-weights", paths.raft_weights,
                     "Path to RAFT-large weights for Pass 2's noise warp (with --transformer-path-pass2)")
      ->check(path);
  options.add_flag("--server", server, "Run as persistent server");
  // Descriptor 1 now leads to standard error; the help goes to the real output.
  const twk::command_line::Layout layout{
      .usage = USAGE, .write_help = [&stream](const std::string& help) { stream->write_line(help); }};
  // A value here means the process should end with that status; without one, parsing succeeded and
  // the paths are filled.
  if (const std::optional<int> status = twk::command_line::parse(options, argc, argv, layout)) return *status;
  if (!server) {
    void_host::debug("Non-server mode is not supported; pass --server.");
    return 2;
  }
  return serve(paths);
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<emit_channel::EmitChannel> stream;
  // Until start_up returns there is no protocol stream to rely on, so a failure here is told as a
  // diagnostic and ends with 1.
  try {
    stream = start_up();
  } catch (const std::exception& e) {
    void_host::debug(void_host::kind_of(e) + ": " + e.what());
    return 1;
  }
  try {
    return run(argc, argv, stream);
  } catch (const std::exception& e) {
    return twk::command_line::fail("void_host", e);
  }
}
