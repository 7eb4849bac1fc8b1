#pragma once
// twk_void: our stand-in for the VOID model runtime (the void-model repository
// with its CogVideoX-Fun package, the T5 text encoder and the noise warp) that
// void_host drives. This header is the light half of its interface, free of
// the tensor runtime's headers: the module search path, the run configuration,
// the process-wide slots the host replaces for a while, the objects the loader
// gives back and the first pass's entry. models.hpp has the networks themselves.
//
// Every replaceable name is a slot, called through the slot at call time, so a
// SlotGuard put in place by the host is what every caller in the process gets
// until the guard goes.

#include <cstdint>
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

// ---------------------------------------------------------------- quad masks

// The grey levels of a quad mask, the convention the clean-up's quad-mask
// builder writes and the first pass reads: the object, the object over the
// region it affects (its shadow, its reflection), the affected region alone,
// and what is kept.
inline constexpr int QUAD_OBJECT = 0;
inline constexpr int QUAD_OBJECT_OVER_AFFECTED = 63;
inline constexpr int QUAD_AFFECTED = 127;
inline constexpr int QUAD_KEEP = 255;
// Every level below it is removed; the gap to QUAD_KEEP survives a lossy decode.
inline constexpr int REMOVED_BELOW = 192;

// ---------------------------------------------------------------- the loader

// models.hpp defines them.
class Pipeline;
class Generator;

// The video autoencoder as its callers see it: tiling, latent frames per
// decode batch, and its configuration.
class AutoencoderKL {
 public:
  void enable_tiling() { tiling_ = true; }
  bool tiling() const noexcept { return tiling_; }
  std::int64_t num_latent_frames_batch_size = 4;
  Json config = {{"temporal_compression_ratio", 4}, {"latent_channels", 16}};

 private:
  bool tiling_ = false;
};

struct LoadedPipeline {
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<AutoencoderKL> vae;
  std::shared_ptr<Generator> generator;
};

inline constexpr std::string_view NO_CARD_REFUSAL = "VOID needs a CUDA GPU: no card (the simulated card is off)";

// inference.cogvideox_fun.predict_v2v.load_pipeline: the pipeline of the
// configuration's `video_model` `model_name` (the base model folder), its
// transformer made through CogVideoXTransformer3DModel's factory slot and
// filled from `transformer_path`, its text encoder through T5EncoderModel's
// (none when that gives none), placed on the card, with the VAE and a
// generator seeded from `system` `seed`. RuntimeError NO_CARD_REFUSAL without
// a card; the card's OutOfMemoryError when the transformer does not fit.
LoadedPipeline load_pipeline(const Json& config);

// The runtime's own array generator (numeric arrays' global generator).
void seed_array_rng(std::uint32_t seed);
std::uint32_t array_rng_seed();
// The next draw of it.
std::uint32_t array_rng_next();

// ---------------------------------------------------------------- the first pass

// inference.cogvideox_fun.predict_v2v.run_inference: reads the sequence
// folder `data` `data_rootdir` / `experiment` `run_seqs` ("input_video.mp4",
// "quadmask_0.mp4", "prompt.json" {"bg": prompt}), up to `data`
// `max_video_length` frames at `data` `sample_size` ("HxW"), removes what the
// quad mask marks (first_pass.hpp: the classical default, not the diffusion
// model), pads the frames to 4k+1 and hands the result to the utility
// module's save_videos_grid (models.hpp) as
// "<input_video_name>-fg=<ids>-NNNN.mp4" (the next free number) in
// `experiment` `save_path`, and the preview row to its save_inout_row. With
// `experiment` `skip_if_exists` and such a movie there, nothing is computed.
// Every failure raises, naming the file or value.
void run_inference(const Json& config, Pipeline& pipeline, AutoencoderKL& vae, Generator& generator,
                   const std::string& input_video_name, const std::vector<int>& keep_fg_ids);

// "-1" for {-1}, "01_02" for {1, 2}: each id "02d", joined with "_".
std::string fg_tag(const std::vector<int>& keep_fg_ids);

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
