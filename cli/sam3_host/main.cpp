// sam3_host: the segmentation engine host. Started by the application's
// segmentation wrapper as `sam3_host --checkpoint-dir DIR --server`; speaks the
// engine line protocol on its standard streams, diagnostics on standard error.

#include <CLI/CLI.hpp>

#include <iostream>

#include "app/engine_host/base_server.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/command_line.hpp"

namespace {

namespace sam3_host = twk::sam3_host;

constexpr const char* USAGE = "usage: sam3_host [-h] --checkpoint-dir CHECKPOINT_DIR [--server]";

// Writes the help to the host's original standard output (descriptor 1 now
// leads to standard error, so that nothing but protocol lines reaches it).
void print_help(const sam3_host::HostConfig& host, const std::string& help) {
  host.emit_stream->write_line(help);
}

}  // namespace

int main(int argc, char** argv) {
  const sam3_host::HostConfig* host = nullptr;
  try {
    host = &sam3_host::host_startup();
  } catch (const std::exception& e) {
    std::cerr << sam3_host::TAG << sam3_host::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }

  CLI::App options("SAM3 CLI wrapper", "sam3_host");
  std::string checkpoint_dir;
  options.add_option("--checkpoint-dir", checkpoint_dir, "Path to SAM 3.1 weights directory")
      ->required()
      ->check(twk::command_line::not_an_option());
  bool server_flag = false;  // accepted and never read: the host always serves
  options.add_flag("--server", server_flag, "Run as persistent server (JSON-RPC over stdin/stdout)");
  try {
    options.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    print_help(*host, options.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << USAGE << "\nsam3_host: error: " << e.what() << std::endl;
    return 2;
  }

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
