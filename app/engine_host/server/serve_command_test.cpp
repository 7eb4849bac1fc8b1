/*
 * Checks serve_command by running requests through command tables and rules whose callbacks record
 * what happened. serve() writes rule calls, handler calls and emitted events into one list, so a
 * test can compare their order across all three. The first test walks the success, failure,
 * unknown-command and shutdown paths through that list; the second covers the setting that repeats
 * a failure's text at the top level of the response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine_host/server/base_server.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::app::engine_host::base_server {
namespace {

// What one served request left: the events written and the rules' calls, in order.
struct Served {
  // Replaced by what serve_command returns: true to go on serving, false to end the loop.
  bool more = true;
  std::vector<Json> events;
  std::vector<std::string> calls;
};

// Serves one request and returns what it left. An empty `failing_phase` fails nothing, since no
// phase has an empty name.
Served serve(const std::string& command, const std::string& failing_phase = "") {
  Served served;
  // The name is recorded before the throw, so a phase made to fail still shows in `calls`.
  const auto phase = [&](const std::string& name) {
    served.calls.push_back(name);
    if (name == failing_phase) throw ValueError(name + " failed");
  };
  // The "ok" handler puts parameter x in its phase name, so the entry "ok 1" shows that the
  // request's params reached it.
  const CommandTable table = {
      {"ok", [&](const Json&, const Json& params) { phase("ok " + params.value("x", std::string())); }},
      {"fails", [&](const Json&, const Json&) { phase("fails"); throw RuntimeError("no model"); }},
      {"shutdown", [&](const Json&, const Json&) { phase("shutdown"); }}};
  // `failure` and `failed` record directly instead of going through `phase`, so `failing_phase`
  // cannot make the failure path itself throw.
  const CommandRules rules = {
      .unknown = [](const std::string& name) { return "Unknown command: " + name; },
      .failure = [&](const Request& request, const std::exception& error) {
        served.calls.push_back("failure " + request.command);
        return std::string("said: ") + error.what();
      },
      .begins = [&](const Request& request) { phase("begins " + request.command); },
      .returned = [&](const Request& request) { phase("returned " + request.command); },
      .failed = [&](const std::exception& error) { served.calls.push_back(std::string("failed ") + error.what()); }};
  const Request request{.id = 7, .command = command, .params = {{"x", "1"}}, .has_params = true};
  // "emit" joins the same list as the rule calls. That is what shows the failure text being made
  // before the response goes out, and `failed` running after it.
  served.more = serve_command(table, rules, [&](const Json& event) {
    served.calls.push_back("emit");
    served.events.push_back(event);
  }, request);
  return served;
}

TEST(ServeCommand, TheRulesSayEachPathAndTheirOrder) {
  struct Case {
    std::string command;
    std::string failing_phase;
    bool more;
    std::vector<std::string> calls;
    Json error;  // the failed response's text; null: no event
  };
  const std::vector<Case> cases = {
      {"ok", "", true, {"begins ok", "ok 1", "returned ok"}, nullptr},
      {"fails", "", true, {"begins fails", "fails", "failure fails", "emit", "failed no model"}, "said: no model"},
      // A failing first rule is answered as the handler's failure, the handler not run.
      {"ok", "begins ok", true, {"begins ok", "failure ok", "emit", "failed begins ok failed"},
       "said: begins ok failed"},
      {"nothing", "", true, {"emit"}, "Unknown command: nothing"},
      // Shutdown is served bare and ends the loop.
      {"shutdown", "", false, {"shutdown"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.failing_phase);
    const Served served = serve(c.command, c.failing_phase);
    EXPECT_EQ(served.more, c.more);
    EXPECT_EQ(served.calls, c.calls);
    // A path without an error must write no event, and the checks below would index an empty list.
    if (c.error.is_null()) {
      EXPECT_TRUE(served.events.empty());
      continue;
    }
    // An ASSERT rather than an EXPECT, because the next lines read events[0].
    ASSERT_EQ(served.events.size(), 1u);
    EXPECT_EQ(served.events[0]["id"], 7);
    EXPECT_EQ(served.events[0]["success"], false);
    EXPECT_EQ(served.events[0]["data"]["error"], c.error);
    // serve() leaves failure_text_top_level unset, so the text stands under "data" alone.
    EXPECT_FALSE(served.events[0].contains("error"));
  }
}

TEST(ServeCommand, AFailureRepeatsItsTextAtTheTopLevelWhenTheRulesSaySo) {
  const CommandTable table = {{"fails", [](const Json&, const Json&) { throw RuntimeError("no model"); }}};
  // No begins, returned or failed rule is set here, so this also runs serve_command without them.
  const CommandRules rules = {
      .unknown = [](const std::string& name) { return "unknown command " + name; },
      .failure = [](const Request&, const std::exception& error) { return std::string(error.what()); },
      .failure_text_top_level = true};
  std::vector<Json> events;
  const auto emit = [&](const Json& event) { events.push_back(event); };
  EXPECT_TRUE(serve_command(table, rules, emit, Request{.id = "a", .command = "fails"}));
  EXPECT_TRUE(serve_command(table, rules, emit, Request{.id = "b", .command = "gone"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["error"], "no model");
  // The setting covers an unknown command as well as a handler that threw.
  EXPECT_EQ(events[1]["error"], "unknown command gone");
  EXPECT_EQ(events[1]["data"]["error"], "unknown command gone");
}

}  // namespace
}  // namespace twk::app::engine_host::base_server
