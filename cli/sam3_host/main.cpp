// sam3_host: the segmentation engine host. Started by the application's
// segmentation wrapper as `sam3_host --checkpoint-dir DIR --server`; speaks the
// engine line protocol on its standard streams, diagnostics on standard error.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "app/engine_host/server/base_server.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/command_line.hpp"

namespace {

namespace sam3_host = twk::sam3_host;

int serve(const std::string& checkpoint_dir) {
  twk::app::engine_host::base_server::install_interrupt_handler();
  try {
    sam3_host::SAM3Server server(checkpoint_dir);
    try {
      server.run_loop();
    } catch (const twk::Interrupt&) {
      sam3_host::debug("Server interrupted");
    }
  } catch (const std::exception& e) {
    sam3_host::cleanup();
    sam3_host::debug("the request loop failed: " + sam3_host::kind_of(e) + ": " + e.what());
    return 1;
  }
  sam3_host::cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sam3_host::HostConfig* host = nullptr;
  try {
    host = &sam3_host::host_startup();
  } catch (const std::exception& e) {
    sam3_host::debug(sam3_host::kind_of(e) + ": " + e.what());
    return 1;
  }
  try {
    CLI::App options("SAM3 CLI wrapper", "sam3_host");
    std::string checkpoint_dir;
    options.add_option("--checkpoint-dir", checkpoint_dir, "Path to SAM 3.1 weights directory")
        ->required()
        ->check(twk::command_line::not_an_option());
    bool server_flag = false;  // accepted and never read: the host always serves
    options.add_flag("--server", server_flag, "Run as persistent server (JSON-RPC over stdin/stdout)");
    // Descriptor 1 now leads to standard error, so that nothing but protocol
    // lines reaches the output: the help goes to the host's original one.
    const twk::command_line::Layout layout{
        .usage = "usage: sam3_host [-h] --checkpoint-dir CHECKPOINT_DIR [--server]",
        .write_help = [host](const std::string& help) { host->emit_stream->write_line(help); }};
    if (const std::optional<int> status = twk::command_line::parse(options, argc, argv, layout)) return *status;
    return serve(checkpoint_dir);
  } catch (const std::exception& e) {
    return twk::command_line::fail("sam3_host", e);
  }
}
