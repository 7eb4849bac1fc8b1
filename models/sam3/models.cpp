// The stand-in SAM 3 models: module trees of our own small layers, computed
// with LibTorch's functional ops.

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>

#include <cmath>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/nn/init.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

namespace tensors = runtime::tensors;
using nn::Module;

// Registers a parameter through the module base and initialises the entry it
// holds then (a placeholder under a shell build) through the table.
void parameter(Module& module, const std::string& name, std::vector<std::int64_t> shape,
               std::string_view initialiser, const nn::init::InitArgs& args = {}) {
  // at::empty leaves the values undefined, so the initialiser has to follow before anything reads
  // the parameter.
  module.register_parameter(name, at::empty(shape));
  nn::init::apply(initialiser, *module.parameters_map().find(name), args);
}

// The name must already be registered, because the result of find is dereferenced unchecked.
// apply_linear looks up its optional bias itself for this reason.
const at::Tensor& held(const Module& module, std::string_view name) {
  return *module.parameters_map().find(name);
}

// Builds only the parameters of a square-kernel convolution, with the weight laid out as output,
// input, height, width for at::conv2d. Stride is not stored, so the caller passes it to
// apply_conv.
std::shared_ptr<Module> conv(std::int64_t in, std::int64_t out, std::int64_t kernel) {
  auto layer = std::make_shared<Module>("Conv2d");
  parameter(*layer, "weight", {out, in, kernel, kernel}, "kaiming_uniform_", {.a = std::sqrt(5.0)});
  // The bound is one over the root of the inputs per output value: 3 channels and a 4 x 4 kernel
  // give 1 / sqrt(48), about 0.144. Kaiming's uniform rule with a = sqrt(5) comes to the same
  // bound for the weight.
  const double bound = 1.0 / std::sqrt(static_cast<double>(in * kernel * kernel));
  parameter(*layer, "bias", {out}, "uniform_", {.a = -bound, .b = bound});
  return layer;
}

// The weight is output by input, as at::linear expects. Without a bias no "bias" entry is
// registered at all, and apply_linear takes that absence as the sign to add none.
std::shared_ptr<Module> linear(std::int64_t in, std::int64_t out, bool bias = true,
                               std::string_view initialiser = "trunc_normal_") {
  auto layer = std::make_shared<Module>("Linear");
  parameter(*layer, "weight", {out, in}, initialiser, {.std = 0.02});
  if (bias) parameter(*layer, "bias", {out}, "zeros_");
  return layer;
}

std::shared_ptr<Module> layer_norm(std::int64_t dim) {
  auto layer = std::make_shared<Module>("LayerNorm");
  parameter(*layer, "weight", {dim}, "ones_");
  parameter(*layer, "bias", {dim}, "zeros_");
  return layer;
}

// No padding is given, so a side of n becomes (n - kernel) / stride + 1, rounded down. A stride
// equal to the kernel cuts the picture into patches that don't overlap; a 1 x 1 kernel at stride 1
// keeps the size.
at::Tensor apply_conv(const Module& layer, const at::Tensor& x, std::int64_t stride = 1) {
  return at::conv2d(x, held(layer, "weight"), held(layer, "bias"), {stride, stride});
}

at::Tensor apply_linear(const Module& layer, const at::Tensor& x) {
  const at::Tensor* bias = layer.parameters_map().find("bias");
  return at::linear(x, held(layer, "weight"), bias ? *bias : at::Tensor());
}

// Holds parameters only: Sam3Backbone::forward does the computing and finds the layers by these
// three names. fc2 must return to embed_dim, because its result is added to the tokens that came
// in.
std::shared_ptr<Module> mlp_block(const Config& config) {
  auto block = std::make_shared<Module>("Block");
  block->register_module("norm", layer_norm(config.embed_dim));
  block->register_module("fc1", linear(config.embed_dim, config.mlp_dim));
  block->register_module("fc2", linear(config.mlp_dim, config.embed_dim));
  return block;
}

}  // namespace

Json Config::to_json() const {
  return {{"image_size", image_size}, {"patch_size", patch_size}, {"embed_dim", embed_dim},
          {"depth", depth},           {"mlp_dim", mlp_dim},       {"vocab_size", vocab_size},
          {"text_dim", text_dim},     {"memory_dim", memory_dim}};
}

// All eight entries are required and unknown ones are ignored. The first bad entry throws, so
// values that are not an object fail on image_size.
Config Config::from_json(const Json& values) {
  Config config;
  const auto read = [&](std::string_view name, std::int64_t& into) {
    const Json* value = values.is_object() ? json::find(values, name) : nullptr;
    // A missing entry, a float such as 64.0, zero and a negative number are all refused, so no
    // size read here can later be a zero divisor.
    if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() <= 0) {
      throw ValueError("SAM 3 configuration entry " + text::repr(name) +
                       " must be a positive whole number");
    }
    into = value->get<std::int64_t>();
  };
  read("image_size", config.image_size);
  read("patch_size", config.patch_size);
  read("embed_dim", config.embed_dim);
  read("depth", config.depth);
  read("mlp_dim", config.mlp_dim);
  read("vocab_size", config.vocab_size);
  read("text_dim", config.text_dim);
  read("memory_dim", config.memory_dim);
  // The position encoding gives half the channels to each axis. With 65 channels each half would
  // be 32, and the encoding would have 64 channels against 65 in the features.
  if (config.embed_dim % 2 != 0) throw ValueError("SAM 3 configuration entry 'embed_dim' must be even");
  return config;
}

PositionEmbeddingSine::PositionEmbeddingSine(std::int64_t channels_)
    : Module("PositionEmbeddingSine"), channels(channels_) {
  cache().emplace();
}

// Only the height, width and device of the features matter, not their values. The result is 1 x
// channels x height x width and is kept under a key such as "4x6", so later calls with that grid
// skip the computation.
at::Tensor PositionEmbeddingSine::forward(const at::Tensor& features) {
  const std::int64_t height = features.size(-2);
  const std::int64_t width = features.size(-1);
  const std::string key = std::to_string(height) + "x" + std::to_string(width);
  if (!cache()) cache().emplace();
  // The tensor handed out shares its storage with the cached one, so a caller that wrote into it
  // in place would change the encoding for later calls.
  if (auto found = cache()->find(key); found != cache()->end()) return found->second;
  // Each half of the channels holds sines and cosines of one axis at falling frequencies.
  const std::int64_t half = channels / 2;
  const double two_pi = 2.0 * M_PI;
  // Positions count from 1 and end at a full turn whatever the grid size: a height of 4 gives
  // pi/2, pi, 3pi/2 and 2pi.
  const at::Tensor y = at::arange(1, height + 1, at::kFloat).div(static_cast<double>(height)).mul(two_pi);
  const at::Tensor x = at::arange(1, width + 1, at::kFloat).div(static_cast<double>(width)).mul(two_pi);
  // Neighbouring channels share a divisor, so each sine has its matching cosine. With half = 4 the
  // steps are 0, 0, 0.5, 0.5 and the divisors 1, 1, 100, 100.
  const at::Tensor steps = at::arange(half, at::kFloat).div(2).floor().mul(2.0 / static_cast<double>(half));
  const at::Tensor frequencies = at::pow(10000.0, steps);
  const auto axis = [&](const at::Tensor& positions) {
    const at::Tensor phase = positions.unsqueeze(1) / frequencies;  // n x half
    at::Tensor out = at::empty_like(phase);
    out.index_put_({at::indexing::Slice(), at::indexing::Slice(0, at::indexing::None, 2)},
                   phase.index({at::indexing::Slice(), at::indexing::Slice(0, at::indexing::None, 2)}).sin());
    out.index_put_({at::indexing::Slice(), at::indexing::Slice(1, at::indexing::None, 2)},
                   phase.index({at::indexing::Slice(), at::indexing::Slice(1, at::indexing::None, 2)}).cos());
    return out;
  };
  // The row encoding is repeated across the width and the column encoding down the height; the cat
  // below puts the row channels first.
  const at::Tensor pos_y = axis(y).t().unsqueeze(2).expand({half, height, width});
  const at::Tensor pos_x = axis(x).t().unsqueeze(1).expand({half, height, width});
  const at::Tensor grid = at::cat({pos_y, pos_x}, 0).unsqueeze(0).contiguous();
  const at::Tensor placed = tensors::to_device(grid, tensors::device_of(features));
  cache()->emplace(key, placed);
  return placed;
}

Sam3Backbone::Sam3Backbone(const Config& config_) : Module("Sam3Backbone"), config(config_) {
  register_module("patch_embed", conv(3, config.embed_dim, config.patch_size));
  auto blocks = register_module("blocks", std::make_shared<Module>("ModuleList"));
  for (std::int64_t i = 0; i < config.depth; ++i) {
    blocks->register_module(std::to_string(i), mlp_block(config));
  }
  register_module("neck", conv(config.embed_dim, config.embed_dim, 1));
  pos_embed = register_module("pos_embed", std::make_shared<PositionEmbeddingSine>(config.embed_dim));
  // These apply to RGB values scaled to 0..1, which is why set_image divides by 255 before it
  // calls forward.
  register_buffer("pixel_mean", at::tensor({0.485f, 0.456f, 0.406f}));
  register_buffer("pixel_std", at::tensor({0.229f, 0.224f, 0.225f}));
}

// Takes one normalisable picture of 1 x 3 x height x width and returns 1 x embed_dim x rows x
// cols. A side of 64 with patches of 16 gives a 4 x 4 grid, handled as 16 tokens between the two
// reshapes.
at::Tensor Sam3Backbone::forward(const at::Tensor& pixels) {
  const at::Tensor& mean = *buffers_map().find("pixel_mean");
  const at::Tensor& std = *buffers_map().find("pixel_std");
  at::Tensor x = (pixels - mean.view({1, 3, 1, 1})) / std.view({1, 3, 1, 1});
  x = apply_conv(child("patch_embed"), x, config.patch_size);
  const std::int64_t rows = x.size(2);
  const std::int64_t cols = x.size(3);
  at::Tensor tokens = x.flatten(2).transpose(1, 2);
  for (const auto& [name, block] : child("blocks").children_map()) {
    const Module& norm = block->child("norm");
    at::Tensor h = at::layer_norm(tokens, {config.embed_dim}, held(norm, "weight"), held(norm, "bias"));
    h = at::gelu(apply_linear(block->child("fc1"), h));
    // The block's output is added to its input, so the token shape has to stay the same from block
    // to block.
    tokens = tokens + apply_linear(block->child("fc2"), h);
  }
  // The leading 1 fixes the batch at one picture; a larger batch would not fit this shape.
  x = tokens.transpose(1, 2).reshape({1, config.embed_dim, rows, cols});
  return apply_conv(child("neck"), x);
}

Sam3ImageModel::Sam3ImageModel(const Config& config_) : Module("Sam3Image"), config(config_) {
  backbone = register_module("backbone", std::make_shared<Sam3Backbone>(config));
  text_encoder = register_module("text_encoder", std::make_shared<Module>("TextEncoder"));
  auto embedding = text_encoder->register_module("token_embedding", std::make_shared<Module>("Embedding"));
  parameter(*embedding, "weight", {config.vocab_size, config.text_dim}, "normal_", {.std = 0.02});
  text_encoder->register_module("proj", linear(config.text_dim, config.embed_dim));
  mask_head = register_module("mask_head", conv(config.embed_dim, 1, 1));
  // The backbone gets the encoder as a plain shared pointer, not as a registered child, so this
  // constructor registers its parameters only under the image model. forward_text throws on a
  // backbone where this pointer is unset.
  backbone->text_encoder = text_encoder;
}

// Returns features ordered word, phrase, channel, and a mask ordered phrase, word in which true
// marks padding. Both are moved to the requested device at the end.
nn::TensorMap Sam3Backbone::forward_text(const std::vector<std::string>& phrases, const std::string& device) {
  if (!text_encoder) throw RuntimeError("this backbone has no text encoder");
  at::NoGradGuard no_grad;
  // Words become tokens by their FNV-1a hash; a phrase without words keeps one padding token.
  std::vector<std::vector<std::int64_t>> tokens;
  // Starting at 1 gives even a batch of empty phrases one column, so the embedding has a token to
  // read.
  std::size_t longest = 1;
  for (const std::string& phrase : phrases) {
    std::vector<std::int64_t> ids;
    for (const std::string& word : text::split(text::lower(phrase), " ")) {
      if (word.empty()) continue;
      std::uint64_t hash = 1469598103934665603ull;
      // The product wraps at 64 bits, as FNV-1a intends, and unsigned char keeps bytes above 127
      // from being sign-extended. The remainder keeps the id inside the embedding table; different
      // words may share an id.
      for (const unsigned char c : word) hash = (hash ^ c) * 1099511628211ull;
      ids.push_back(static_cast<std::int64_t>(hash % static_cast<std::uint64_t>(config.vocab_size)));
    }
    longest = std::max(longest, ids.size());
    tokens.push_back(std::move(ids));
  }
  const auto count = static_cast<std::int64_t>(phrases.size());
  at::Tensor ids = at::zeros({count, static_cast<std::int64_t>(longest)}, at::kLong);
  // Everything starts as padding and the loop clears the filled places. For "red car" and "dog"
  // the rows become false, false and false, true, and the unused place keeps id 0.
  at::Tensor padding = at::ones({count, static_cast<std::int64_t>(longest)}, at::kBool);
  for (std::int64_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < tokens[static_cast<std::size_t>(i)].size(); ++k) {
      ids[i][static_cast<std::int64_t>(k)] = tokens[static_cast<std::size_t>(i)][k];
      padding[i][static_cast<std::int64_t>(k)] = false;
    }
  }
  const at::Tensor& table = held(text_encoder->child("token_embedding"), "weight");
  const at::Tensor embedded = at::embedding(table, tensors::to_device(ids, tensors::device_of(table)));
  const at::Tensor features = apply_linear(text_encoder->child("proj"), embedded).transpose(0, 1).contiguous();
  return {{"language_features", tensors::to_device(features, device)},
          {"language_mask", tensors::to_device(padding, device)}};
}

Sam3Processor::Sam3Processor(std::shared_ptr<Sam3ImageModel> model_) : model(std::move(model_)) {
  if (!model) throw ValueError("Sam3Processor needs an image model");
}

// Encodes one picture and returns the features, their position encoding, and the original size and
// pixels.
EncoderState Sam3Processor::set_image(const at::Tensor& rgb8) {
  if (rgb8.dim() != 3 || rgb8.size(2) != 3 || rgb8.scalar_type() != at::kByte) {
    throw ValueError("set_image takes an 8-bit RGB picture of height x width x 3");
  }
  at::NoGradGuard no_grad;
  // The encoding runs in float whatever autocast asks: the backbone's norms
  // and residual sums mix bfloat16 and float on the CPU, where LibTorch's
  // kernels refuse the mix.
  const c10::impl::ExcludeDispatchKeyGuard no_autocast(
      c10::DispatchKeySet({c10::DispatchKey::AutocastCPU, c10::DispatchKey::AutocastCUDA}));
  const std::int64_t side = model->config.image_size;
  const std::string device = tensors::device_of(held(model->backbone->child("patch_embed"), "weight"));
  at::Tensor pixels = rgb8.permute({2, 0, 1}).unsqueeze(0).to(at::kFloat).div(255.0);
  // Both sides are stretched to the model's square, so the aspect ratio is not kept. The original
  // width and height go into the state separately.
  const std::vector<std::int64_t> size = {side, side};
  pixels = at::upsample_bilinear2d(pixels, size, /*align_corners=*/false, c10::nullopt, c10::nullopt);
  const at::Tensor features = model->backbone->forward(tensors::to_device(pixels, device));
  EncoderState state;
  state.backbone_out["vision_features"] = tensors::to_device(features, device);
  state.backbone_out["vision_pos_enc"] = model->backbone->pos_embed->forward(state.backbone_out["vision_features"]);
  state.original_width = rgb8.size(1);
  state.original_height = rgb8.size(0);
  // A picture that is already contiguous on the CPU is not copied here, so the state then shares
  // memory with the caller's tensor.
  state.picture = rgb8.cpu().contiguous();
  // The optional head receives the picture at its original size in 8 bits, not the resized float
  // pixels.
  if (model->interactive_head) model->interactive_head->saw(state.picture);
  return state;
}

std::string Sam3Processor::device() const {
  return tensors::device_of(held(model->backbone->child("patch_embed"), "weight"));
}

// This backbone is given no text encoder here, unlike the one in Sam3ImageModel.
Sam3Detector::Sam3Detector(const Config& config) : Module("Sam3Detector") {
  backbone = register_module("backbone", std::make_shared<Sam3Backbone>(config));
}

// Registers the tracker's parameters under fixed names and shapes. The memory parts work in
// memory_dim, so memory_encoder and obj_ptr_proj bring embed_dim down to it.
Sam3VideoTrackingMultiplexDemo::Sam3VideoTrackingMultiplexDemo(const Config& config)
    : Module(std::string(VIDEO_DEMO_CLASS)),
      image_size(config.image_size),
      backbone_stride(config.patch_size),
      model(std::make_shared<TrackerModel>()) {
  register_module("memory_encoder", conv(config.embed_dim, config.memory_dim, 1));
  auto attention = register_module("memory_attention", std::make_shared<Module>("MemoryAttention"));
  attention->register_module("q", linear(config.memory_dim, config.memory_dim, false, "xavier_uniform_"));
  attention->register_module("k", linear(config.memory_dim, config.memory_dim, false, "xavier_uniform_"));
  attention->register_module("v", linear(config.memory_dim, config.memory_dim, false, "xavier_normal_"));
  attention->register_module("out", linear(config.memory_dim, config.memory_dim));
  register_module("obj_ptr_proj", linear(config.embed_dim, config.memory_dim, true, "kaiming_normal_"));
  parameter(*this, "no_mem_embed", {1, config.memory_dim}, "trunc_normal_", {.std = 0.02});
  auto decoder = register_module("mask_decoder", std::make_shared<Module>("MaskDecoder"));
  // With a single row, orthogonal initialisation yields a vector of length one.
  parameter(*decoder, "weight", {1, config.memory_dim}, "orthogonal_");
  parameter(*decoder, "bias", {1}, "zeros_");
}

// Puts the detector and the tracker under one module, both built from the same configuration, so
// their image and patch sizes agree.
Sam3VideoModel::Sam3VideoModel(const Config& config_)
    : Module("Sam3VideoModel"), image_size(config_.image_size), config(config_) {
  detector = register_module("detector", std::make_shared<Sam3Detector>(config));
  tracker = register_module("tracker", std::make_shared<Sam3VideoTrackingMultiplexDemo>(config));
  settings = {{"fill_hole_area", 0},
              {"max_obj_ptrs_in_encoder", 16},
              {"trim_past_non_cond_mem_for_eval", false}};
}

}  // namespace twk::models::sam3
