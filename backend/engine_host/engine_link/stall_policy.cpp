// Settings from the environment, the stall policy and verdict, the CPU budget
// fields of a request.

#include <algorithm>
#include <cmath>
#include <string>

#include "app/cpu_budget.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace twk::engine_link {
namespace detail {
namespace {

std::string engine_variable(std::string_view key, std::string_view suffix) {
  return "TARNWICK_" + text::upper(key) + "_STALL_" + std::string(suffix);
}

}  // namespace

bool env_bool(std::string_view name, bool fallback) { return env::switch_on(name, fallback); }

double env_float(std::string_view name, double fallback, double min_value) {
  // A value that does not read gives the default, which then meets the floor too.
  const double value = env::number(name, fallback, {.logger = LOGGER_NAME});
  // Not-a-number compares false, and so gives the floor.
  return value > min_value ? value : min_value;
}

// The tag is trimmed and lowered, loses a trailing "env", and then takes the first table key it
// begins with: "  LTX2Env " becomes "ltx2" and gives "ltx". A key that is itself the start of
// another key would have to stand after it in STALL_DEFAULTS. An empty result means that no row
// and no engine-specific variable applies.
std::string stall_env_key(std::string_view env) {
  std::string text = text::lower(text::trim(env));
  if (text.ends_with("env")) text.resize(text.size() - 3);
  for (const auto& [key, times] : STALL_DEFAULTS) {
    if (text.starts_with(key)) return std::string(key);
  }
  return "";
}

// An engine's own variable, once set, hides the TARNWICK_GEN one completely. If its text does not
// read, the result is the fallback passed in, not the general setting.
double stall_setting(std::string_view key, std::string_view suffix, double fallback) {
  if (!key.empty()) {
    const std::string own = engine_variable(key, suffix);
    if (env::get(own)) return env_float(own, fallback);
  }
  return env_float("TARNWICK_GEN_STALL_" + std::string(suffix), fallback);
}

std::optional<std::string> stall_verdict(const StallPolicy& p, const StallReadings& r) {
  // Only a child that has sent a heartbeat can be found lost this early. With a limit of 30 s, one
  // that never sent any is left until silence_sec has passed.
  if (r.heartbeat_seen && r.heartbeat_age >= p.no_heartbeat_sec &&
      r.quiet_for >= p.no_heartbeat_sec) {
    return "engine stopped responding";
  }
  // Silence alone is no stall: 5000 quiet seconds pass while heartbeats are fresh and
  // heartbeat_idle stays below the limit.
  const bool pulse_failed =
      r.heartbeat_age >= p.no_heartbeat_sec || r.heartbeat_idle >= p.silence_sec;
  if (r.quiet_for >= p.silence_sec && pulse_failed) return "no progress";
  if (r.quiet_for < p.gpu_idle_silence_sec) return std::nullopt;
  if (r.heartbeat_idle < p.gpu_idle_silence_sec) return std::nullopt;
  // A sample taken exactly at the cutoff still counts: at 1000 with a 200 s window, 800 is kept
  // and 799 dropped.
  const double cutoff = r.now - p.gpu_idle_silence_sec;
  int recent = 0;
  double busiest = -HUGE_VAL;
  if (r.gpu_samples != nullptr) {
    for (const GpuSample& sample : *r.gpu_samples) {
      if (sample.time < cutoff) continue;
      ++recent;
      busiest = std::max(busiest, sample.percent);
    }
  }
  if (recent < p.min_gpu_samples) return std::nullopt;
  // One sample at the threshold clears the card: 2, 5 and 1 percent against a limit of 5 give no
  // verdict.
  if (busiest >= p.gpu_idle_pct) return std::nullopt;
  return "no progress, GPU idle";
}

Json cpu_fields(std::string_view server) {
  try {
    return app::cpu_budget::request_fields(server);
  } catch (const std::exception& e) {
    // A failure costs only these fields: the caller gets an empty object and no exception.
    log::get(LOGGER_NAME)->debug("cpu fields unavailable\n{}", e.what());
    return Json::object();
  }
}

}  // namespace detail

StallPolicy stall_policy_for(std::string_view env) {
  using namespace detail;
  const std::string key = stall_env_key(env);
  StallTimes times = STALL_FALLBACK;
  for (const auto& [row_key, row] : STALL_DEFAULTS) {
    if (row_key == key) times = row;
  }
  bool enabled = env_bool("TARNWICK_GEN_STALL_GUARD", true);
  // The engine's own switch is read last, so it can turn the guard on where the general one is
  // off.
  if (!key.empty()) {
    const std::string own = engine_variable(key, "GUARD");
    if (env::get(own)) enabled = env_bool(own, enabled);
  }
  const double silence = std::max(15.0, stall_setting(key, "SILENCE_SEC", times.silence_sec));
  const double gpu_idle_silence =
      std::max(15.0, stall_setting(key, "GPU_IDLE_SILENCE_SEC", times.gpu_idle_silence_sec));
  const double no_heartbeat =
      std::max(10.0, stall_setting(key, "NO_HEARTBEAT_SEC", times.no_heartbeat_sec));
  const double idle_pct = std::max(0.0, stall_setting(key, "GPU_IDLE_PCT", STALL_GPU_IDLE_PCT));
  const double samples = std::trunc(
      stall_setting(key, "MIN_GPU_SAMPLES", static_cast<double>(STALL_MIN_GPU_SAMPLES)));
  StallPolicy policy;
  policy.enabled = enabled;
  policy.silence_sec = silence;
  // The idle-card window is capped by the silence: 900 against 600 gives 600.
  policy.gpu_idle_silence_sec = std::min(silence, gpu_idle_silence);
  policy.no_heartbeat_sec = no_heartbeat;
  policy.gpu_idle_pct = idle_pct;
  // Clamping comes before the cast, so the number fits an int and at least one sample is required:
  // 2.9 was cut to 2 above, and 0 becomes 1 here.
  policy.min_gpu_samples = static_cast<int>(std::clamp(samples, 1.0, 1e9));
  return policy;
}

bool EngineLink::_should_use_stall_guard(std::string_view command) const {
  return _stall_policy.enabled && _stall_policy.commands.contains(command);
}

}  // namespace twk::engine_link
