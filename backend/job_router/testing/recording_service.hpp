#pragma once
// A pipeline service for the dispatch's tests: it records every call, in
// order, and does what a test asks of a method (fail, answer, run a hook).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/job_router/job_router.hpp"

namespace twk::job_router::testing {

// A call as plain JSON: {"method", "args", "kwargs": {name: value, ...}} (in call order),
// the job's objects written "<clip>", "<session>", "<ctx>" (null when none).
inline Json to_json(const ServiceCall& call) {
  const auto value = [](const Arg& arg) -> Json {
    if (const Json* v = std::get_if<Json>(&arg)) return *v;
    if (const auto* clip = std::get_if<ClipEntry*>(&arg)) return *clip ? Json("<clip>") : Json();
    if (const auto* session = std::get_if<SegSession*>(&arg)) return *session ? Json("<session>") : Json();
    return std::get<ProgressContext*>(arg) ? Json("<ctx>") : Json();
  };
  Json args = Json::array();
  for (const Arg& arg : call.args) args.push_back(value(arg));
  Json kwargs = Json::object();
  for (const auto& [name, arg] : call.kwargs) kwargs[name] = value(arg);
  return {{"method", call.method}, {"args", args}, {"kwargs", kwargs}};
}

class RecordingService : public PipelineService {
 public:
  Json call(const ServiceCall& call) override {
    calls.push_back(to_json(call));
    if (const auto hook = hooks.find(call.method); hook != hooks.end()) hook->second(call);
    if (const auto answer = answers.find(call.method); answer != answers.end()) return answer->second;
    return nullptr;
  }

  // The methods called, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Json& c : calls) out.push_back(c["method"].get<std::string>());
    return out;
  }

  std::vector<Json> calls;
  std::map<std::string, std::function<void(const ServiceCall&)>> hooks;
  std::map<std::string, Json> answers;
};

}  // namespace twk::job_router::testing
