#pragma once
// The strands-mix engine: no weights and no card. The mix itself is array work
// of the recover command; this engine only claims the host for it, so that the
// work takes the host and gives it back through the load and the release like
// every other engine. It publishes no frames.

#include "app/matte_review/strands_mix.hpp"
#include "cli/matte_host/engines/engine.hpp"

namespace twk::matte_host {

class StrandsMixEngine : public Engine {
 public:
  // The name the application's strands-mix module gives the host engine.
  static constexpr std::string_view NAME = app::matte_review::strands_mix::HOST_ENGINE;

  std::string_view name() const override { return NAME; }
  EngineTraits traits() const override { return {.strands = true}; }
  Json load(const Json& /*params*/) override {
    _ready = true;
    return Json::object();
  }
  void unload() override { _ready = false; }
  bool loaded() const override { return _ready; }

 private:
  bool _ready = false;
};

}  // namespace twk::matte_host
