#pragma once
// The light half of libsam3's interface, free of the tensor runtime's headers:
// the models' sizes, pins and rectangles, the entry table the host reaches the
// package through, and the checkpoints the project makes for tests and
// benchmarks. sam3.hpp has the models themselves.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::models::sam3 {

// The sizes of both models, from the checkpoint's metadata.
struct Config {
  std::int64_t image_size = 32;   // the side of the square picture the backbone sees
  std::int64_t patch_size = 8;    // the backbone's stride
  std::int64_t embed_dim = 16;
  std::int64_t depth = 2;         // backbone blocks
  std::int64_t mlp_dim = 32;
  std::int64_t vocab_size = 64;   // text encoder tokens
  std::int64_t text_dim = 8;
  std::int64_t memory_dim = 16;   // the tracker's memory
  Json to_json() const;
  // ValueError naming the entry that is missing or no positive whole number.
  static Config from_json(const Json& values);
};

// Pins are (x, y) pixels; a rectangle is its two corners.
using Pin = std::array<double, 2>;
using Box = std::array<double, 4>;  // x0, y0, x1, y1

// sam3.hpp defines them.
class Sam3ImageModel;
class Sam3Processor;
class Sam3VideoModel;
class Sam3VideoPredictor;
struct InteractiveHeadModule;
struct MaskRefineModule;

// build_sam3_multiplex_video_model's signature: named options "checkpoint_path"
// (null: none loaded), "load_from_HF", "config" (sizes; else the checkpoint's),
// "device".
using VideoModelBuilder = std::function<std::shared_ptr<Sam3VideoModel>(const Json& options)>;

// The package's entries. Failures are twk errors of the kinds a call with bad
// arguments raises (TypeError for an unknown or doubled option, ValueError,
// FileNotFoundError, RuntimeError).
struct Package {
  // sam3.model_builder.build_sam3_image_model: named options "device" ("cuda"
  // when there is a card, else "cpu"), "checkpoint_path" (null: not loaded),
  // "load_from_HF" (true fails: this package never downloads), "eval_mode" (true).
  std::function<std::shared_ptr<Sam3ImageModel>(const Json& options)> build_sam3_image_model;
  // sam3.build_sam3_predictor: the checkpoint and named options "version"
  // ("sam3.1"), "max_num_objects", "default_output_prob_thresh", "use_fa3",
  // "use_rope_real", "device", "load_from_HF". It builds the video model through
  // *build_sam3_multiplex_video_model, read at call time, loads the checkpoint
  // into it when that builder did not, and moves it to the device.
  std::function<std::shared_ptr<Sam3VideoPredictor>(const std::optional<std::string>& checkpoint_path,
                                                    const Json& options)>
      build_sam3_predictor;
  // The replaceable entry sam3.model_builder.build_sam3_multiplex_video_model.
  VideoModelBuilder* build_sam3_multiplex_video_model;
  // sam3.model.sam3_image_processor.Sam3Processor(model).
  std::function<std::shared_ptr<Sam3Processor>(std::shared_ptr<Sam3ImageModel> model)> make_processor;
  const InteractiveHeadModule* sam3_interactive_head;
  const MaskRefineModule* sam3_mask_refine;
  // Test counters: image models and predictors built since the library loaded.
  std::function<std::int64_t()> image_builds;
  std::function<std::int64_t()> predictor_builds;
};

// What sam3_make_checkpoint writes: a checkpoint of both models at `config`'s
// sizes, its values drawn from `seed`, with the last `drop_image_keys` names of
// the image model and the last `drop_video_keys` of the video model left out.
struct FixtureOptions {
  Config config;
  std::uint64_t seed = 0;
  std::int64_t drop_image_keys = 0;
  std::int64_t drop_video_keys = 0;
};
// The names left out.
struct FixtureReport {
  std::vector<std::string> dropped_image_keys;
  std::vector<std::string> dropped_video_keys;
};
// The sizes of "tiny" (tests) and "bench" (benchmarks); ValueError otherwise.
Config scale_config(std::string_view scale);
FixtureReport write_checkpoint(const std::filesystem::path& path, const FixtureOptions& options);

}  // namespace twk::models::sam3

// The entry the host looks up after dlopen.
extern "C" const twk::models::sam3::Package* twk_sam3_package();
