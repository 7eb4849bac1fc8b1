// Pipeline loading: reuse, the transformer swap and the full load, the
// load_model command, and the seeding of a run.

#include <malloc.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/engine_host/server/base_server.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"
#include "models/void/models.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;

// The result points into `config`, so it is good only until that config is replaced; null means no
// config, no "system" or no mode in it.
const Json* held_mode(const std::optional<Json>& config) {
  if (!config) return nullptr;
  const Json* system = json::find(*config, "system");
  return system != nullptr ? json::find(*system, "gpu_memory_mode") : nullptr;
}

// A mode that is no string, such as the null standing for a config without one, is turned down
// before the list is searched.
bool swappable(const Json& mode) {
  if (!mode.is_string()) return false;
  const std::string& text = mode.get_ref<const std::string&>();
  return std::find(std::begin(VoidServer::SWAPPABLE_MODES), std::end(VoidServer::SWAPPABLE_MODES), text) !=
         std::end(VoidServer::SWAPPABLE_MODES);
}

}  // namespace

void VoidServer::handle_load_model(const Json& req_id, const Json& params) {
  // Before a full load lets the held pipeline go.
  check_run_params(params);
  // A load that throws leaves here, so "loaded" is answered only after one of the three routes has
  // succeeded.
  _ensure_pipeline(params);
  _respond(req_id, true, {{"status", "loaded"}});
}

// Tries the cheapest route first: keep the pipeline and apply the light parameters, then replace
// only the transformer's weights, then load everything.
void VoidServer::_ensure_pipeline(const Json& params) {
  if (_pipeline && _config_ok_for_reuse && !_heavy_params_changed(params)) {
    _apply_light_params(params);
    return;
  }
  // False means the held weights were left as they were and a full load may follow; a swap that
  // breaks off midway throws instead, and no full load is tried in this call.
  if (_swap_transformer(params)) return;
  _full_load(params);
}

void VoidServer::_full_load(const Json& params) {
  if (_pipeline) {
    debug("Reloading pipeline (heavy params changed)...");
    // The held pipeline goes before the new one is built, so the two are not in memory together.
    _unload();
  }
  debug("Loading VOID pipeline...");
  app::engine_host::base_server::cap_card();
  const Json config = _build_config(params);
  const auto started = std::chrono::steady_clock::now();
  auto encoder = std::make_shared<TextEncoderOnDemand>();
  {
    // Both scopes must span load_pipeline, which builds the transformer and asks for the text
    // encoder. They end at the closing brace, or when the load throws, and put the class's own
    // factories back.
    BackboneTransformerWeightsNotRead transformer_scope(config["video_model"]["transformer_path"].get<std::string>());
    const std::unique_ptr<TextEncoderOnDemand::HeldBack> held = encoder->held_back();
    runtime::LoadedPipeline loaded = runtime::load_pipeline(config);
    _pipeline = std::move(loaded.pipeline);
    _vae = std::move(loaded.vae);
    _generator = std::move(loaded.generator);
  }
  // Comes after the scopes have ended: the request recorded during the load is now complete, and a
  // later encoder load meets the real loader again.
  encoder->attach(*_pipeline);
  _finish_weight_storage(*_pipeline, config);
  _vae->enable_tiling();
  const long long chunk = _env_int(VAE_DECODE_CHUNK_ENV, 2);
  if (chunk != _vae->num_latent_frames_batch_size) {
    debug("VAE decode chunk: " + std::to_string(_vae->num_latent_frames_batch_size) + " -> " +
          std::to_string(chunk) + " (" + std::string(VAE_DECODE_CHUNK_ENV) + ")");
    _vae->num_latent_frames_batch_size = chunk;
  }
  // Recorded only when every step above has gone through, because a later swap reads the held
  // memory mode from this config.
  _config = config;
  _config_ok_for_reuse = true;
  debug(fmt::format("Pipeline loaded in {:.1f}s", clock::seconds_since(started)));
}

bool VoidServer::_swap_transformer(const Json& params) {
  if (!_pipeline || !_config_ok_for_reuse) return false;
  if (!app::payload_bool::env_switch(SWAP_ENV, true)) return false;
  const Json* held = held_mode(_config);
  const Json held_value = held != nullptr ? *held : Json(nullptr);
  // A request without the key counts as asking for the held mode, so leaving it out does not rule
  // out a swap.
  const auto wanted_entry = params.is_object() ? params.find("gpu_memory_mode") : params.end();
  const Json wanted = _sanitize_gpu_memory_mode(
      params.is_object() && wanted_entry != params.end() ? *wanted_entry : held_value);
  // A swap replaces values and nothing else. Going from "model_cpu_offload" to "model_full_load",
  // for example, returns false here and ends in a full load.
  if (Json(wanted) != held_value || !swappable(held_value)) return false;

  // Put back on each way out that leaves the old weights in place, so that it keeps naming the
  // pass they came from.
  const std::optional<std::string> kept_pass = _loaded_pass;
  Json config;
  stdfs::path checkpoint;
  try {
    config = _build_config(params);
    checkpoint = config["video_model"]["transformer_path"].get<std::string>();
    // Compares names and shapes from the header before a weight is touched. An entry the file does
    // not fill would keep the previous pass's values, so one such name is enough to refuse.
    const std::optional<std::vector<std::string>> left = _left_as_built(checkpoint.string(), *_pipeline->transformer);
    if (!left || !left->empty()) {
      _loaded_pass = kept_pass;
      return false;
    }
  } catch (...) {
    _loaded_pass = kept_pass;
    throw;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    const auto [missing, unexpected] = load_checkpoint_into(*_pipeline->transformer, checkpoint);
    // The header check lists only what the network lacks; names that exist in the file alone show
    // up here as unexpected.
    if (missing != 0 || unexpected != 0) {
      throw RuntimeError("transformer swap to " + checkpoint.filename().string() + " left " +
                         std::to_string(missing) + " missing and " + std::to_string(unexpected) +
                         " unexpected key(s)");
    }
    ::malloc_trim(0);
  } catch (...) {
    // The weights are overwritten in place, so a failure can leave a mix of two checkpoints. With
    // the flag down neither reuse nor another swap is possible, and the next request loads in
    // full.
    _config_ok_for_reuse = false;
    throw;
  }
  _config = config;
  debug(fmt::format("transformer swapped to {} in {:.1f}s (text encoder and VAE kept): transformer weights {}",
                    checkpoint.filename().string(), clock::seconds_since(started),
                    _weight_storage_report(*_pipeline->transformer)));
  return true;
}

// TF32 lets CUDA matrix products and convolutions run faster at reduced precision; without CUDA
// the settings stay as they are.
void allow_tf32_when_cuda() {
  if (!cuda().is_available()) return;
  at::globalContext().setAllowTF32CuBLAS(true);
  at::globalContext().setAllowTF32CuDNN(true);
}

void _seed_the_run(runtime::Generator* generator, const Json& seed) {
  // Converted outside the try, so a seed that is no number raises before any generator has been
  // touched.
  const long long value = values::to_int(seed);
  // The global generator, and every CUDA device's when there is CUDA.
  at::manual_seed(static_cast<std::uint64_t>(value));
  // The array generator takes 32 bits without a sign: floor_mod turns -1 into 4294967295, and 7
  // stays 7.
  runtime::seed_array_rng(static_cast<std::uint32_t>(values::floor_mod(value, 4294967296LL)));
  try {
    // Thrown into the catch below, so a null generator is logged like a failed reset while the two
    // seeds set above stand.
    if (generator == nullptr) throw RuntimeError("there is no generator");
    generator->manual_seed(value);
  } catch (const std::exception& e) {
    debug(std::string("generator seed reset failed: ") + e.what());
  }
}

}  // namespace twk::void_host
