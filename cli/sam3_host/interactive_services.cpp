// What interactive requests draw on besides the encoder-state cache: the image
// model's interactive head, attached once per model, and the text features of
// the last eight phrases.

#include <ATen/ATen.h>

#include <chrono>

#include <fmt/format.h>

#include "cli/sam3_host/checkpoint.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {

std::shared_ptr<InteractiveHead> SAM3Server::_interactive_head() {
  if (!residency_.image_model()) return nullptr;
  // The head lives on the model object under the module's ATTR: a model built
  // or loaded anew carries none.
  if (residency_.image_model()->interactive_head) return residency_.image_model()->interactive_head;
  const std::optional<std::string> checkpoint = _resolve_checkpoint(residency_.checkpoint_dir());
  _refuse_without_checkpoint(checkpoint);
  const models::sam3::InteractiveHeadModule& module = *sam3_package(outside_.component_lookup).sam3_interactive_head;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<InteractiveHead> head = module.attach(*residency_.image_model(), *checkpoint);
  debug(fmt::format("interactive head attached in {:.2f}s", clock::seconds_since(start)));
  return head;
}

std::optional<TextFeatures> SAM3Server::_text_features(const std::string& text, const ForwardText& forward_text) {
  std::shared_ptr<TextFeatures> cached = caches_.text_features(text);
  if (cached) {
    debug("[TEXT CACHE] HIT text=" + text::repr(text));
  } else {
    if (!residency_.processor()) throw RuntimeError("the image processor is not set: the image mode is not resident");
    std::optional<TextFeatures> computed = forward_text({text}, residency_.processor()->device());
    if (!computed) return std::nullopt;
    cached = std::make_shared<TextFeatures>(std::move(*computed));
    caches_.keep_text_features(text, cached);
    debug("[TEXT CACHE] STORED text=" + text::repr(text) + ", size=" + std::to_string(caches_.text_features_kept()));
  }
  // Callers may change what they get in place; the cached tensors stay as computed.
  TextFeatures copy;
  for (const auto& [name, value] : cached->features) copy.features[name] = value.defined() ? value.clone() : value;
  return copy;
}

}  // namespace twk::sam3_host
