// The three engine hosts as real children: a request id holding an escaped lone
// surrogate (text the application's own reader keeps) comes back in the reply
// exactly as it was sent, so the caller finds its answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk {
namespace {

using test_support::HostProcess;
using namespace std::chrono_literals;

TEST(RequestIds, EveryHostAnswersAnIdAsItWasSent) {
  fs::TempDir dir{"twk-request-ids-"};
  const std::string root = dir.path().string();
  const std::vector<std::vector<std::string>> hosts = {
      {twk::test_support::built_program("matte_host"), "--env", "matting"},
      {twk::test_support::built_program("sam3_host"), "--checkpoint-dir", root, "--server"},
      {twk::test_support::built_program("void_host"), "--void-root", root + "/void-root", "--model-path", root + "/base",
       "--transformer-path", root + "/void_pass1.safetensors", "--server"},
  };
  for (const std::vector<std::string>& argv : hosts) {
    for (const std::string id : {R"("r\ud800")", R"("\udc00")", R"("\ud800\ud800")"}) {
      SCOPED_TRACE(argv[0] + " " + id);
      HostProcess host(argv);
      ASSERT_TRUE(host.read_line(60s));  // server_ready
      ASSERT_TRUE(host.send_line(R"({"id": )" + id + R"(, "command": "no_such_command"})"));
      const std::optional<std::string> reply = host.read_line(60s);
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->find(R"("id": )" + id + ","), std::string::npos) << *reply;
      EXPECT_EQ(json::parse(*reply)["type"], "response") << *reply;
    }
  }
}

}  // namespace
}  // namespace twk
