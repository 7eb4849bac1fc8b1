// The server's state and run settings: the constructor, the checkpoint of the
// pass, the runtime's search path, and the configuration a request's settings
// make.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <variant>

#include "app/engine_host/messages/void.hpp"
#include "app/payload_bool.hpp"
#include "cli/void_host/pipeline.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/void/video_io.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace messages = app::engine_host::messages::cleanup;

// Turns a request's JSON params into checked settings and into the configuration a pipeline is
// loaded from. The check functions throw on a bad value and write nothing. `_build_config` fills a
// fresh configuration and records the pass in `_loaded_pass`; `_heavy_params_changed` compares a
// later request with that pass and with the mode held in `_config`, and `_apply_light_params`
// writes the cheaper settings into the held configuration. One table, `LIGHT_FIELDS`, drives the
// conversion, the writing and the restoring of those settings, so its order is shared by all
// three.
std::optional<stdfs::path> resolved(const std::optional<stdfs::path>& path) {
  if (!path) return std::nullopt;
  return absolute_path(*path);
}

using messages::SETTINGS;
using messages::Settings;

// The key of a settings member, as its message's table spells it.
constexpr std::string_view key_of(std::optional<Json> Settings::*member) {
  for (const options::Option<Settings>& row : SETTINGS) {
    if (const auto* held = std::get_if<std::optional<Json> Settings::*>(&row.member); held && *held == member) {
      return row.name;
    }
  }
  // `LIGHT_FIELDS` is constexpr and takes its keys from here, so a member without a row in
  // `SETTINGS` stops the build rather than a run.
  throw std::logic_error("a settings member without a row");
}

// Where each light setting goes, and which values a run can use.
enum class Rule { FrameSize, Steps, Count, Rate, Whole, Float };
// `key` is derived from `member` by its initializer, so `member` has to stay declared before it,
// and a table row gives three values only.
struct LightField {
  std::optional<Json> Settings::*member;
  std::string_view section;
  Rule rule;
  std::string_view key = key_of(member);
};
// `HeldLightSettings` pairs its saved values with these rows by position. A row added here is
// converted, written and restored without further code.
constexpr LightField LIGHT_FIELDS[] = {
    {&Settings::sample_size, "data", Rule::FrameSize},
    {&Settings::num_inference_steps, "video_model", Rule::Steps},
    {&Settings::guidance_scale, "video_model", Rule::Float},
    {&Settings::temporal_window_size, "video_model", Rule::Count},
    {&Settings::max_video_length, "data", Rule::Count},
    {&Settings::fps, "data", Rule::Rate},
    {&Settings::seed, "system", Rule::Whole},
};

// The whole number of `value` when it converts and lies in [low, high]; else
// ValueError "<key> must be <wanted>, got <value>".
long long whole_in(const Json& value, std::string_view key, long long low, long long high, std::string_view wanted) {
  try {
    const long long number = values::to_int(value);
    // A value out of range falls through to the same error as one that does not convert: an fps of
    // 0 converts, is below 1, and ends at the throw below.
    if (number >= low && number <= high) return number;
  } catch (const Error&) {
    // Said below, with the key.
  }
  throw ValueError(std::string(key) + " must be " + std::string(wanted) + ", got " + values::repr(value));
}

// Both passes read the frame size: a text each of them takes.
std::string frame_size(const Json& value) {
  // The parsed sizes are dropped, since the configuration keeps the text; the calls are made so
  // that a size either pass cannot read is refused here.
  pass2_sample_size(value);
  runtime::sample_size_of(value);
  return values::str(value);
}

Json converted(const LightField& field, const Json& value) {
  constexpr long long MOST = std::numeric_limits<long long>::max();
  constexpr long long LEAST = std::numeric_limits<long long>::min();
  switch (field.rule) {
    case Rule::FrameSize:
      return frame_size(value);
    case Rule::Steps:
      return whole_in(value, field.key, 1, MAX_INFERENCE_STEPS,
                      "a whole number from 1 to " + std::to_string(MAX_INFERENCE_STEPS));
    case Rule::Count:
      return whole_in(value, field.key, 1, MOST, "a whole number of at least 1");
    case Rule::Rate:
      return whole_in(value, field.key, 1, MAX_FPS, "a whole number from 1 to " + std::to_string(MAX_FPS));
    case Rule::Whole:
      // The bounds are the type's own, so only a failed conversion can refuse the value.
      return whole_in(value, field.key, LEAST, MOST, "a whole number");
    case Rule::Float: {
      // Starting from NaN lets a failed conversion reach the same finite check, and the same
      // message, as a NaN that was sent.
      double number = std::nan("");
      try {
        number = values::to_float(value);
      } catch (const Error&) {
        // Said below, with the key.
      }
      // NaN or an infinity would steer every step of the run to nothing.
      if (!std::isfinite(number)) {
        throw ValueError(std::string(field.key) + " must be a finite number, got " + values::repr(value));
      }
      return number;
    }
  }
  // Every rule above returns or throws; this gives the function a result for a value outside the
  // enum.
  return value;
}

// The request's light settings as their fields hold them, every one converted
// before any is written, so a refused request changes none.
std::vector<std::pair<const LightField*, Json>> light_settings(const Json& params) {
  const Settings given = read_request<Settings>(params, SETTINGS);
  std::vector<std::pair<const LightField*, Json>> settings;
  for (const LightField& field : LIGHT_FIELDS) {
    // A setting the request leaves out is skipped, so the configuration keeps what it had.
    if (const std::optional<Json>& value = given.*field.member) settings.emplace_back(&field, converted(field, *value));
  }
  return settings;
}

void write_light_fields(Json& config, const Json& params) {
  // The whole list is made before the loop body first runs, which is what keeps a refused request
  // from leaving half its settings written.
  for (const auto& [field, value] : light_settings(params)) config[field->section][field->key] = value;
}

std::string pass_text(const Json& pass) { return values::str(pass); }

std::string quoted_list(std::span<const std::string_view> names) {
  std::vector<std::string> quoted;
  for (const std::string_view name : names) quoted.push_back(text::repr(name));
  return text::join(quoted, ", ");
}

// The settings that choose the pipeline, checked before any work: a pass or a
// mode the host does not know would load a pipeline nobody asked for.
void check_pipeline_params(const Json& params) {
  constexpr std::string_view PASSES[] = {"pass1", "pass2"};
  const Settings req = read_request<Settings>(params, SETTINGS);
  // The string test comes first because `get_ref` to a string throws on another JSON type; a pass
  // of 2 is thus reported as an unknown pass.
  const auto known = [](std::span<const std::string_view> names, const Json& value) {
    return value.is_string() && std::ranges::find(names, value.get_ref<const std::string&>()) != names.end();
  };
  if (req.pass && !known(PASSES, *req.pass)) {
    throw ValueError("pass must be one of " + quoted_list(PASSES) + ", got " + values::repr(*req.pass));
  }
  // A null mode keeps its meaning in the reuse decision.
  if (req.gpu_memory_mode && !req.gpu_memory_mode->is_null() &&
      !known(VoidServer::SWAPPABLE_MODES, *req.gpu_memory_mode)) {
    throw ValueError("gpu_memory_mode must be one of " + quoted_list(VoidServer::SWAPPABLE_MODES) + ", got " +
                     values::repr(*req.gpu_memory_mode));
  }
}

}  // namespace

// Called for its errors alone; the converted values are dropped.
void check_light_params(const Json& params) { light_settings(params); }

void check_run_params(const Json& params) {
  check_pipeline_params(params);
  check_light_params(params);
}

// Saves the light settings as they stand on entry, from the held configuration or, with none held
// yet, from the runtime's defaults. An empty entry means the key was absent, which differs from a
// key holding null.
HeldLightSettings::HeldLightSettings(std::optional<Json>& config) : config_(config) {
  const Json before = config ? *config : runtime::get_config();
  for (const LightField& field : LIGHT_FIELDS) {
    const Json* section = json::find(before, field.section);
    const Json* value = section != nullptr ? json::find(*section, field.key) : nullptr;
    held_.emplace_back(value != nullptr ? std::optional<Json>(*value) : std::nullopt);
  }
}

// Puts the saved values back unless `kept_` is set or there is still no configuration. With an fps
// of 24 saved and 12 written since, 24 returns. A configuration built after the constructor ran
// gets the saved defaults.
HeldLightSettings::~HeldLightSettings() {
  if (kept_ || !config_) return;
  std::size_t i = 0;
  for (const LightField& field : LIGHT_FIELDS) {
    Json& section = (*config_)[field.section];
    if (held_[i]) {
      section[field.key] = *held_[i];
    } else if (section.is_object()) {
      // Indexing a missing section creates it as null, and erasing a key from null throws, which a
      // destructor must not do; hence the object test.
      section.erase(field.key);
    }
    ++i;
  }
}

void check_params_object(const Json& params) {
  if (!params.is_object()) {
    throw TypeError("the request's params must be an object, not " + std::string(json::type_name(params)));
  }
}

// An unset variable and one that is no whole number both give the fallback, so a mistyped setting
// does not stop the host.
long long _env_int(std::string_view name, long long fallback) {
  const std::optional<std::string> value = env::get(name);
  if (!value) return fallback;
  try {
    return values::to_int(std::string_view(*value));
  } catch (const Error&) {
    return fallback;
  }
}

// Drops the qfloat8 part of a mode only when the environment asks for it and the first CUDA device
// is at or above the blocked capability. Each earlier return leaves the text as given, and the
// device is queried only after the text and the environment have passed.
std::string _sanitize_gpu_memory_mode(const Json& mode) {
  const std::string text = values::str(mode);
  if (text.find("qfloat8") == std::string::npos) return text;
  if (!app::payload_bool::says_on(env::text(DISABLE_QFLOAT8_ENV, ""))) return text;
  std::pair<int, int> capability;
  try {
    if (!cuda().is_available()) return text;
    capability = cuda().get_device_capability(0);
  } catch (const std::exception&) {
    return text;
  }
  // Pairs compare by major number, then minor: (8, 9) is below (9, 0).
  if (capability < QFLOAT8_MIN_BLOCKED_CC) return text;
  std::string result = text;
  constexpr std::string_view PART = "_and_qfloat8";
  // The search resumes at the same index because the erase has moved the following text there.
  for (std::size_t at = result.find(PART); at != std::string::npos; at = result.find(PART, at)) {
    result.erase(at, PART.size());
  }
  debug("qfloat8 disabled: sm_" + std::to_string(capability.first) + std::to_string(capability.second) +
        " (Blackwell) VOID_DISABLE_QFLOAT8 set, using gpu_memory_mode=" + result);
  return result;
}

// Works on a copy, so the caller's params keep their own pass. A pass already present is
// overwritten, while guidance is filled in only when its key is absent.
Json _pass1_params(const Json& params) {
  check_params_object(params);
  Json copy = params;
  copy["pass"] = "pass1";
  if (!copy.contains("guidance_scale")) copy["guidance_scale"] = PASS1_GUIDANCE;
  return copy;
}

// Paths are made absolute at once, so a later change of working directory does not move them. The
// body runs after the members are set, as the search path is built from `void_root`.
VoidServer::VoidServer(const stdfs::path& void_root_, const stdfs::path& model_path_,
                       const stdfs::path& transformer_path_,
                       const std::optional<stdfs::path>& transformer_path_pass2_,
                       const std::optional<stdfs::path>& raft_weights_)
    : void_root(absolute_path(void_root_)),
      model_path(absolute_path(model_path_)),
      transformer_path_pass1(absolute_path(transformer_path_)),
      transformer_path_pass2(resolved(transformer_path_pass2_)),
      raft_weights(resolved(raft_weights_)) {
  _inject_void_sys_path();
}

// The answer follows `_loaded_pass`, so that has to be set before this is called for a new pass.
stdfs::path VoidServer::transformer_path() const {
  if (_loaded_pass == "pass2" && transformer_path_pass2) return *transformer_path_pass2;
  return transformer_path_pass1;
}

void VoidServer::_inject_void_sys_path() {
  std::vector<std::string>& path = runtime::module_search_path();
  const stdfs::path inference = void_root / "inference";
  for (const stdfs::path& folder : {inference / "cogvideox_fun", inference, void_root}) {
    const std::string text = folder.string();
    // Each folder goes to the front, so the last one ends up first: `void_root`, then `inference`,
    // then `inference/cogvideox_fun`. A folder already listed keeps its place, so a second server
    // adds no duplicates.
    if (std::find(path.begin(), path.end(), text) == path.end()) path.insert(path.begin(), text);
  }
}

Json VoidServer::_build_config(const Json& params) {
  Json config = runtime::get_config();
  const Settings req = read_request<Settings>(params, SETTINGS);
  const std::string pass = req.pass ? pass_text(*req.pass) : "pass1";
  // Checked before `_loaded_pass` changes, so this refusal leaves the recorded pass as it was.
  if (pass == "pass2" && (!transformer_path_pass2 || !raft_weights)) {
    throw RuntimeError(
        "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both "
        "supplied to void_cli");
  }
  // Has to precede the `transformer_path()` call below, which chooses the checkpoint by it.
  _loaded_pass = pass;
  config["video_model"]["model_name"] = model_path.string();
  config["video_model"]["transformer_path"] = transformer_path().string();
  config["system"]["gpu_memory_mode"] = _sanitize_gpu_memory_mode(req.gpu_memory_mode.value_or(Json(QFLOAT8_MODE)));
  write_light_fields(config, params);
  return config;
}

// Tells whether the request needs another pipeline: true with no configuration held, or when pass
// or mode differs. A setting left out means the held one, so a request naming neither reuses what
// is loaded.
bool VoidServer::_heavy_params_changed(const Json& params) const {
  if (!_config) return true;
  const Settings req = read_request<Settings>(params, SETTINGS);
  const Json* system = json::find(*_config, "system");
  const Json* held_value = system != nullptr ? json::find(*system, "gpu_memory_mode") : nullptr;
  const Json held_mode = held_value != nullptr ? *held_value : Json(nullptr);
  Json wanted_mode = held_mode;
  if (const std::optional<Json>& mode = req.gpu_memory_mode) {
    // The held mode went through the same sanitizing when it was built. Comparing the raw text
    // would report a change on each request where the qfloat8 part had been removed.
    wanted_mode = mode->is_null() ? Json(nullptr) : Json(_sanitize_gpu_memory_mode(*mode));
  }
  const Json held_pass = _loaded_pass && !_loaded_pass->empty() ? *_loaded_pass : "pass1";
  const Json wanted_pass = req.pass.value_or(held_pass);
  return wanted_pass != held_pass || wanted_mode != held_mode;
}

void VoidServer::_apply_light_params(const Json& params) {
  // With nothing held there is nothing to update; `_build_config` writes these settings itself.
  if (!_config) return;
  write_light_fields(*_config, params);
}

}  // namespace twk::void_host
