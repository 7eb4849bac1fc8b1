#pragma once
// VoidServer, the one server object of void_host, with the host's process-wide
// pieces: debug (the one writer of diagnostics), emit (the one writer of
// protocol lines), the card clean-up, the CUDA queries and the run settings.
// One request is served at a time on the loop's thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine_host/server/base_server.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace at {
class Tensor;
}
namespace twk::models::void_runtime {
class Pipeline;
class AutoencoderKL;
class Generator;
}  // namespace twk::models::void_runtime

namespace twk::void_host {

// Every diagnostic line starts with it.
inline constexpr std::string_view TAG = "[void_cli] ";
// The name the parent watchdog goes by.
inline constexpr std::string_view WATCHDOG_NAME = "void_server";
// The caching allocator's configuration, handed over before the tensor runtime loads.
inline constexpr std::string_view ALLOCATOR_CONFIG = "expandable_segments:True,max_split_size_mb:512";
// What code in the process that asks the console for input meets.
inline constexpr std::string_view NO_STDIN_INPUT =
    "void_cli: interactive input() is forbidden under JSON-RPC. A module (likely an `rp` "
    "optional dep) is missing from the compute env. See stderr for the failed pip_import call.";

// A request's staging folder in the system temporary folder, by pass. Its
// host holds the folder's lock file while the request runs (core/owner_lock),
// so a host that starts sweeps only what a host stopped mid-request left.
inline constexpr std::string_view PASS1_STAGING_PREFIX = "tarnwick_void_cli_";
inline constexpr std::string_view PASS2_STAGING_PREFIX = "tarnwick_void_pass2_";
inline constexpr std::string_view STAGING_LOCK = "owner.lock";

inline constexpr double PASS1_GUIDANCE = 1.0;
// The lowest compute capability at which VOID_DISABLE_QFLOAT8 applies.
inline constexpr std::pair<int, int> QFLOAT8_MIN_BLOCKED_CC = {12, 0};
inline constexpr std::string_view DISABLE_QFLOAT8_ENV = "VOID_DISABLE_QFLOAT8";
inline constexpr std::string_view QFLOAT8_MODE = "model_cpu_offload_and_qfloat8";
inline constexpr std::string_view SWAP_ENV = "TARNWICK_VOID_TRANSFORMER_SWAP";
inline constexpr std::string_view VAE_DECODE_CHUNK_ENV = "VOID_VAE_DECODE_CHUNK";

// "[void_cli] <text>" on standard error through core/diagnostics: any thread may
// call, and a line that cannot be written is dropped.
void debug(std::string_view text);

// One protocol message as one line; the host's start-up installs the channel.
using Emit = std::function<void(const Json& message)>;
Emit& emitter();
// Interrupt instead, once the user has interrupted the host.
void emit(const Json& message);

// From now on any code in the process that asks the console for input fails
// with RuntimeError NO_STDIN_INPUT: only the request loop reads standard input.
void install_no_stdin_input();

// The application root of this program (app_paths::app_root_of).
const std::filesystem::path& _APP_ROOT();
// Puts the application root first on the process's module search path unless
// it is on it already.
void put_app_root_on_path();

// The name of a failure's kind ("ValueError", "RuntimeError" for the tensor
// runtime's own failures, "MemoryError").
std::string kind_of(const std::exception& error);

// Removes the staging folders no live host holds, saying how many when any.
void sweep_stale_staging();

// Hands the card memory the tensor runtime keeps cached back to the driver.
void _cleanup_cuda();

// What the host asks of CUDA, replaceable by tests. By default only a real
// card counts (the simulated card has no compute capability).
struct CudaQueries {
  std::function<bool()> is_available;
  std::function<std::pair<int, int>(int device)> get_device_capability;
};
CudaQueries& cuda();
// Allows TF32 arithmetic for CUDA's matrix products and cuDNN when there is CUDA.
void allow_tf32_when_cuda();

// ---------------------------------------------------------------- settings

// The whole number of an environment variable (blanks and a sign allowed);
// `fallback` when it is unset or no whole number.
long long _env_int(std::string_view name, long long fallback);
// The mode's text, without "_and_qfloat8" when VOID_DISABLE_QFLOAT8 is on and
// the card is of capability 12.0 or later (saying so).
std::string _sanitize_gpu_memory_mode(const Json& mode);
// (height, width) of the frame size "HxW", as the second pass reads it:
// ValueError naming the text unless two whole numbers above 0.
std::pair<long long, long long> pass2_sample_size(const Json& sample_size);
// The most denoising steps a run takes: the schedule has 1000 timesteps, so
// more would only repeat them, and a run without end would still send
// progress and never look stuck.
inline constexpr long long MAX_INFERENCE_STEPS = 1000;
// The most frames a second a result movie can show: the MPEG-4 movie's time
// base counts at most 65535 ticks a second, and its writer cannot open above.
inline constexpr long long MAX_FPS = 65535;
// The request's light settings checked as a run would take them: ValueError
// naming the first that no run can use (a frame size other than two whole
// numbers above 0 joined by 'x', fewer than 1 or more than
// MAX_INFERENCE_STEPS steps, a window or a length below 1, a value that does
// not convert).
void check_light_params(const Json& params);
// check_light_params, and before it the settings that choose the pipeline:
// ValueError naming `pass` unless "pass1" or "pass2", `gpu_memory_mode`
// unless null or one of SWAPPABLE_MODES.
void check_run_params(const Json& params);
// The light settings `config` holds (the configuration's defaults while it
// is absent), put back when the scope ends without keep(): a request that
// fails leaves the settings of later requests as they were.
class HeldLightSettings {
 public:
  explicit HeldLightSettings(std::optional<Json>& config);
  ~HeldLightSettings();
  HeldLightSettings(const HeldLightSettings&) = delete;
  HeldLightSettings& operator=(const HeldLightSettings&) = delete;
  void keep() { kept_ = true; }

 private:
  std::optional<Json>& config_;
  std::vector<std::optional<Json>> held_;  // in the order of the light fields
  bool kept_ = false;
};
// A copy of the parameters for the first pass: "pass" "pass1", and
// "guidance_scale" 1.0 unless given. TypeError when they are no object.
Json _pass1_params(const Json& params);
// TypeError "the request's params must be an object, not <type>" unless they are one.
void check_params_object(const Json& params);
// The request's parameters read through `table` (options::from_request), once
// they are found to be an object.
template <class T>
T read_request(const Json& params, std::span<const options::Option<T>> table) {
  check_params_object(params);
  return options::from_request<T>(params, table);
}

class VoidServer {
 public:
  using Handler = app::engine_host::base_server::CommandHandler;
  using CommandTable = app::engine_host::base_server::CommandTable;

  static constexpr std::string_view HEAVY_PARAMS[] = {"gpu_memory_mode", "pass"};
  static constexpr std::string_view LIGHT_PARAMS[] = {
      "num_inference_steps", "guidance_scale", "temporal_window_size", "max_video_length",
      "fps", "seed", "sample_size"};
  static constexpr std::string_view SWAPPABLE_MODES[] = {"model_full_load", "model_cpu_offload",
                                                         "model_cpu_offload_and_qfloat8"};

  VoidServer(const std::filesystem::path& void_root, const std::filesystem::path& model_path,
             const std::filesystem::path& transformer_path,
             const std::optional<std::filesystem::path>& transformer_path_pass2 = std::nullopt,
             const std::optional<std::filesystem::path>& raft_weights = std::nullopt);
  ~VoidServer();
  VoidServer(const VoidServer&) = delete;
  VoidServer& operator=(const VoidServer&) = delete;

  // The checkpoint of the pass last built: the second pass's when that pass
  // is "pass2" and the host has one, else the first pass's.
  std::filesystem::path transformer_path() const;

  // Serves the request lines of standard input until they end or "shutdown"
  // has been answered; the same over `next_line` (none: the input ended).
  void run_loop();
  void run_loop(const std::function<std::optional<app::engine_host::base_server::BoundedLine>()>& next_line);
  CommandTable commands();

  void _respond(const Json& req_id, bool success, const Json& data);
  void handle_ping(const Json& req_id, const Json& params);
  void handle_unload(const Json& req_id, const Json& params);
  void handle_shutdown(const Json& req_id, const Json& params);
  void handle_load_model(const Json& req_id, const Json& params);
  // The first pass over the request's plate, quad mask and prompt.
  void handle_predict(const Json& req_id, const Json& params);
  // The second pass over a first pass's movie (or folder of EXR frames),
  // starting from noise warped along its flow.
  void handle_predict_pass2(const Json& req_id, const Json& params);

  // "noises.npy" in `out_dir`: found there, or warped along the Pass 1
  // movie's flow at num_frames x height x width and written.
  std::filesystem::path _generate_warped_noise(const std::filesystem::path& pass1_video_path,
                                               const std::filesystem::path& out_dir, const Json& req_id,
                                               long long num_frames = 72, long long height = 480,
                                               long long width = 720);
  // The noise file fitted to the latent grid `target_shape` (T, H, W, C) as
  // (1, T, C, H, W) on `device` ("cpu", "cuda") in `dtype` ("float32",
  // "float16", "bfloat16").
  static at::Tensor _load_and_resize_warped_noise(const std::filesystem::path& noise_path,
                                                  const std::vector<long long>& target_shape,
                                                  const std::string& device, const std::string& dtype);

  // Makes the held pipeline fit the request: reuse, transformer swap or full load.
  void _ensure_pipeline(const Json& params);
  // True when only the pass changed and the other checkpoint was loaded into
  // the held transformer.
  bool _swap_transformer(const Json& params);
  void _full_load(const Json& params);

  void _inject_void_sys_path();
  Json _build_config(const Json& params);
  bool _heavy_params_changed(const Json& params) const;
  void _apply_light_params(const Json& params);
  void _unload();

  // Fields, in the order the constructor sets them.
  std::filesystem::path void_root;
  std::filesystem::path model_path;
  std::filesystem::path transformer_path_pass1;
  std::optional<std::filesystem::path> transformer_path_pass2;
  std::optional<std::filesystem::path> raft_weights;
  std::optional<std::string> _loaded_pass;
  std::shared_ptr<models::void_runtime::Pipeline> _pipeline;
  std::shared_ptr<models::void_runtime::AutoencoderKL> _vae;
  std::shared_ptr<models::void_runtime::Generator> _generator;
  std::optional<Json> _config;
  bool _config_ok_for_reuse = false;
};

}  // namespace twk::void_host
