#pragma once
// twk_void: our stand-in for the VOID model runtime (the void-model repository
// with its CogVideoX-Fun package, the T5 text encoder and the noise warp) that
// void_host drives. This header is the light half of its interface, free of
// the tensor runtime's headers: the module search path, the run configuration,
// the process-wide slots the host replaces for a while, and the objects the
// loader gives back. models.hpp has the networks themselves.
//
// Every replaceable name is a slot, called through the slot at call time, so a
// SlotGuard put in place by the host is what every caller in the process gets
// until the guard goes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::models::void_runtime {

class ImportError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImportError"; }
};

// Puts `replacement` into `slot` for the guard's life and what was there back
// when it goes, however the scope is left.
template <class Fn>
class SlotGuard {
 public:
  SlotGuard(Fn& slot, Fn replacement) : slot_(slot), kept_(std::move(slot)) {
    slot_ = std::move(replacement);
  }
  ~SlotGuard() { slot_ = std::move(kept_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  // What the slot held when the guard was made.
  const Fn& kept() const noexcept { return kept_; }

 private:
  Fn& slot_;
  Fn kept_;
};

// ---------------------------------------------------------------- modules

// The folders the runtime resolves its modules from, first first. A module
// "a.b" with a file of its own is "a/b.json" in the first folder that has it.
std::vector<std::string>& module_search_path();

// The configuration module's name and file.
inline constexpr std::string_view CONFIG_MODULE = "config.quadmask_cogvideox";

// config.quadmask_cogvideox.get_config: a fresh run configuration, the four
// sections "video_model", "data", "system" and "experiment" of the module's
// file over the runtime's defaults for what it leaves out. ImportError naming
// the module and the folders searched when no folder has it; ValueError
// naming the file when it is no JSON object of four objects.
Json get_config();

// The runtime's defaults, in their sections.
Json default_config();

// ---------------------------------------------------------------- slots

// The console's input function (what a package calls to ask the operator).
using InputFn = std::function<std::string(std::string_view prompt)>;
InputFn& input_slot();
// Calls the slot.
std::string input(std::string_view prompt = "");

// Where the runtime's own diagnostics go, one line per call; standard error
// unless the host routes them.
using LogFn = std::function<void(std::string_view line)>;
LogFn& log_slot();
void log(std::string_view line);

}  // namespace twk::models::void_runtime
