#pragma once
// Frame items handed to an engine as the host's reader would hand them over.

#include <deque>
#include <optional>
#include <vector>

#include "cli/matte_host/engines/engine.hpp"

namespace twk::matte_host {

class Items : public FrameSource {
 public:
  explicit Items(std::vector<FrameItem> items) : items_(items.begin(), items.end()) {}
  std::optional<FrameItem> next() override {
    ++asked;
    if (items_.empty()) return std::nullopt;
    FrameItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() override { items_.clear(); }
  // How often the engine asked for the next item.
  int asked = 0;

 private:
  std::deque<FrameItem> items_;
};

}  // namespace twk::matte_host
