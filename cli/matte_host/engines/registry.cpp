/*
 * Supplies the default answers of the engine base class and keeps the table in which engines are
 * found by name. An engine overrides the calls it supports; the defaults for running, preparing
 * and building ahead throw an error with its name, while those for read-ahead and memory give a
 * neutral answer. A scoped test engine changes the same table for as long as it lives.
 */
#include <algorithm>

#include "cli/matte_host/engines/edge_light.hpp"
#include "cli/matte_host/engines/engine.hpp"
#include "cli/matte_host/engines/fake_gradient.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "cli/matte_host/engines/strands_mix.hpp"

namespace twk::matte_host {

long long Engine::run(const RunArgs& /*args*/) {
  throw EngineError(std::string(name()) + " publishes no frames");
}

Prepare Engine::frame_preparer(const EngineKwargs& /*kwargs*/,
                               const std::optional<CropKwargs>& /*crop*/) {
  throw EngineError(std::string(name()) + " prepares no frames");
}

Lowered Engine::lowered_windows(const Json& /*crop_windows*/, long long /*frame_count*/) {
  throw EngineError(std::string(name()) + " has no lower resolution to run at");
}

void Engine::prebuild(const Json& /*params*/) {
  throw EngineError(std::string(name()) + " builds nothing ahead");
}

void Engine::take_settings(const Json& /*params*/) {
  throw EngineError(std::string(name()) + " takes no settings ahead of its load");
}

long long Engine::frames_ahead(long long /*frame_count*/) { return 0; }

Json Engine::memory_preflight(long long /*width*/, long long /*height*/, long long /*total*/) {
  return Json::object();
}

namespace {

template <class E>
std::pair<std::string, EngineMaker> entry() {
  return {std::string(E::NAME), [] { return std::make_unique<E>(); }};
}

std::vector<std::pair<std::string, EngineMaker>>& table() {
  // Built on the first call, so it is ready even for a caller that runs during static
  // initialisation.
  static std::vector<std::pair<std::string, EngineMaker>> registered = {
      entry<FakeGradientEngine>(),
      entry<MEMatteEngine>(),
      entry<EdgeLightEngine>(),
      entry<StrandsMixEngine>(),
  };
  return registered;
}

}  // namespace

const std::vector<std::pair<std::string, EngineMaker>>& engines() { return table(); }

// First in the table, so a test engine stands in for a registered one of its name.
ScopedTestEngine::ScopedTestEngine(std::string name, EngineMaker maker) : name_(name) {
  // `name_` took its copy in the initialiser list, so the parameter can be moved here.
  table().emplace(table().begin(), std::move(name), std::move(maker));
}

ScopedTestEngine::~ScopedTestEngine() {
  auto& all = table();
  // Removes the first entry of that name, so nested test engines sharing one must end in reverse
  // order.
  const auto it = std::ranges::find_if(all, [&](const auto& entry) { return entry.first == name_; });
  if (it != all.end()) all.erase(it);
}

const EngineMaker* find_engine(std::string_view name) {
  const auto& all = engines();
  const auto it = std::ranges::find_if(all, [&](const auto& entry) { return entry.first == name; });
  // Points into the table, so adding or removing a test engine invalidates it.
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace twk::matte_host
