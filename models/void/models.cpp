// The networks and run objects of the VOID runtime stand-in, and its loader.

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <mutex>

#include <ATen/CPUGeneratorImpl.h>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/models.hpp"

namespace twk::models::void_runtime {
namespace {

namespace stdfs = std::filesystem;
namespace tensors = runtime::tensors;

constexpr std::string_view STAND_IN_NOTICE =
    "VOID runtime: the classical default (a flow-aligned temporal median of the background, "
    "cv::inpaint for pixels never seen); the transformer's weights are loaded and placed but do "
    "no image work";

// Only parse errors are reworded to name the file; a failed read passes through as fs::read_file
// raised it.
Json read_json_file(const stdfs::path& file) {
  const std::string text = fs::read_file(file);
  try {
    return json::parse(text);
  } catch (const ValueError& e) {
    throw ValueError(file.string() + " is not JSON: " + e.what());
  }
}

std::int64_t config_int(const Json& config, std::string_view key, std::int64_t fallback) {
  const Json* value = json::find(config, key);
  return value != nullptr ? values::to_int(*value) : fallback;
}

// A module holding its own parameters, given by name and shape.
class Leaf : public nn::Module {
 public:
  Leaf(std::string type, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& shapes)
      : nn::Module(std::move(type)) {
    // at::empty leaves the values uninitialised, so a network built directly holds arbitrary
    // numbers until from_config or a state dict fills it.
    for (const auto& [name, shape] : shapes) register_parameter(name, at::empty(shape));
  }
};

// Takes the output width first, matching the {out, in} layout of a torch linear weight:
// linear(inner, text_dim) maps text_dim values to inner.
std::shared_ptr<Leaf> linear(std::int64_t out, std::int64_t in) {
  return std::make_shared<Leaf>("Linear", std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
                                              {"weight", {out, in}}, {"bias", {out}}});
}

// A module without parameters of its own. It exists to add a level to the dotted parameter names,
// such as transformer_blocks.0.attn1.to_q.weight, which checkpoints are matched by.
std::shared_ptr<nn::Module> holder(std::string type) { return std::make_shared<nn::Module>(std::move(type)); }

// A null name means float32. An unknown name is refused here, before any tensor is made with it.
c10::ScalarType dtype_named(const Json& name) {
  if (name.is_null()) return c10::kFloat;
  const std::string text = values::str(name);
  if (text == "float32" || text == "float") return c10::kFloat;
  if (text == "float16" || text == "half") return c10::kHalf;
  if (text == "bfloat16") return c10::kBFloat16;
  throw ValueError("unknown torch_dtype " + text::repr(text) + " (float32, float16, bfloat16)");
}

// Stands in for the base model's folder layout: the text encoder is found
// under `subfolder` of the first positional argument.
stdfs::path folder_of(const std::vector<Json>& args, const Json& kwargs) {
  if (args.empty()) throw TypeError("from_pretrained() needs the model folder");
  stdfs::path folder = values::str(args[0]);
  const Json* subfolder = json::find(kwargs, "subfolder");
  if (subfolder != nullptr) folder /= values::str(*subfolder);
  return folder;
}

void say_once_what_this_is() {
  // The flag is shared by the whole process, so repeated or concurrent loads log the notice once.
  static std::once_flag once;
  std::call_once(once, [] { log(STAND_IN_NOTICE); });
}

}  // namespace

// ---------------------------------------------------------------- transformer

CogVideoXTransformer3DModel::CogVideoXTransformer3DModel(Json config)
    : nn::Module("CogVideoXTransformer3DModel"), config_(std::move(config)) {
  const std::int64_t in_channels = config_int(config_, "in_channels", 16);
  const std::int64_t out_channels = config_int(config_, "out_channels", 16);
  // The width that nearly all shapes below derive from; with neither key in the configuration it
  // is 30 * 64 = 1920.
  const std::int64_t inner = config_int(config_, "num_attention_heads", 30) *
                             config_int(config_, "attention_head_dim", 64);
  const std::int64_t layers = config_int(config_, "num_layers", 30);
  const std::int64_t text_dim = config_int(config_, "text_embed_dim", 4096);
  const std::int64_t time_dim = config_int(config_, "time_embed_dim", 512);
  const std::int64_t patch = config_int(config_, "patch_size", 2);

  auto patch_embed = register_module("patch_embed", holder("CogVideoXPatchEmbed"));
  // The only parameter whose shape depends on in_channels, so widening the input from 16 to 48
  // changes this weight and leaves all others loadable as they are.
  patch_embed->register_module(
      "proj", std::make_shared<Leaf>("Conv2d", std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
                                                   {"weight", {inner, in_channels, patch, patch}},
                                                   {"bias", {inner}}}));
  patch_embed->register_module("text_proj", linear(inner, text_dim));
  auto time_embedding = register_module("time_embedding", holder("TimestepEmbedding"));
  time_embedding->register_module("linear_1", linear(time_dim, inner));
  time_embedding->register_module("linear_2", linear(time_dim, time_dim));
  auto blocks = register_module("transformer_blocks", holder("ModuleList"));
  for (std::int64_t i = 0; i < layers; ++i) {
    auto block = blocks->register_module(std::to_string(i), holder("CogVideoXBlock"));
    auto norm1 = block->register_module("norm1", holder("CogVideoXLayerNormZero"));
    // One projection yields six vectors of the inner width per block, so with inner 16 and
    // time_dim 16 the weight is {96, 16}.
    norm1->register_module("linear", linear(6 * inner, time_dim));
    auto attn = block->register_module("attn1", holder("Attention"));
    for (const char* name : {"to_q", "to_k", "to_v"}) attn->register_module(name, linear(inner, inner));
    auto out = attn->register_module("to_out", holder("ModuleList"));
    out->register_module("0", linear(inner, inner));
    auto ff = block->register_module("ff", holder("FeedForward"));
    auto net = ff->register_module("net", holder("ModuleList"));
    auto gelu = net->register_module("0", holder("GELU"));
    gelu->register_module("proj", linear(4 * inner, inner));
    // The index jumps from 0 to 2 because checkpoint keys count a parameterless layer at position
    // 1; renumbering it would stop net.2 from matching.
    net->register_module("2", linear(inner, 4 * inner));
  }
  register_module("norm_final", std::make_shared<Leaf>("LayerNorm", std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
                                                              {"weight", {inner}}, {"bias", {inner}}}));
  // Each token is projected to all the values of its patch: 2 * 2 * 16 = 64 outputs for patch 2
  // and 16 channels.
  register_module("proj_out", linear(patch * patch * out_channels, inner));
}

// Returns the static slot by reference, so assigning to it replaces the loader for every later
// from_pretrained call. Nothing here locks it, so replace it while no other thread is loading.
CogVideoXTransformer3DModel::FromPretrained& CogVideoXTransformer3DModel::from_pretrained_slot() {
  static FromPretrained slot = &CogVideoXTransformer3DModel::own_from_pretrained;
  return slot;
}

std::shared_ptr<CogVideoXTransformer3DModel> CogVideoXTransformer3DModel::from_pretrained(
    const std::string& pretrained_model_path, const std::optional<std::string>& subfolder, const Json& kwargs) {
  return from_pretrained_slot()(pretrained_model_path, subfolder, kwargs);
}

// Settles the configuration and checks that the weights exist before building the network, so a
// wrong folder fails without allocating it. Of kwargs, only the two mask options are read here.
std::shared_ptr<CogVideoXTransformer3DModel> CogVideoXTransformer3DModel::own_from_pretrained(
    const std::string& pretrained_model_path, const std::optional<std::string>& subfolder, const Json& kwargs) {
  stdfs::path folder = pretrained_model_path;
  if (subfolder) folder /= *subfolder;
  Json config = read_json_file(folder / "config.json");
  // The mask options override the channel count in config.json, and use_vae_mask wins when both
  // are set.
  if (json::get_bool(kwargs, "use_vae_mask", false)) {
    config["in_channels"] = 48;
  } else if (json::get_bool(kwargs, "stack_mask", false)) {
    config["in_channels"] = 36;
  }
  const stdfs::path weights = folder / SAFETENSORS_WEIGHTS_NAME;
  // The error_code overloads make a path that cannot be examined count as a missing file, so the
  // caller gets the errors below and not a filesystem_error.
  std::error_code ec;
  if (!stdfs::is_regular_file(weights, ec)) {
    if (stdfs::is_regular_file(folder / WEIGHTS_NAME, ec)) {
      throw ValueError("pickled weights cannot be read here: " + (folder / WEIGHTS_NAME).string());
    }
    throw FileNotFoundError("no file named " + std::string(SAFETENSORS_WEIGHTS_NAME) + " found in directory " +
                            folder.string());
  }
  std::shared_ptr<CogVideoXTransformer3DModel> network = from_config(config);
  // The publisher's loader leaves out what the backbone lacks (a widened input).
  nn::StateDict state = tensors::load_file(weights);
  network->load_state_dict(state, /*strict=*/false);
  return network;
}

// Gives each parameter with storage a small random value, so names that a later non-strict load
// does not supply still hold defined numbers. The draws use torch's global generator in
// named_parameters order; at::manual_seed beforehand makes them repeatable.
std::shared_ptr<CogVideoXTransformer3DModel> CogVideoXTransformer3DModel::from_config(const Json& config) {
  auto network = std::make_shared<CogVideoXTransformer3DModel>(config);
  // Torch refuses in-place changes to leaf tensors that require gradients unless gradient
  // recording is off.
  at::NoGradGuard no_grad;
  for (auto& [name, parameter] : network->named_parameters()) {
    // Placeholders on the meta device have no storage to fill.
    if (!is_empty_weight(parameter)) parameter.normal_(0.0, 0.02);
  }
  return network;
}

// Swaps the registration hook for as long as the object lives, and keeps the former one to put
// back. Nested guards must end in reverse order, or an older hook is restored too early.
InitEmptyWeights::InitEmptyWeights() : kept_(nn::slots().register_parameter) {
  nn::slots().register_parameter = [](nn::Module& module, const std::string& name, Tensor tensor,
                                      bool requires_grad) {
    // The placeholder keeps the shape and dtype, so element counts stay right, but owns no data.
    // An undefined tensor is passed on as it is.
    Tensor placeholder = tensor.defined() ? at::empty(tensor.sizes(), tensor.options().device(c10::kMeta)) : tensor;
    // Calls the default registration and not the kept hook, so a replacement installed earlier is
    // bypassed while this guard lives.
    nn::default_register_parameter(module, name, std::move(placeholder), requires_grad);
  };
}

InitEmptyWeights::~InitEmptyWeights() { nn::slots().register_parameter = std::move(kept_); }

std::unique_ptr<InitEmptyWeights> init_empty_weights() { return std::make_unique<InitEmptyWeights>(); }

bool is_empty_weight(const Tensor& tensor) { return tensor.defined() && tensor.is_meta(); }

// Narrows floating-point tensors to float16, whatever the name suggests: a float32 weight goes
// from 4 bytes to 2 per value. Integer tensors and those already in float16 are returned
// untouched. Magnitudes beyond float16's largest finite value, 65504, become infinite.
void convert_model_weight_to_float8(nn::Module& transformer) {
  transformer.apply_conversion([](const Tensor& tensor) {
    if (!tensor.is_floating_point() || tensor.scalar_type() == c10::kHalf) return tensor;
    // Noted before the conversion, so that a tensor which began on the card is placed there again
    // afterwards.
    const bool on_card = tensors::is_card(tensor);
    Tensor narrow = tensor.to(c10::kHalf);
    return on_card ? tensors::to_device(narrow, "cuda") : narrow;
  });
}

// ---------------------------------------------------------------- text encoder

T5EncoderModel::T5EncoderModel(std::int64_t d_model, c10::ScalarType dtype) : d_model_(d_model), dtype_(dtype) {}

// Only records the device, since the encoder has no weights to move; encode places its result
// there.
T5EncoderModel& T5EncoderModel::to(std::string_view device) {
  device_ = std::string(device);
  return *this;
}

// Gives each whitespace-separated word a normal vector seeded by the word's hash, so a word has
// the same vector in any prompt and position. The result is {prompts, max_sequence_length,
// d_model}. A three-word prompt fills rows 0 to 2 and leaves the rest zero; words past the maximum
// are dropped.
Tensor T5EncoderModel::encode(const std::vector<std::string>& prompts, std::int64_t max_sequence_length) const {
  Tensor out = at::zeros({static_cast<std::int64_t>(prompts.size()), max_sequence_length, d_model_});
  for (std::size_t p = 0; p < prompts.size(); ++p) {
    const std::vector<std::string> tokens = text::split_ws(prompts[p]);
    const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(tokens.size()), max_sequence_length);
    for (std::int64_t t = 0; t < used; ++t) {
      const std::string digest = hash::sha256_hex(tokens[static_cast<std::size_t>(t)]);
      // Fifteen hexadecimal digits are 60 bits, which fit the 64-bit seed.
      const auto seed = static_cast<std::uint64_t>(std::stoull(digest.substr(0, 15), nullptr, 16));
      // A generator per word leaves torch's global random state undisturbed.
      at::Generator generator = at::detail::createCPUGenerator(seed);
      // Indexing gives a view, so copy_ writes into `out` itself.
      out[static_cast<std::int64_t>(p)][t].copy_(at::randn({d_model_}, generator));
    }
  }
  return tensors::to_device(out.to(dtype_), device_);
}

T5EncoderModel::FromPretrained& T5EncoderModel::from_pretrained_slot() {
  static FromPretrained slot = &T5EncoderModel::own_from_pretrained;
  return slot;
}

std::shared_ptr<T5EncoderModel> T5EncoderModel::from_pretrained(const std::vector<Json>& args, const Json& kwargs) {
  return from_pretrained_slot()(args, kwargs);
}

// Needs only config.json, because the vectors are computed and not loaded. A missing d_model means
// 4096, and a missing torch_dtype means float32.
std::shared_ptr<T5EncoderModel> T5EncoderModel::own_from_pretrained(const std::vector<Json>& args,
                                                                    const Json& kwargs) {
  const Json config = read_json_file(folder_of(args, kwargs) / "config.json");
  const Json* dtype = json::find(kwargs, "torch_dtype");
  return std::make_shared<T5EncoderModel>(config_int(config, "d_model", 4096),
                                          dtype_named(dtype != nullptr ? *dtype : Json(nullptr)));
}

// ---------------------------------------------------------------- pipeline

std::vector<std::string> prompt_list(const Json& prompt) {
  // A single text becomes a batch of one; an empty list gives an empty batch.
  if (prompt.is_string()) return {prompt.get<std::string>()};
  if (!prompt.is_array()) throw TypeError("a prompt is a text or a list of texts, not " + std::string(json::type_name(prompt)));
  std::vector<std::string> prompts;
  for (const Json& item : prompt) prompts.push_back(values::str(item));
  return prompts;
}

// Encodes on the requested device, or on the pipeline's own when none is given, and leaves the
// encoder set to that device for later calls.
Tensor Pipeline::own_prompt_embeds(const PromptArgs& args) {
  if (!text_encoder) throw RuntimeError("the pipeline has no text encoder to encode the prompt with");
  const std::string device = args.device.value_or(_execution_device);
  text_encoder->to(device);
  Tensor embeds = text_encoder->encode(prompt_list(args.prompt), args.max_sequence_length);
  // Copies of a prompt stay side by side: prompts A and B with two videos each become A, A, B, B.
  if (args.num_videos_per_prompt != 1) embeds = embeds.repeat_interleave(args.num_videos_per_prompt, 0);
  // Without a requested dtype the embeddings keep the one the encoder was loaded with.
  if (args.dtype) embeds = embeds.to(*args.dtype);
  return tensors::to_device(embeds, device);
}

// A prefix test, so longer mode names that start with model_cpu_offload count too, while an unset
// mode does not.
bool Pipeline::offloads() const { return gpu_memory_mode.starts_with("model_cpu_offload"); }

// Holds the transformer on the card for the guard's lifetime. In the other modes it does nothing,
// because load_pipeline has already left the transformer there. It keeps a reference, so the
// pipeline must outlive it.
Pipeline::OnCard::OnCard(Pipeline& pipeline) : pipeline_(pipeline) {
  if (pipeline_.offloads() && pipeline_.transformer) pipeline_.transformer->to("cuda");
}

Pipeline::OnCard::~OnCard() {
  // The mode is asked again here, so changing gpu_memory_mode while a guard lives would unbalance
  // the two moves. As a destructor it also runs when an exception ends the run.
  if (pipeline_.offloads() && pipeline_.transformer) pipeline_.transformer->to("cpu");
}

Generator::Generator() : generator_(at::detail::createCPUGenerator()) {}

void Generator::manual_seed(std::int64_t seed) {
  // ATen's random functions take this same mutex while drawing, so the seed cannot change in the
  // middle of a draw.
  std::lock_guard lock(generator_.mutex());
  // A negative seed wraps around: -1 becomes 2^64 - 1.
  generator_.set_current_seed(static_cast<std::uint64_t>(seed));
}

// Checks for a card before touching any file, then loads the transformer, the optional checkpoint
// and the text encoder, and seeds the generator. The video_model and system sections must be
// present, as at() throws without them; the keys read inside them have defaults.
LoadedPipeline load_pipeline(const Json& config) {
  if (!runtime::device_present()) throw RuntimeError(std::string(NO_CARD_REFUSAL));
  say_once_what_this_is();
  const Json& video_model = config.at("video_model");
  const std::string model_name = json::get_str(video_model, "model_name", "");
  const std::string weight_dtype = json::get_str(config.at("system"), "weight_dtype", "bfloat16");
  Json transformer_kwargs = {
      {"transformer_additional_kwargs", video_model.value("transformer_additional_kwargs", Json::object())},
      {"use_vae_mask", video_model.value("use_vae_mask", false)},
      {"stack_mask", video_model.value("stack_mask", false)},
      {"torch_dtype", weight_dtype}};

  auto pipeline = std::make_shared<Pipeline>();
  pipeline->transformer = CogVideoXTransformer3DModel::from_pretrained(model_name, "transformer", transformer_kwargs);
  const std::string checkpoint = json::get_str(video_model, "transformer_path", "");
  if (!checkpoint.empty()) {
    nn::StateDict state = tensors::load_file(checkpoint);
    // Laid over the backbone, so it must come after from_pretrained; being non-strict, it accepts
    // a checkpoint that covers only some of the names.
    pipeline->transformer->load_state_dict(state, /*strict=*/false);
  }
  pipeline->transformer->eval();
  // Must be set before offloads() is asked, which reads it.
  pipeline->gpu_memory_mode = json::get_str(config.at("system"), "gpu_memory_mode", "");
  if (pipeline->offloads()) {
    // The offloading modes keep the transformer in host memory between runs;
    // a card that cannot take it for a run fails the load rather than the run.
    pipeline->transformer->to("cuda");
    pipeline->transformer->to("cpu");
  } else {
    pipeline->transformer->to("cuda");
  }
  // The encoder is not sent to a device here; own_prompt_embeds does that on each call.
  pipeline->text_encoder =
      T5EncoderModel::from_pretrained({Json(model_name)}, {{"subfolder", "text_encoder"}, {"torch_dtype", weight_dtype}});
  pipeline->vae = std::make_shared<AutoencoderKL>();
  // The callback holds a plain pointer because the pipeline stores it: a shared_ptr would make the
  // pipeline own itself and never be freed. A copy of the callback must therefore not outlive the
  // pipeline.
  Pipeline* own = pipeline.get();
  pipeline->_get_t5_prompt_embeds = [own](const PromptArgs& args) { return own->own_prompt_embeds(args); };
  auto generator = std::make_shared<Generator>();
  generator->manual_seed(json::get_int(config.at("system"), "seed", 42));
  // The same autoencoder is shared by the pipeline and the result, so a change made through one is
  // seen through the other.
  return {pipeline, pipeline->vae, generator};
}

}  // namespace twk::models::void_runtime
