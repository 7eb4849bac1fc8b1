/*
 * Builds a loadable model install on disk out of small JSON files and random weights.
 * write_fixture makes the folders, chooses one transformer configuration through sized_config, and
 * gives that same configuration to config.json and to write_weights, so the checkpoints agree in
 * names and shapes. Values come from torch's global generator, which is seeded again before each
 * weight file and so has to be seeded before the tensors are drawn.
 */
#include "models/void/fixture.hpp"

#include <ATen/ATen.h>

#include <cmath>

#include "core/fs.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/models.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;
namespace tensors = runtime::tensors;

// Only the depth is free; `big` sets the widths. The inner width is heads times head size: 2 * 8 =
// 16 when small, 8 * 64 = 512 when big.
Json transformer_config(std::int64_t layers, bool big) {
  return {{"in_channels", 48},
          {"out_channels", 16},
          {"num_attention_heads", big ? 8 : 2},
          {"attention_head_dim", big ? 64 : 8},
          {"num_layers", layers},
          {"text_embed_dim", big ? 256 : 32},
          {"time_embed_dim", big ? 512 : 16},
          {"patch_size", 2}};
}

// The bytes a network of the configuration stores in bfloat16, counted on
// storage-less placeholders.
std::int64_t bytes_of(const Json& config) {
  // Must stand before the network is built: only parameters registered while it lives become
  // placeholders.
  InitEmptyWeights empty;
  std::int64_t count = 0;
  for (const auto& [name, parameter] : CogVideoXTransformer3DModel(config).named_parameters()) {
    count += parameter.numel();
  }
  return count * 2;
}

// Size grows linearly with depth, so one- and two-layer networks give the cost of a layer and, by
// subtraction, of the rest. For 100 megabytes: a layer takes 9,452,544 bytes and the rest
// 1,579,136, so 98,420,864 / 9,452,544 = 10.4 rounds to 10 layers, about 96 megabytes. At least
// one layer is kept, so tiny requests still give about 11 megabytes.
Json sized_config(const std::optional<std::int64_t>& megabytes) {
  if (!megabytes) return transformer_config(2, false);
  const std::int64_t one = bytes_of(transformer_config(1, true));
  const std::int64_t per_layer = bytes_of(transformer_config(2, true)) - one;
  const double wanted = static_cast<double>(*megabytes) * 1e6 - static_cast<double>(one - per_layer);
  const auto layers = static_cast<std::int64_t>(std::llround(wanted / static_cast<double>(per_layer)));
  return transformer_config(std::max<std::int64_t>(layers, 1), true);
}

void write_weights(const Json& config, std::uint64_t seed, const stdfs::path& file) {
  // from_config draws from the global generator, so seeding here makes the file repeatable, and
  // another seed changes only the values.
  at::manual_seed(seed);
  std::shared_ptr<CogVideoXTransformer3DModel> network = CogVideoXTransformer3DModel::from_config(config);
  std::map<std::string, at::Tensor> weights;
  for (const auto& [name, parameter] : network->named_parameters()) {
    weights.emplace(name, parameter.detach().to(c10::kBFloat16));
  }
  // The bfloat16 tensors are copies of their own, so the wider network can be freed before saving
  // to lower the peak memory.
  network.reset();
  tensors::save_file(weights, file);
}

Json run_configuration() {
  return {{"video_model", {{"num_inference_steps", 4}, {"guidance_scale", 1.0}, {"temporal_window_size", 17}}},
          {"data", {{"sample_size", "64x96"}, {"max_video_length", 17}, {"fps", 12}, {"dilate_width", 3}}},
          {"system", {{"seed", 42}, {"weight_dtype", "bfloat16"}}},
          {"experiment", Json::object()}};
}

}  // namespace

FixtureTree write_fixture(const stdfs::path& out, const FixtureOptions& options) {
  const FixtureTree tree{.void_root = out / "void-root",
                         .model_path = out / "base",
                         .pass1 = out / "void_pass1.safetensors",
                         .pass2 = out / "void_pass2.safetensors",
                         .raft_weights = out / "raft_large.safetensors"};
  // Making the nested folders also makes `out` itself, where the pass and RAFT files go.
  stdfs::create_directories(tree.void_root / "config");
  stdfs::create_directories(tree.model_path / "transformer");
  stdfs::create_directories(tree.model_path / "text_encoder");
  fs::write_atomic(tree.void_root / "config" / "quadmask_cogvideox.json",
                   json::dumps(run_configuration(), {.indent = 2}) + "\n");
  const Json config = sized_config(options.megabytes);
  fs::write_atomic(tree.model_path / "transformer" / "config.json", json::dumps(config, {.indent = 2}) + "\n");
  fs::write_atomic(tree.model_path / "text_encoder" / "config.json",
                   json::dumps(Json{{"d_model", 32}}, {.indent = 2}) + "\n");
  write_weights(config, 1, tree.pass1);
  write_weights(config, 2, tree.pass2);
  // Without this file own_from_pretrained refuses the transformer folder with FileNotFoundError.
  if (options.backbone) write_weights(config, 3, tree.model_path / "transformer" / SAFETENSORS_WEIGHTS_NAME);
  // A separate seed keeps the RAFT values the same whether or not the backbone was written.
  at::manual_seed(4);
  tensors::save_file({{"feature_encoder.convnormrelu.0.weight", at::randn({8, 3, 7, 7})},
                      {"update_block.flow_head.conv2.weight", at::randn({2, 8, 3, 3})}},
                     tree.raft_weights);
  return tree;
}

}  // namespace twk::models::void_runtime
