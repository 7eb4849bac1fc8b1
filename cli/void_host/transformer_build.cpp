// The transformer's build from its configuration and the pass checkpoint, the
// entries a checkpoint leaves as built, and the weight-storage report.

#include <ATen/ATen.h>

#include <algorithm>
#include <fmt/format.h>

#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/safetensors.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace tensors = models::runtime::tensors;

// Builds the transformer from its `config.json` and fills it from the pass checkpoint alone when
// that covers every parameter and buffer, which spares reading the backbone weights.
// `BackboneTransformerWeightsNotRead` puts `_build_transformer` into the `from_pretrained` slot
// while it lives; that function asks `_left_as_built` what the checkpoint would leave unfilled,
// and otherwise falls back to the factory that was in the slot before. `load_checkpoint_into` is
// the lenient way to load a checkpoint into an existing network. `_finish_weight_storage` applies
// the memory mode to a pipeline's transformer and logs the resulting sizes.
Json read_config(const stdfs::path& file) { return json::parse(fs::read_file(file)); }

bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool has_empty_weights(models::nn::Module& network) {
  for (const auto& [name, parameter] : network.named_parameters()) {
    if (runtime::is_empty_weight(parameter)) return true;
  }
  return false;
}

// The network of the configuration without parameter storage.
std::shared_ptr<Transformer> built_from(const Json& config) {
  // The guard needs a name: it must live until `from_config` has returned, or the parameters would
  // be given storage.
  const std::unique_ptr<runtime::InitEmptyWeights> empty = runtime::init_empty_weights();
  return Transformer::from_config(config);
}

}  // namespace

// Takes over the factory slot and keeps the former factory for the destructor to put back. The
// slot is shared state, so nested guards have to end in reverse order.
BackboneTransformerWeightsNotRead::BackboneTransformerWeightsNotRead(std::string checkpoint_path)
    : kept_(Transformer::from_pretrained_slot()) {
  TransformerFactory publishers_way = kept_;
  // Captures copies, not `this`, so the installed function does not depend on `kept_`, which the
  // destructor moves from.
  Transformer::from_pretrained_slot() = [publishers_way, checkpoint_path](
                                            const std::string& pretrained_model_path,
                                            const std::optional<std::string>& subfolder, const Json& kwargs) {
    return _build_transformer(publishers_way, checkpoint_path, pretrained_model_path, subfolder, kwargs);
  };
}

BackboneTransformerWeightsNotRead::~BackboneTransformerWeightsNotRead() {
  Transformer::from_pretrained_slot() = std::move(kept_);
}

// Returns a network built from the configuration, or whatever the former factory gives when this
// route does not apply. Throws when the checkpoint is not enough and no backbone weights are
// installed.
std::shared_ptr<Transformer> _build_transformer(const TransformerFactory& publishers_way,
                                                const std::string& checkpoint_path,
                                                const std::string& pretrained_model_path,
                                                const std::optional<std::string>& subfolder,
                                                const Json& publisher_kwargs) {
  const auto the_publishers_way = [&] { return publishers_way(pretrained_model_path, subfolder, publisher_kwargs); };
  // Extra transformer arguments are not interpreted here, so such a request goes straight to the
  // former factory.
  if (json::get_bool(publisher_kwargs, "transformer_additional_kwargs", false)) return the_publishers_way();
  stdfs::path folder = pretrained_model_path;
  if (subfolder) folder /= *subfolder;
  Json config = read_config(folder / "config.json");
  // The channel count must be set before the build, since it decides weight shapes that are then
  // compared with the checkpoint. `use_vae_mask` wins when both flags are on.
  if (json::get_bool(publisher_kwargs, "use_vae_mask", false)) {
    config["in_channels"] = 48;
  } else if (json::get_bool(publisher_kwargs, "stack_mask", false)) {
    config["in_channels"] = 36;
  }
  std::shared_ptr<Transformer> network = built_from(config);
  const std::optional<std::vector<std::string>> left = _left_as_built(checkpoint_path, *network);
  const std::string file_name = stdfs::path(checkpoint_path).filename().string();
  // An empty list means everything is filled; no list means the file could not be judged, and that
  // takes the fallback.
  if (left && left->empty()) {
    if (has_empty_weights(*network)) {
      const models::nn::StateDict state = tensors::load_file(checkpoint_path);
      // Placeholders have no storage to copy into, so the loaded tensors are assigned as the
      // parameters themselves. Strict loading turns any mismatch in names into an error.
      network->load_state_dict(state, /*strict=*/true, /*assign=*/true);
    }
    debug("transformer built from its config; backbone transformer weights not read (" + file_name +
          " fills every weight)");
    return network;
  }
  // Let go before the fallback, so this network is not held while the former factory makes its
  // own.
  network.reset();
  const std::string reason =
      left ? "it leaves " + std::to_string(left->size()) + " weight(s) unfilled, first " + left->front()
           : std::string("it is not a safetensors file, so what it fills cannot be read");
  // Either file is enough. Looking first gives an error that names both the checkpoint's shortfall
  // and the folder, in place of a failure inside the factory.
  for (const std::string_view name : {runtime::WEIGHTS_NAME, runtime::SAFETENSORS_WEIGHTS_NAME}) {
    if (regular_file(folder / name)) {
      debug("backbone transformer weights are read for " + checkpoint_path + ": " + reason);
      return the_publishers_way();
    }
  }
  throw RuntimeError(checkpoint_path + " cannot be loaded on its own: " + reason +
                     ", and the backbone transformer weights are not installed in " + folder.string());
}

std::optional<std::vector<std::string>> _left_as_built(const std::string& checkpoint_path,
                                                        models::nn::Module& transformer) {
  // No list is returned for other formats, which callers must tell apart from an empty one.
  if (!checkpoint_path.ends_with("safetensors")) return std::nullopt;
  std::map<std::string, std::vector<std::int64_t>> stored;
  {
    const models::runtime::safetensors::SafeOpen file = models::runtime::safetensors::safe_open(checkpoint_path);
    for (const std::string& name : file.keys()) stored.emplace(name, file.get(name).shape);
  }
  std::vector<std::string> left;
  auto entries = transformer.named_parameters();
  const auto buffers = transformer.named_buffers();
  // Buffers count as well: a checkpoint with all parameters but a missing buffer does not stand on
  // its own.
  entries.insert(entries.end(), buffers.begin(), buffers.end());
  for (const auto& [name, tensor] : entries) {
    const auto found = stored.find(name);
    // A matching name with another shape counts as unfilled: a stored 16 by 36 weight does not
    // fill one of 16 by 48.
    if (found == stored.end() || !tensor.sizes().equals(found->second)) left.push_back(name);
  }
  // Sorted, so the name the caller quotes as first does not depend on the network's own order.
  std::sort(left.begin(), left.end());
  return left;
}

std::string _weight_storage_report(models::nn::Module& transformer) {
  std::vector<std::pair<std::string, std::int64_t>> tally;
  for (const auto& [name, parameter] : transformer.named_parameters()) {
    const std::string type = tensors::dtype_name(parameter.scalar_type());
    // A linear search over a vector keeps the types in the order they first appear, which a map
    // would lose.
    auto entry = std::find_if(tally.begin(), tally.end(), [&](const auto& item) { return item.first == type; });
    if (entry == tally.end()) entry = tally.insert(tally.end(), {type, 0});
    entry->second += parameter.numel() * static_cast<std::int64_t>(parameter.element_size());
  }
  std::vector<std::string> items;
  for (const auto& [type, bytes] : tally) {
    // Decimal gigabytes: 1,000,000,000 values of 2 bytes make 2e9 bytes, shown as 2.00GB.
    items.push_back(fmt::format("{}={:.2f}GB", type, static_cast<double>(bytes) / 1e9));
  }
  return items.empty() ? "no parameters" : text::join(items, ", ");
}

void _finish_weight_storage(runtime::Pipeline& pipeline, const Json& cfg) {
  if (!pipeline.transformer) return;
  const Json* system = json::find(cfg, "system");
  const Json* mode_value = system != nullptr ? json::find(*system, "gpu_memory_mode") : nullptr;
  // A missing, null or empty mode becomes empty text here and is logged as `model_full_load`.
  const std::string mode = mode_value != nullptr && values::truthy(*mode_value) ? values::str(*mode_value) : "";
  // Only the exact mode converts the weights, and it does so before the report, so the logged
  // sizes are those after conversion.
  if (mode == QFLOAT8_MODE) runtime::convert_model_weight_to_float8(*pipeline.transformer);
  debug("gpu_memory_mode=" + (mode.empty() ? std::string("model_full_load") : mode) + ": transformer weights " +
        _weight_storage_report(*pipeline.transformer));
}

// Returns the counts of missing and of unexpected keys, in that order. Loading is not strict, so a
// partial checkpoint passes and the caller has to judge it by these counts.
std::pair<std::size_t, std::size_t> load_checkpoint_into(models::nn::Module& transformer,
                                                         const stdfs::path& checkpoint) {
  models::nn::LoadResult result;
  {
    const models::nn::StateDict state = tensors::load_file(checkpoint);
    result = transformer.load_state_dict(state, /*strict=*/false);
  }
  return {result.missing_keys.size(), result.unexpected_keys.size()};
}

}  // namespace twk::void_host
