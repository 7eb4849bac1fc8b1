// void_host as a real child process over its real pipes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Runs the built void_host program as a child process, writes request lines to its standard input
// and checks the JSON lines, diagnostics and exit status that come back. The fixture supplies the
// command line and a temporary folder, and a HostProcess carries the pipes. A typical test sends
// its lines, ends the host by a shutdown request, closed input or a signal, drains the output,
// waits for the exit status and only then calls stop() and looks at the diagnostics.
class VoidHostProgram : public ::testing::Test {
 protected:
  // The fixture creates none of the files these paths name: the host must start, answer pings and
  // refuse a predict without them.
  std::vector<std::string> argv(bool server = true) const {
    const stdfs::path root = dir_.path();
    std::vector<std::string> args = {twk::test_support::built_program("void_host"),
                                     "--void-root", (root / "void-root").string(),
                                     "--model-path", (root / "base").string(),
                                     "--transformer-path", (root / "void_pass1.safetensors").string()};
    if (server) args.push_back("--server");
    return args;
  }
  // Reads until read_line gives nothing, so the host must already be on its way out, by a shutdown
  // request or closed input. The 30 s apply to each line, not to the whole output.
  static std::vector<std::string> rest_of_output(HostProcess& host) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = host.read_line(30s)) lines.push_back(*line);
    return lines;
  }
  static void expect_tagged(const HostProcess& host) {
    for (const std::string& line : host.stderr_lines()) {
      EXPECT_TRUE(line.starts_with("[void_cli] ")) << line;
    }
  }
  fs::TempDir dir_{"twk-void-host-"};
};

TEST_F(VoidHostProgram, TheLoopAnswersEachLineAndEndsAtShutdown) {
  HostProcess host(argv());
  // Seven lines go in and five come out: server_ready, the JSON error, the ping, the unknown
  // command and the shutdown. The empty line and the blank one get no reply, and the ping after
  // the shutdown is left unanswered.
  for (const char* line : {"", "{bad", R"({"command":"ping"})", R"({"id":7,"command":"nope"})",
                           "   ", R"({"id":"s","command":"shutdown"})", R"({"id":"x","command":"ping"})"}) {
    ASSERT_TRUE(host.send_line(line));
  }
  const std::vector<std::string> out = rest_of_output(host);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], R"({"type": "server_ready"})");
  EXPECT_TRUE(out[1].starts_with(R"({"type": "error", "message": "Invalid JSON: )")) << out[1];
  const Json ping = json::parse(out[2]);
  // A request without an id still gets one: eight lowercase hex digits made by the host.
  EXPECT_TRUE(std::regex_match(ping["id"].get<std::string>(), std::regex("[0-9a-f]{8}"))) << out[2];
  EXPECT_EQ(ping["type"], "response");
  EXPECT_EQ(ping["success"], true);
  EXPECT_EQ(ping["data"]["model_loaded"], false);
  EXPECT_EQ(ping["data"]["cuda_available"], true);
  EXPECT_NE(ping["data"]["cuda_device"].get<std::string>().find("simulated"), std::string::npos);
  // The id comes back with its JSON type, the number 7 and not the text "7".
  EXPECT_EQ(out[3], R"({"id": 7, "type": "response", "success": false, "data": {"error": "Unknown command: nope"}})");
  EXPECT_EQ(out[4], R"({"id": "s", "type": "response", "success": true, "data": {"status": "shutdown"}})");
  // Waited for, not stopped: a signal sent while it is still on its way out would be its status.
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  expect_tagged(host);
  EXPECT_EQ(host.stderr_lines().back(), "[void_cli] Server loop ended");
}

TEST_F(VoidHostProgram, IdsParamsAndLinesThatAreNoRequests) {
  HostProcess host(argv());
  // Six requests give seven lines, as server_ready comes first; out[1] therefore answers the first
  // request.
  for (const char* line : {"[1, 2]", R"({"id": "", "command": "ping"})", R"({"id": "", "command": "ping"})",
                           R"({"id": [1], "command": "unload", "params": null})",
                           R"({"id": "a"})", R"({"id": "f", "command": "predict", "params": {}})"}) {
    ASSERT_TRUE(host.send_line(line));
  }
  host.child().close_stdin();
  const std::vector<std::string> out = rest_of_output(host);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[1], R"({"type": "error", "message": "Invalid JSON: not an object"})");
  // An empty id counts as none: two identical requests come back under two different made ids.
  EXPECT_NE(json::parse(out[2])["id"], json::parse(out[3])["id"]);
  // An id may be any JSON value, here an array, and null params do not stop a command that needs
  // none.
  EXPECT_EQ(out[4], R"({"id": [1], "type": "response", "success": true, "data": {"status": "unloaded"}})");
  EXPECT_EQ(out[5], R"({"id": "a", "type": "response", "success": false, "data": {"error": "Unknown command: "}})");
  const Json failed = json::parse(out[6]);
  EXPECT_EQ(failed["success"], false);
  // A failure's data holds the error text and nothing beside it.
  EXPECT_EQ(failed["data"].size(), 1u);
  EXPECT_TRUE(failed["data"]["error"].is_string());
  // The end of input ends the host well, with no reply.
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  expect_tagged(host);
}

TEST_F(VoidHostProgram, TheCardOffIsNoCardInThePing) {
  HostProcess host(argv(), HostOptions{.env = {{"TARNWICK_SIMULATED_CARD", "0"}}});
  host.send_line(R"({"id": "p", "command": "ping"})");
  host.child().close_stdin();
  const std::vector<std::string> out = rest_of_output(host);
  ASSERT_EQ(out.size(), 2u);
  // Without a card the reply leaves out cuda_device altogether instead of sending it empty or
  // null.
  EXPECT_EQ(out[1], R"({"id": "p", "type": "response", "success": true, "data": {"model_loaded": false, "cuda_available": false}})");
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
}

TEST_F(VoidHostProgram, WithoutServerModeOrAnOptionItEndsWithStatusTwoAndNoOutput) {
  {
    HostProcess host(argv(false));
    // Not even server_ready may appear: the refusal comes before the loop starts.
    EXPECT_FALSE(host.read_line(30s));
    EXPECT_EQ(host.child().wait_for(20s), 2);
    host.stop();
    EXPECT_EQ(host.stderr_lines(),
              std::vector<std::string>{"[void_cli] Non-server mode is not supported; pass --server."});
  }
  {
    // --model-path and --transformer-path are left out, so the arguments fail before any folder is
    // looked at.
    HostProcess host({twk::test_support::built_program("void_host"), "--server", "--void-root", "x"});
    EXPECT_FALSE(host.read_line(30s));
    EXPECT_EQ(host.child().wait_for(20s), 2);
    host.stop();
    ASSERT_FALSE(host.stderr_lines().empty());
    EXPECT_TRUE(host.stderr_lines()[0].starts_with("usage: void_host [-h] --void-root VOID_ROOT"));
  }
  {
    std::vector<std::string> args = argv();
    args.push_back("--bogus");
    HostProcess host(args);
    EXPECT_FALSE(host.read_line(30s));
    EXPECT_EQ(host.child().wait_for(20s), 2);
    host.stop();
  }
}

TEST_F(VoidHostProgram, AnInterruptEndsTheHostWithStatusZero) {
  HostProcess host(argv());
  // Waiting for server_ready matters: a SIGINT that arrives before the host handles it would kill
  // the process, and the status would no longer be 0.
  ASSERT_EQ(host.read_line(30s), R"({"type": "server_ready"})");
  ASSERT_EQ(::kill(host.child().pid(), SIGINT), 0);
  EXPECT_EQ(host.read_line(30s), std::nullopt);
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  const std::vector<std::string> lines = host.stderr_lines();
  // Searched for anywhere, since other diagnostics may follow it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[void_cli] Server interrupted"), lines.end());
}

TEST_F(VoidHostProgram, TheHelpGoesToStandardOutput) {
  HostProcess host({twk::test_support::built_program("void_host"), "--help"});
  std::string help;
  while (std::optional<std::string> line = host.read_line(30s)) help += *line + "\n";
  EXPECT_EQ(host.child().wait_for(20s), 0);
  host.stop();
  EXPECT_NE(help.find("VOID CogVideoX-Fun persistent inference server"), std::string::npos) << help;
  EXPECT_NE(help.find("Path to void_pass2.safetensors (optional — enables predict_pass2)"), std::string::npos);
}

}  // namespace
}  // namespace twk::void_host
