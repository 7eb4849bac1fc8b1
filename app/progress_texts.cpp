/*
 * Builds the progress texts that carry a value, such as a layer name, an engine or a frame count.
 * Each function hands twk_text::tr an English template, the values for its placeholders as
 * strings, and a note on where the text appears. The keys of the values must match the names in
 * braces in the template. Engine ids go through label first, so the operator reads a name instead
 * of an id.
 */
#include "app/progress_texts.hpp"

#include "app/edge_light/names.hpp"
#include "app/twk_text.hpp"

namespace twk::app::progress_texts {
namespace {

// An id that is not listed comes back unchanged, so a new engine still gets a readable line: "abc"
// gives "Warming up abc".
std::string label(std::string_view engine) {
  if (engine == "mematte") return "MEMatte";
  if (engine == edge_light::ENGINE) return "Edge Light";
  if (engine == "fake_gradient") return "the test engine";
  return std::string(engine);
}

}  // namespace

std::string strands_of(std::string_view layer_name) {
  return twk_text::tr("Combing the strands of {name}", {{"name", std::string(layer_name)}},
                      "Status while the strands result of a layer is made; {name} is the layer's name");
}

std::string warming_up_for(std::string_view engine) {
  return twk_text::tr("Warming up {engine}", {{"engine", label(engine)}},
                      "Stage line while a matting engine loads");
}

std::string engine_at_work(std::string_view engine) {
  return twk_text::tr("{engine} at work", {{"engine", label(engine)}},
                      "Stage line when a matting engine starts on a run");
}

std::string nothing_to_continue(std::string_view hint) {
  // The hint follows a full stop, so it has to be a sentence of its own.
  return twk_text::tr("Nothing left to compute: every frame has its matte. {hint}", {{"hint", std::string(hint)}},
                      "Status of a continued run with nothing to do; {hint} says how to redo it");
}

std::string layers_to_compute(long long count, long long skipped) {
  // The "(s)" lets one template serve every count: 1 and 5 give "1 layer(s) to compute, 5 up to
  // date".
  return twk_text::tr("{count} layer(s) to compute, {skipped} up to date",
                      {{"count", std::to_string(count)}, {"skipped", std::to_string(skipped)}},
                      "Status of a per-object run that skips the layers whose matte is current");
}

std::string frame_of(long long current, std::optional<long long> total) {
  // Tests whether a total was given, not its value: 12 without one gives "frame 12", 12 of 48
  // gives "frame 12/48", and a total of 0 is still shown.
  if (!total) {
    return twk_text::tr("frame {current}", {{"current", std::to_string(current)}},
                        "A job's progress through frames of no known count; {current} is the frame reached");
  }
  return twk_text::tr("frame {current}/{total}",
                      {{"current", std::to_string(current)}, {"total", std::to_string(*total)}},
                      "A job's progress through its frames; {current} of {total} frames done");
}

std::string smoothing_of(std::string_view layer_name) {
  return twk_text::tr("Smoothing {name} over time", {{"name", std::string(layer_name)}},
                      "Status while a layer's matte is smoothed across frames; {name} is the layer");
}

}  // namespace twk::app::progress_texts
