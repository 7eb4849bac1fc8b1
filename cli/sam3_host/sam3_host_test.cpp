// sam3_host as a real child process over its real pipes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Drives the built host from outside: HostProcess starts it, request lines go to its standard
// input, and the tests check the replies on standard output, the diagnostics on standard error and
// the exit status. The ready line comes before the replies, so tests that go line by line read it
// first to keep later reads in step with their requests. A host ends when its input closes, on a
// shutdown request or on SIGINT, and stop() then gives the exit status. LIMIT is 64 * 1024 * 1024
// characters, the longest request line still served.
constexpr std::size_t LIMIT = 67108864;

// gtest builds a new fixture for each test, so no two tests share a weights folder. No checkpoint
// is put into it, which is why pings report model_loaded as null.
class Sam3HostProgram : public ::testing::Test {
 protected:
  std::vector<std::string> argv() const {
    return {twk::test_support::built_program("sam3_host"), "--checkpoint-dir", weights_.path().string(), "--server"};
  }
  // Every line left on standard output, up to its end.
  static std::vector<std::string> rest_of_output(HostProcess& host) {
    // Reads until read_line gives nullopt. A host still waiting for requests keeps its output
    // open, so close its input or send a shutdown before calling this.
    std::vector<std::string> lines;
    while (std::optional<std::string> line = host.read_line(30s)) lines.push_back(*line);
    return lines;
  }
  // Compares whole lines, so the text has to include the "[sam3_cli] " tag.
  static bool has_line(const HostProcess& host, const std::string& text) {
    for (const std::string& line : host.stderr_lines()) {
      if (line == text) return true;
    }
    return false;
  }
  fs::TempDir weights_{"twk-sam3-weights-"};
};

// Twelve requests give eleven output lines: the ready line and ten answers. The blank line gets no
// answer, and neither does the ping queued behind the accepted shutdown.
TEST_F(Sam3HostProgram, TranscriptOfTheLoopsChecksInOrder) {
  HostProcess host(argv());
  const std::vector<std::string> requests = {
      "[1, 2]",
      "not json",
      R"({"command": 5})",
      R"({"id": 7, "command": "ping", "params": []})",
      R"({"id": "p", "command": "ping"})",
      R"({"id": null, "command": "ping", "params": {"ignored": true}})",
      R"({"id": "u", "command": "teleport"})",
      R"({"id": "a"})",
      R"({"id": "s0", "command": "shutdown", "params": null})",
      " \t  ",
      R"({"id": "s", "command": "shutdown"})",
      R"({"id": "never", "command": "ping"})",
  };
  // The batch is written before any reply is read, so replies are matched by order: out[1] to
  // out[9] answer the first nine requests, and the skipped blank line makes out[10] the answer to
  // "s".
  for (const std::string& line : requests) ASSERT_TRUE(host.send_line(line));
  host.child().close_stdin();
  const std::vector<std::string> out = rest_of_output(host);
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0], R"({"type": "server_ready"})");
  // Input that yields no object has no id to echo, so these two faults come back as type "error"
  // instead of "response".
  EXPECT_EQ(out[1], R"({"type": "error", "message": "request must be a JSON object"})");
  // Only the start is compared; what follows is the parser's own wording.
  EXPECT_TRUE(out[2].starts_with(R"({"type": "error", "message": "Invalid JSON: )")) << out[2];
  // An object without an id is answered with an empty one, while an explicit null further down
  // comes back as null.
  EXPECT_EQ(out[3], R"({"id": "", "type": "response", "success": false, "data": {"error": "command must be a string"}})");
  // The id keeps its JSON type: the number 7 returns as a number, not as text.
  EXPECT_EQ(out[4], R"({"id": 7, "type": "response", "success": false, "data": {"error": "params must be an object"}})");
  EXPECT_EQ(out[5], R"({"id": "p", "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})");
  EXPECT_EQ(out[6], R"({"id": null, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})");
  EXPECT_EQ(out[7], R"({"id": "u", "type": "response", "success": false, "data": {"error": "Unknown command: teleport"}})");
  // A missing command is treated as an empty name, not as one of the wrong type, so the message
  // ends right after the colon.
  EXPECT_EQ(out[8], R"({"id": "a", "type": "response", "success": false, "data": {"error": "Unknown command: "}})");
  // Leaving params out is accepted but an explicit null is refused. The refused shutdown must not
  // stop the loop, or "s" would go unanswered.
  EXPECT_EQ(out[9], R"({"id": "s0", "type": "response", "success": false, "data": {"error": "params must be an object"}})");
  EXPECT_EQ(out[10], R"({"id": "s", "type": "response", "success": true, "data": {"status": "shutdown"}})");
  EXPECT_EQ(host.stop(), 0);
  EXPECT_TRUE(has_line(host, "[sam3_cli] Server ready, waiting for commands..."));
  EXPECT_TRUE(has_line(host, "[sam3_cli] Server loop ended"));
  EXPECT_TRUE(has_line(host, "[sam3_cli] VRAM cleaned up"));
  EXPECT_EQ(host.stderr_lines().back(), "[sam3_cli] VRAM cleaned up");
}

// A ping request line of exactly `chars` characters, some of them two bytes
// long: a request with a 1 MiB text, then blanks up to the length (the loop
// trims them, so the parse stays small while the reader counts every one).
std::string ping_line(const std::string& id, std::size_t chars) {
  const std::string head = R"({"id": ")" + id + R"(", "command": "ping", "params": {"pad": ")";
  const std::string tail = R"("}})";
  const std::size_t wide = 1000;  // "é": one character, two bytes
  std::string line = head;
  for (std::size_t i = 0; i < wide; ++i) line += "\xc3\xa9";
  line.append(std::size_t{1} << 20, 'x');
  line += tail;
  // Each "é" adds one byte more than it adds characters, so size() - wide is the character count
  // so far: the 2000 bytes of "é" count as 1000. chars must not be smaller than that count,
  // because the unsigned difference would wrap to a huge padding.
  line.append(chars - (line.size() - wide), ' ');
  return line;
}

TEST_F(Sam3HostProgram, LinesUpToTheLimitAreServedAndLongerOnesRefusedWithoutHoldingThem) {
  HostProcess host(argv());
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  const std::string at_limit = ping_line("at", LIMIT);
  ASSERT_GT(at_limit.size(), LIMIT);  // counted in characters, not bytes
  ASSERT_TRUE(host.send_line(at_limit));
  EXPECT_EQ(host.read_line(), R"({"id": "at", "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})");
  // One character past the limit is enough for the refusal, which carries no id.
  ASSERT_TRUE(host.send_line(ping_line("over", LIMIT + 1)));
  EXPECT_EQ(host.read_line(), R"({"type": "error", "message": "request line exceeds size limit"})");
  // A normal answer here shows that the rest of the long line was consumed and not taken for a
  // further request.
  ASSERT_TRUE(host.send_line(R"({"id": "after", "command": "ping"})"));
  EXPECT_EQ(host.read_line(), R"({"id": "after", "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})");
  host.child().close_stdin();
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.stop(), 0);
  EXPECT_TRUE(has_line(host, "[sam3_cli] Server loop ended"));
}

TEST_F(Sam3HostProgram, APropagateWithoutAVideoModelIsRefusedAndTheHostGoesOn) {
  HostProcess host(argv());
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  const std::filesystem::path folder = weights_.path() / "masks" / "shot";
  host.send({{"id", "w"}, {"command", "propagate"}, {"params", {{"output_dir", folder.string()}}}});
  EXPECT_EQ(host.read_line(), R"({"id": "w", "type": "response", "success": false, "data": {"error": "No video model loaded"}})");
  // The output folder, with its missing parent, is created before the model check refuses the
  // request.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  host.send({{"id", "p"}, {"command", "ping"}});
  EXPECT_EQ(json::parse(*host.read_line())["success"], true);
}

TEST_F(Sam3HostProgram, AFailureIsStillAnsweredOnceNobodyReadsStandardError) {
  // Standard error is a pipe whose only reader this test closes once the host is up.
  fs::TempDir dir("twk-sam3-stderr-");
  const stdfs::path pipe = dir.path() / "stderr";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reading end must exist before the shell opens the pipe for writing, since that open would
  // wait for a reader. O_NONBLOCK lets this open return without a writer, and O_CLOEXEC keeps the
  // child from inheriting the end, which would leave the pipe with a reader after the close below.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // "sh" fills $0 and the pipe's path $1; the shift leaves just the host's command line in "$@".
  // exec puts the host in the shell's place, so HostProcess deals with the host itself.
  std::vector<std::string> command = {"/bin/sh", "-c", R"(pipe=$1; shift; exec "$@" 2>"$pipe")", "sh", pipe.string()};
  for (const std::string& arg : argv()) command.push_back(arg);
  HostProcess host(command);
  // Waiting for this line makes sure the pipe has been opened for writing before its reader goes
  // away.
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  ::close(reader);
  // The loop writes the failure's trace before it answers.
  host.send({{"id", "f"}, {"command", "segment_frame"}, {"params", Json::object()}});
  EXPECT_EQ(host.read_line(), R"({"id": "f", "type": "response", "success": false, "data": {"error": "'image_path'"}})");
  host.send({{"id", "p"}, {"command", "ping"}});
  // The fallback "{}" makes a missing reply fail the test instead of dereferencing an empty
  // optional.
  EXPECT_EQ(json::parse(host.read_line().value_or("{}"))["success"], true);
}

TEST_F(Sam3HostProgram, AHostStartedWithStandardErrorClosedServesWithItsProtocolClean) {
  // With descriptor 2 closed, the next file a process opens may be given that number, so
  // diagnostics could end up in an unrelated file or channel.
  std::vector<std::string> command = {"/bin/sh", "-c", R"(exec "$@" 2>&-)", "sh"};
  for (const std::string& arg : argv()) command.push_back(arg);
  HostProcess host(command);
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  // The failure's trace has nowhere to go; only the answer reaches standard output.
  host.send({{"id", "f"}, {"command", "segment_frame"}, {"params", Json::object()}});
  // This is the first line after the ready line, so a trace that strayed onto standard output
  // would break the match.
  EXPECT_EQ(host.read_line(), R"({"id": "f", "type": "response", "success": false, "data": {"error": "'image_path'"}})");
  host.send({{"id", "p"}, {"command", "ping"}});
  EXPECT_EQ(json::parse(host.read_line().value_or("{}"))["success"], true);
}

TEST_F(Sam3HostProgram, AnInterruptWhileWaitingEndsTheHostCleanly) {
  HostProcess host(argv());
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  // Sent only after the ready line, so the signal meets a host that is serving and not one still
  // starting.
  ASSERT_EQ(::kill(host.child().pid(), SIGINT), 0);
  EXPECT_EQ(host.read_line(), std::nullopt);
  // An interrupt counts as a normal end: the status is 0 and the clean-up line is still the last
  // one written.
  EXPECT_EQ(host.stop(), 0);
  EXPECT_TRUE(has_line(host, "[sam3_cli] Server interrupted"));
  EXPECT_EQ(host.stderr_lines().back(), "[sam3_cli] VRAM cleaned up");
}

TEST_F(Sam3HostProgram, HelpAndOptionFaults) {
  {
    HostProcess help({twk::test_support::built_program("sam3_host"), "--help"});
    std::string text;
    while (std::optional<std::string> line = help.read_line(30s)) text += *line + "\n";
    EXPECT_EQ(help.stop(), 0);
    EXPECT_NE(text.find("SAM3 CLI wrapper"), std::string::npos) << text;
    EXPECT_NE(text.find("Path to SAM 3.1 weights directory"), std::string::npos) << text;
    EXPECT_NE(text.find("Run as persistent server (JSON-RPC over stdin/stdout)"), std::string::npos) << text;
  }
  // One command line lacks the required folder, the other has it but adds an unknown option. Both
  // must end with status 2 and the usage line first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--server"},
        std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--checkpoint-dir", "w", "--bogus"}}) {
    HostProcess faulty(args);
    EXPECT_EQ(faulty.read_line(30s), std::nullopt);  // no ready line
    EXPECT_EQ(faulty.stop(), 2);
    ASSERT_FALSE(faulty.stderr_lines().empty());
    EXPECT_EQ(faulty.stderr_lines().front(), "usage: sam3_host [-h] --checkpoint-dir CHECKPOINT_DIR [--server]");
  }
}

TEST_F(Sam3HostProgram, ACopyInARootWithoutTheNamingComponentDoesNotStart) {
  fs::TempDir root("twk-sam3-root-");
  stdfs::create_directories(root.path() / "bin");
  // The root is the folder above bin, as the message checked below shows, and this one has no
  // backend/names.
  const stdfs::path copy = root.path() / "bin" / "sam3_host";
  stdfs::copy_file(twk::test_support::built_program("sam3_host"), copy);
  stdfs::permissions(copy, stdfs::perms::owner_all);
  HostProcess host({copy.string(), "--checkpoint-dir", weights_.path().string(), "--server"});
  EXPECT_EQ(host.read_line(30s), std::nullopt);
  EXPECT_NE(host.stop(), 0);
  ASSERT_FALSE(host.stderr_lines().empty());
  const std::string last = host.stderr_lines().back();
  // The host reports its root with symbolic links resolved, so the expected path is made canonical
  // too. Only the end is compared, leaving room for a prefix.
  EXPECT_TRUE(last.ends_with("backend/names not found next to " + stdfs::canonical(root.path()).string()))
      << last;
}

}  // namespace
}  // namespace twk::sam3_host
