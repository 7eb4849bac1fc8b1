#pragma once
// matte_host as a real child that has said it is ready: what the engine and
// command tests send their requests to.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_process.hpp"

namespace twk::matte_host {

class ServedHost : public test_support::HostProcess {
 public:
  explicit ServedHost(const std::map<std::string, std::string>& env = {})
      : HostProcess({test_support::built_program("matte_host"), "--env", "matting"}, {.env = env}) {
    EXPECT_TRUE(next());  // server_ready
  }
  // The request's events up to its response.
  std::vector<Json> events(const std::string& id, const std::string& command, const Json& params) {
    send({{"id", id}, {"command", command}, {"params", params}});
    return until_response();
  }
  // The response's data.
  Json answer(const std::string& id, const std::string& command, const Json& params) {
    return events(id, command, params).back()["data"];
  }
};

}  // namespace twk::matte_host
