#pragma once
// The clean-up host's messages: for each command that takes parameters, the
// struct its params read into and the options table that reads them
// (options::from_request, in void_host) and writes them
// (options::to_request, in the clean-up wrapper). A table's order is the
// order of the host's refusals. ping, unload and shutdown take none.
//
// load_model's params are the run settings alone; predict and predict_pass2
// carry the same settings beside their own keys, the delivery switch and,
// when they deliver frames, the delivery's.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages::cleanup {

namespace stdfs = std::filesystem;
using options::Need;
using options::Option;

// The run settings, each as given (null too): the host checks every one
// before any work, converts the light ones and writes them into the held
// pipeline's configuration.
struct Settings {
  // Heavy: another value loads another pipeline.
  std::optional<Json> pass;  // "pass1" or "pass2"
  std::optional<Json> gpu_memory_mode;
  // Light: the pipeline held takes them as they come.
  std::optional<Json> sample_size;  // "<height>x<width>"
  std::optional<Json> num_inference_steps;
  std::optional<Json> guidance_scale;
  std::optional<Json> temporal_window_size;
  std::optional<Json> max_video_length;
  std::optional<Json> fps;
  std::optional<Json> seed;

  bool operator==(const Settings&) const = default;
};

inline constexpr Option<Settings> SETTINGS[] = {
    {"pass", &Settings::pass},
    {"gpu_memory_mode", &Settings::gpu_memory_mode},
    {"sample_size", &Settings::sample_size},
    {"num_inference_steps", &Settings::num_inference_steps},
    {"guidance_scale", &Settings::guidance_scale},
    {"temporal_window_size", &Settings::temporal_window_size},
    {"max_video_length", &Settings::max_video_length},
    {"fps", &Settings::fps},
    {"seed", &Settings::seed},
};

// predict's own keys: the plate and quad mask movies, the prompt and where
// the result goes. Every path is read before any work.
struct PredictRequest {
  stdfs::path video_path;
  stdfs::path mask_path;
  Json prompt;
  stdfs::path output_dir;
  std::optional<std::string> video_name;
  bool skip_if_exists = false;

  bool operator==(const PredictRequest&) const = default;
};

inline constexpr Option<PredictRequest> PREDICT_REQUEST[] = {
    {"video_path", &PredictRequest::video_path, Need::Value},
    {"mask_path", &PredictRequest::mask_path, Need::Value},
    {"prompt", &PredictRequest::prompt, Need::Value},
    {"output_dir", &PredictRequest::output_dir, Need::Value},
    {"video_name", &PredictRequest::video_name},
    {"skip_if_exists", &PredictRequest::skip_if_exists},
};

// predict_pass2's own keys: the first pass's frames as its input, as
// PredictRequest's otherwise.
struct Pass2Request {
  stdfs::path pass1_video_path;
  stdfs::path mask_path;
  Json prompt;
  stdfs::path output_dir;
  Json video_name;  // the run's name when it has truth, any value taken as its text
  Json fps;         // of a movie stitched from delivered frames; the stitch's own unless true
  bool skip_if_exists = false;

  bool operator==(const Pass2Request&) const = default;
};

inline constexpr Option<Pass2Request> PASS2_REQUEST[] = {
    {"pass1_video_path", &Pass2Request::pass1_video_path, Need::Value},
    {"mask_path", &Pass2Request::mask_path, Need::Value},
    {"prompt", &Pass2Request::prompt, Need::Value},
    {"output_dir", &Pass2Request::output_dir, Need::Value},
    {"video_name", &Pass2Request::video_name},
    {"fps", &Pass2Request::fps},
    {"skip_if_exists", &Pass2Request::skip_if_exists},
};

// Whether a pass delivers its frames one EXR file a frame: "dump_raw_levels"
// by its truth when given (null too); left out, the host's VOID_DUMP_RAW
// decides.
struct DumpRaw {
  std::optional<Json> dump_raw_levels;

  bool operator==(const DumpRaw&) const = default;
};

inline constexpr Option<DumpRaw> DUMP_RAW[] = {{"dump_raw_levels", &DumpRaw::dump_raw_levels}};

// A pass's per-frame delivery, read with its other parameters before any
// work when the pass dumps its raw levels: the folder (as given), stem, first
// frame number and count, each of which the request must give (KeyError
// naming it otherwise).
struct Delivery {
  stdfs::path dir;
  std::string stem;
  long long first = 0;
  long long count = 0;

  bool operator==(const Delivery&) const = default;
};

inline constexpr Option<Delivery> DELIVERY[] = {
    {"raw_dump_dir", &Delivery::dir, Need::Value},
    {"delivery_stem", &Delivery::stem, Need::Value},
    {"delivery_first", &Delivery::first, Need::Value, options::Range{.low = 0}},
    {"delivery_count", &Delivery::count, Need::Value},
};

// The same delivery as the clean-up job hands it to the wrapper: the
// "delivery" map beside a pass's other named arguments, each key required.
inline constexpr Option<Delivery> JOB_DELIVERY[] = {
    {"dir", &Delivery::dir, Need::Value},
    {"stem", &Delivery::stem, Need::Value},
    {"first", &Delivery::first, Need::Value},
    {"count", &Delivery::count, Need::Value},
};

}  // namespace twk::app::engine_host::messages::cleanup
