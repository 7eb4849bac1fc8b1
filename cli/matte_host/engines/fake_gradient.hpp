#pragma once
// The weightless test engine: every frame becomes a grey ramp that moves 3
// pixels right per frame, so the whole host protocol runs with no model.

#include "cli/matte_host/engines/engine.hpp"

namespace twk::matte_host {

class FakeGradientEngine : public Engine {
 public:
  static constexpr std::string_view NAME = "fake_gradient";

  std::string_view name() const override { return NAME; }
  Json load(const Json& params) override;
  void unload() override { _loaded = false; }
  bool loaded() const override { return _loaded; }
  bool has_run() const override { return true; }
  long long run(const RunArgs& args) override;

 private:
  bool _loaded = false;
};

// The picture of the frame at `index`: h rows of the ramp 0..255 over w columns,
// shifted cyclically right by 3 * index columns.
cv::Mat gradient_picture(int height, int width, long long index);

}  // namespace twk::matte_host
