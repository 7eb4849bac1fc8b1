#pragma once
// Inside void_host's pipeline loading: the transformer's build from its
// configuration and the pass checkpoint (with the weight-storage report), and
// the prompt-embedding cache. Light declarations: the files that define them
// are the ones that include the tensor runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine_host/messages/void.hpp"
#include "core/json.hpp"
#include "models/void/void_runtime.hpp"

namespace at {
class Tensor;
}
namespace twk::models::nn {
class Module;
struct LoadResult;
}  // namespace twk::models::nn
namespace twk::models::void_runtime {
class CogVideoXTransformer3DModel;
class T5EncoderModel;
struct PromptArgs;
}  // namespace twk::models::void_runtime

namespace twk::void_host {

using Transformer = models::void_runtime::CogVideoXTransformer3DModel;
using TransformerFactory = std::function<std::shared_ptr<Transformer>(
    const std::string& pretrained_model_path, const std::optional<std::string>& subfolder, const Json& kwargs)>;

// ---------------------------------------------------------------- transformer

// For its life, every transformer the runtime builds goes through
// _build_transformer with this checkpoint; the class's own factory is back
// when it goes, however the scope is left.
class BackboneTransformerWeightsNotRead {
 public:
  explicit BackboneTransformerWeightsNotRead(std::string checkpoint_path);
  ~BackboneTransformerWeightsNotRead();
  BackboneTransformerWeightsNotRead(const BackboneTransformerWeightsNotRead&) = delete;
  BackboneTransformerWeightsNotRead& operator=(const BackboneTransformerWeightsNotRead&) = delete;

 private:
  TransformerFactory kept_;
};

// The network from the transformer folder's config.json alone, filled from the
// checkpoint when its header shows it fills every weight; else the
// publisher's way when the backbone weights are installed, else RuntimeError.
std::shared_ptr<Transformer> _build_transformer(const TransformerFactory& publishers_way,
                                                const std::string& checkpoint_path,
                                                const std::string& pretrained_model_path,
                                                const std::optional<std::string>& subfolder,
                                                const Json& publisher_kwargs);
// The names of the network's entries the checkpoint's header does not hold
// with the same shape, sorted; none for a file that is no safetensors file.
std::optional<std::vector<std::string>> _left_as_built(const std::string& checkpoint_path,
                                                        models::nn::Module& transformer);
// Bytes per element type ("bfloat16=0.01GB, float32=0.00GB"), "no parameters".
std::string _weight_storage_report(models::nn::Module& transformer);
// The qfloat8 mode's float8 storage, then the storage report as a diagnostic.
void _finish_weight_storage(models::void_runtime::Pipeline& pipeline, const Json& cfg);
// Every tensor of the checkpoint into the transformer (names not strict);
// the names left missing and unexpected.
std::pair<std::size_t, std::size_t> load_checkpoint_into(models::nn::Module& transformer,
                                                         const std::filesystem::path& checkpoint);

// ---------------------------------------------------------------- prompt cache

// The folder of the kept prompt embeddings: the application's cache folder's
// "void_prompt_embeds", fixed at its first use (tests may set it).
std::filesystem::path& prompt_cache_root();

class TextEncoderOnDemand : public std::enable_shared_from_this<TextEncoderOnDemand> {
 public:
  static constexpr std::string_view ENV = "TARNWICK_VOID_PROMPT_CACHE";
  using Request = std::pair<std::vector<Json>, Json>;
  using EncoderFactory = std::function<std::shared_ptr<models::void_runtime::T5EncoderModel>(
      const std::vector<Json>& args, const Json& kwargs)>;

  // Whether the cache is on (TARNWICK_VOID_PROMPT_CACHE, default on), read afresh.
  static bool enabled();

  // While it lives, the text encoder's loader records its request here and
  // gives no encoder; none when the cache is off.
  class HeldBack {
   public:
    explicit HeldBack(TextEncoderOnDemand& owner);
    ~HeldBack();
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;

   private:
    EncoderFactory kept_;
  };
  std::unique_ptr<HeldBack> held_back();

  // The encoder, loaded with the recorded request.
  std::shared_ptr<models::void_runtime::T5EncoderModel> _load();
  // 32 hex digits from the prompts, the length and the encoder's files.
  std::string _key(const std::vector<std::string>& prompts, long long max_sequence_length) const;
  // The pipeline's prompt encoding goes through the cache from now on.
  void attach(models::void_runtime::Pipeline& pipeline);

  std::optional<Request> _request;
};

// ---------------------------------------------------------------- delivery

// Whether the request delivers EXR frames: its `dump_raw_levels` when it has
// the key (null too), else the switch VOID_DUMP_RAW.
bool _dump_raw_enabled(const Json& params);
// ValueError "delivery_stem must be a plain file name, got '<stem>'" for a
// stem that is no plain file name (fs::is_plain_name).
void check_delivery_stem(const std::string& stem);
// ValueError naming delivery_first when `frames` frames numbered from `first`
// would pass the largest frame number.
void check_delivery_numbers(long long first, long long frames);
// stem + "_" + the number in at least six digits (a sign inside the six) + ".exr".
std::string delivery_file_name(const std::string& stem, long long number);
// Puts the runtime's writers back; called once after the run, also a failed one.
using Unpatch = std::function<void()>;
// Checks the stem, makes the target folder, then replaces the runtime's
// writers: the utility module's two always, the predict module's only those
// it has. The movie writer then writes frames 0 .. count-1 (all when count is
// 0 or less) as EXR files numbered from `first` on a "void-exr" pool, once
// per installation; the preview writer writes nothing.
Unpatch _install_raw_dump_hooks(const std::filesystem::path& target, const std::string& stem, long long first,
                                long long count);

// ---------------------------------------------------------------- the run

// The path, absolute, links followed as far as it exists.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// A request's per-frame delivery (its message's), none when the request
// delivers no frames.
using Delivery = app::engine_host::messages::cleanup::Delivery;
std::optional<Delivery> delivery_of(const Json& params);
// The delivery's raw dump hooks, in place for the scope of one pass (named
// in the log line); none without a delivery. A failed removal is logged,
// never raised.
class DeliveryHooks {
 public:
  DeliveryHooks(const std::optional<Delivery>& delivery, std::string_view pass);
  ~DeliveryHooks();
  DeliveryHooks(const DeliveryHooks&) = delete;
  DeliveryHooks& operator=(const DeliveryHooks&) = delete;

 private:
  Unpatch unpatch_;
};
// A stage line, and a progress line, of the request.
void stage(const Json& req_id, std::string_view message);
void progress(const Json& req_id, long long current, long long total, const std::string& message);

// The runtime's sequence folder: copies of the plate and the quad mask (their
// modification times kept) as "input_video.mp4" and "quadmask_0.mp4", and
// "prompt.json" {"bg": prompt} on one line in ASCII.
void stage_inputs(const std::filesystem::path& folder, const std::filesystem::path& video,
                  const std::filesystem::path& mask, const Json& prompt);
// Points the runtime's config at the staged sequence and the output folder,
// with the request's skip_if_exists.
void aim_config(Json& config, bool skip_if_exists, const std::filesystem::path& staging, const std::string& sequence,
                const std::filesystem::path& output_dir);

// Seeds the tensor runtime, CUDA when there is some, the runtime's array
// generator (seed modulo 2^32) and `generator` (a failure there only said).
void _seed_the_run(models::void_runtime::Generator* generator, const Json& seed);

}  // namespace twk::void_host
