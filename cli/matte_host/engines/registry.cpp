#include <algorithm>

#include "cli/matte_host/engines/engine.hpp"
#include "cli/matte_host/engines/fake_gradient.hpp"

namespace twk::matte_host {

long long Engine::run(const RunArgs& /*args*/) {
  throw EngineError(std::string(name()) + " publishes no frames");
}

Json Engine::memory_preflight(long long /*width*/, long long /*height*/, long long /*total*/) {
  return Json::object();
}

namespace {

std::vector<std::pair<std::string, EngineMaker>>& table() {
  static std::vector<std::pair<std::string, EngineMaker>> registered = {
      {std::string(FakeGradientEngine::NAME), [] { return std::make_unique<FakeGradientEngine>(); }},
  };
  return registered;
}

}  // namespace

const std::vector<std::pair<std::string, EngineMaker>>& engines() { return table(); }

void register_engine_for_tests(std::string name, EngineMaker maker) {
  table().emplace_back(std::move(name), std::move(maker));
}

const EngineMaker* find_engine(std::string_view name) {
  const auto& all = engines();
  const auto it = std::ranges::find_if(all, [&](const auto& entry) { return entry.first == name; });
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace twk::matte_host
