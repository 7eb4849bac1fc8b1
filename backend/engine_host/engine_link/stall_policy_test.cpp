// The stall policy, its settings and the stall verdict: pure functions of the
// environment and their arguments.

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/log.hpp"

namespace twk::engine_link {
namespace {

using ::testing::ElementsAre;

// Sets (or, with none, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  // Each old value is saved before the new one is written, so the destructor can put it back. The
  // environment belongs to the whole process, so a scope also affects code outside the test that
  // reads it meanwhile.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      set(name, value);
    }
  }
  ~ScopedEnv() {
    // Restoring runs backwards so that a name listed twice ends with the value it had before the
    // first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  // A copy would restore the same variables a second time, perhaps after another scope had changed
  // them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // An empty optional marks a variable that did not exist. It is unset again on restoring, not
  // left behind as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "flux1env" shrinks to "flux1", which begins with no key, while "flux2" is a key itself. "env"
// alone shrinks to nothing and so also gives the empty key.
TEST(StallEnvKey, FollowsTheTagsPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"mattingenv", "matting"}, {"  LTX2Env ", "ltx"}, {"env", ""},      {"", ""},
      {"flux1env", ""},          {"flux2", "flux2"},    {"zimage_turbo", "zimage"},
  };
  for (const auto& [tag, key] : cases) EXPECT_EQ(detail::stall_env_key(tag), key) << tag;
}

// The fallback is true throughout, so a false result can only come from the text. Case and
// surrounding blanks do not matter, and an empty or unknown word such as "disable" leaves the
// switch on.
TEST(EnvBool, OnlyFourWordsSwitchOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {" OFF ", false}, {"0", false},    {"false", false},
      {"No", false},        {"", true},       {"disable", true}, {"1", true},
  };
  for (const auto& [value, expected] : cases) {
    // The scope ends with each case, so no value leaks into the next one.
    ScopedEnv env({{"TWK_TEST_BOOL", value}});
    EXPECT_EQ(detail::env_bool("TWK_TEST_BOOL", true), expected) << value.value_or("<unset>");
  }
}

TEST(EnvFloat, ParsesBoundsAndWarns) {
  {
    ScopedEnv env({{std::string(POLL_INTERVAL_ENV), std::nullopt}});
    EXPECT_EQ(detail::env_float(POLL_INTERVAL_ENV, 1.0, 0.05), 1.0);
  }
  {
    ScopedEnv env({{std::string(POLL_INTERVAL_ENV), " 0.01 "}});
    // The text reads as 0.01 despite its blanks and is then raised to the floor of 0.05.
    EXPECT_EQ(detail::env_float(POLL_INTERVAL_ENV, 1.0, 0.05), 0.05);
  }
  {
    ScopedEnv env({{std::string(POLL_INTERVAL_ENV), "nan"}});
    // This text does read as a number, so the default of 1.0 is not used. The comparison with the
    // floor fails, and the floor is returned.
    EXPECT_EQ(detail::env_float(POLL_INTERVAL_ENV, 1.0, 0.05), 0.05);
  }
  {
    ScopedEnv env({{std::string(POLL_INTERVAL_ENV), "soon"}});
    log::Capture capture;
    // Text that is no number takes the default instead, and the warning names the variable, the
    // text and the value used, with three decimals.
    EXPECT_EQ(detail::env_float(POLL_INTERVAL_ENV, 1.0, 0.05), 1.0);
    EXPECT_THAT(capture.messages("WARNING"),
                ElementsAre("Invalid TARNWICK_PROXY_POLL_INTERVAL_SEC='soon'; using 1.000"));
  }
}

// The expected numbers are those of the tables, so they hold only while no TARNWICK stall variable
// is set around the test run.
TEST(StallPolicyFor, TableRowsAndRecordDefaults) {
  const StallPolicy matting = stall_policy_for("mattingenv");
  // The whole record is compared, so the fields not named here must equal the defaults of
  // StallPolicy.
  EXPECT_EQ(matting, (StallPolicy{.silence_sec = 600.0,
                                  .gpu_idle_silence_sec = 200.0,
                                  .no_heartbeat_sec = 30.0}));
  // This tag has no key, so its times come from STALL_FALLBACK.
  const StallPolicy other = stall_policy_for("flux1env");
  EXPECT_EQ(other.silence_sec, 300.0);
  EXPECT_EQ(other.gpu_idle_silence_sec, 100.0);
  EXPECT_EQ(other.no_heartbeat_sec, 30.0);
  EXPECT_EQ(other.gpu_idle_pct, 5.0);
  EXPECT_EQ(other.min_gpu_samples, 3);
  EXPECT_TRUE(other.commands.contains("memory_preflight"));
  EXPECT_FALSE(other.commands.contains("load"));
}

// Each setting lies below its bound: 5 s of silence rises to 15, -5 s without heartbeat to 10 and
// -1 percent to 0, while 2.9 samples are cut to 2.
TEST(StallPolicyFor, SettingsAreBounded) {
  ScopedEnv env({{"TARNWICK_GEN_STALL_SILENCE_SEC", "5"},
                 {"TARNWICK_GEN_STALL_NO_HEARTBEAT_SEC", "-5"},
                 {"TARNWICK_GEN_STALL_GPU_IDLE_PCT", "-1"},
                 {"TARNWICK_GEN_STALL_MIN_GPU_SAMPLES", "2.9"}});
  const StallPolicy p = stall_policy_for("krea2");
  EXPECT_EQ(p.silence_sec, 15.0);
  EXPECT_EQ(p.gpu_idle_silence_sec, 15.0);  // no longer than the silence
  EXPECT_EQ(p.no_heartbeat_sec, 10.0);
  EXPECT_EQ(p.gpu_idle_pct, 0.0);
  EXPECT_EQ(p.min_gpu_samples, 2);
}

// The window of 900 s is set for matting alone and is cut to the 600 s of silence in its table
// row. Zero samples rise to one.
TEST(StallPolicyFor, GpuIdleSilenceNeverExceedsSilence) {
  ScopedEnv env({{"TARNWICK_GEN_STALL_MIN_GPU_SAMPLES", "0"},
                 {"TARNWICK_MATTING_STALL_GPU_IDLE_SILENCE_SEC", "900"}});
  const StallPolicy m = stall_policy_for("matting");
  EXPECT_EQ(m.min_gpu_samples, 1);
  EXPECT_EQ(m.gpu_idle_silence_sec, 600.0);
}

// Matting has its own variables, so the general 0 and 120 do not reach it, and the unreadable
// "lots" falls back to the table's 600. The other engine has none and takes both general values.
TEST(StallPolicyFor, EngineTwinDecidesAlone) {
  ScopedEnv env({{"TARNWICK_GEN_STALL_GUARD", "0"},
                 {"TARNWICK_MATTING_STALL_GUARD", "yes"},
                 {"TARNWICK_GEN_STALL_SILENCE_SEC", "120"},
                 {"TARNWICK_MATTING_STALL_SILENCE_SEC", "lots"}});
  log::Capture capture;
  const StallPolicy matting = stall_policy_for("mattingenv");
  EXPECT_TRUE(matting.enabled);
  EXPECT_EQ(matting.silence_sec, 600.0);
  EXPECT_THAT(capture.messages("WARNING"),
              ElementsAre("Invalid TARNWICK_MATTING_STALL_SILENCE_SEC='lots'; using 600.000"));
  const StallPolicy ltx = stall_policy_for("ltxenv");
  EXPECT_FALSE(ltx.enabled);
  EXPECT_EQ(ltx.silence_sec, 120.0);
}

TEST(StallVerdict, WeighsSilencePulseAndCardUse) {
  // The readings below are chosen around this row's limits: 600 s of silence, 200 s for an idle
  // card, 30 s without heartbeat, 5 percent and 3 samples.
  const StallPolicy matting = stall_policy_for("matting");
  struct Case {
    const char* what;
    detail::StallReadings readings;
    std::vector<detail::GpuSample> samples;
    std::optional<std::string> verdict;
  };
  const double now = 1000.0;
  // The window opens at 1000 - 200 = 800, so the first sample lies exactly on its edge and is
  // needed to reach three. The 4.9 is just under the 5 percent limit.
  const std::vector<detail::GpuSample> idle_card = {{800.0, 2.0}, {900.0, 4.9}, {990.0, 1.0}};
  const Case cases[] = {
      {"heartbeats stopped",
       {.now = now, .quiet_for = 30, .heartbeat_age = 30, .heartbeat_seen = true},
       {},
       "engine stopped responding"},
      {"never a heartbeat", {.now = now, .quiet_for = 600, .heartbeat_age = 600}, {}, "no progress"},
      {"idle host, long silence",
       {.now = now, .quiet_for = 600, .heartbeat_age = 2, .heartbeat_idle = 600, .heartbeat_seen = true},
       {},
       "no progress"},
      {"busy heartbeats, no progress",
       {.now = now, .quiet_for = 5000, .heartbeat_age = 2, .heartbeat_seen = true},
       {},
       std::nullopt},
      {"idle card",
       {.now = now, .quiet_for = 250, .heartbeat_age = 2, .heartbeat_idle = 250, .heartbeat_seen = true},
       idle_card,
       "no progress, GPU idle"},
      {"card busy enough",
       {.now = now, .quiet_for = 250, .heartbeat_age = 2, .heartbeat_idle = 250},
       {{800.0, 2.0}, {900.0, 5.0}, {990.0, 1.0}},
       std::nullopt},
      {"too few samples",
       {.now = now, .quiet_for = 250, .heartbeat_age = 2, .heartbeat_idle = 250},
       {{900.0, 2.0}, {990.0, 1.0}},
       std::nullopt},
      {"sample older than the window",
       {.now = now, .quiet_for = 250, .heartbeat_age = 2, .heartbeat_idle = 250},
       {{799.0, 2.0}, {900.0, 2.0}, {990.0, 1.0}},
       std::nullopt},
      {"bounds are inclusive",
       {.now = now, .quiet_for = 200, .heartbeat_age = 2, .heartbeat_idle = 200},
       idle_card,
       "no progress, GPU idle"},
      {"reported idle too short",
       {.now = now, .quiet_for = 250, .heartbeat_age = 2, .heartbeat_idle = 199},
       idle_card,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The readings hold only a pointer to a deque, so the samples are copied into one that
    // outlives the call, and the pointer is set on a copy of the case's readings.
    const std::deque<detail::GpuSample> samples(c.samples.begin(), c.samples.end());
    detail::StallReadings readings = c.readings;
    readings.gpu_samples = &samples;
    EXPECT_EQ(detail::stall_verdict(matting, readings), c.verdict) << c.what;
  }
}

}  // namespace
}  // namespace twk::engine_link
