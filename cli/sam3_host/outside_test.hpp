#pragma once
// Test helper: the outside of a server run in the test's own process. The
// package comes from the build folder; no card cap, no breadcrumbs and no
// TensorRT plans.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/sam3_host/sam3_server.hpp"

namespace twk::sam3_host::test_outside {

struct Settings {
  std::vector<Json>* messages = nullptr;  // where the server's messages go; dropped when none
  std::string device_type = "cpu";
  std::int64_t free_ram_share = std::int64_t{8} << 30;
};

inline SAM3Server::Outside outside(Settings settings = {}) {
  return {.emit = [messages = settings.messages](const Json& m) {
            if (messages != nullptr) messages->push_back(m);
          },
          .breadcrumb = [](std::string_view, const Json&, std::string_view) {},
          .exit_if_context_poisoned = [](const std::exception&, const std::function<void(std::string_view)>&) {},
          .device_type = settings.device_type,
          .component_lookup = {std::getenv("TWK_BUILD_DIR")},
          .cap_card = [] {},
          .free_ram_share = [share = settings.free_ram_share] { return share; },
          .may_build = [](std::string_view) { return false; },
          .existing_plan = [](const std::string&, const std::string&, std::int64_t, const Json&) {
            return std::shared_ptr<Plan>();
          },
          .build_plan = [](models::nn::Module&, const std::string&, const SAM3Server::Reporter&, std::int64_t,
                           const Json&) { return std::shared_ptr<Plan>(); }};
}

// Serves `command` by the server's table, which reads its params as the host does.
inline void serve(SAM3Server& server, std::string_view command, const Json& id, const Json& params) {
  for (const auto& [name, handler] : server.commands()) {
    if (name == command) return handler(id, params);
  }
  throw std::logic_error("the server serves no " + std::string(command));
}

}  // namespace twk::sam3_host::test_outside
