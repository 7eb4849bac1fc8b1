// void_host's run settings, taken apart from the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/app_paths.hpp"
#include "cli/void_host/void_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/void/void_runtime.hpp"

namespace twk::void_host {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;

// Restores the CUDA queries a test replaced.
struct CudaAs {
  // The initializer copies both queries before the body replaces them. The destructor puts that
  // copy back whole, so a test may overwrite a query again inside the scope, as the failing driver
  // case does.
  CudaAs(bool available, std::pair<int, int> capability) : kept(cuda()) {
    cuda().is_available = [available] { return available; };
    cuda().get_device_capability = [capability](int) { return capability; };
  }
  ~CudaAs() { cuda() = kept; }
  CudaQueries kept;
};

TEST(EnvInt, ReadsSignedDecimalTextElseTheDefault) {
  // Blanks around the number and a sign are accepted. "8.0" is refused although its value is
  // whole, so it gives the fallback 2 and not 8.
  const std::pair<const char*, long long> cases[] = {
      {" 8 ", 8}, {"-3", -3}, {"+4", 4}, {"8.0", 2}, {"eight", 2}, {"", 2}};
  for (const auto& [text, expected] : cases) {
    ::setenv("TWK_TEST_VOID_INT", text, 1);
    EXPECT_EQ(_env_int("TWK_TEST_VOID_INT", 2), expected) << "'" << text << "'";
  }
  ::unsetenv("TWK_TEST_VOID_INT");
  // An unset variable takes the same fallback as an unreadable one.
  EXPECT_EQ(_env_int("TWK_TEST_VOID_INT", 2), 2);
}

TEST(SanitizeGpuMemoryMode, DropsQfloat8OnlyOnBlackwellCardsWithTheSwitchOn) {
  struct Case {
    std::pair<int, int> capability;
    const char* expected;
  };
  // The cases sit on both sides of the limit {12, 0}: 11.9 is the highest that keeps the suffix
  // here, 12.0 the first that loses it. The switch is set to " On ", so blanks and capitals in it
  // must not matter.
  const Case cases[] = {{{8, 9}, "model_cpu_offload_and_qfloat8"},
                        {{11, 9}, "model_cpu_offload_and_qfloat8"},
                        {{12, 0}, "model_cpu_offload"},
                        {{13, 0}, "model_cpu_offload"}};
  ::setenv("VOID_DISABLE_QFLOAT8", " On ", 1);
  for (const Case& c : cases) {
    CudaAs card(true, c.capability);
    EXPECT_EQ(_sanitize_gpu_memory_mode("model_cpu_offload_and_qfloat8"), c.expected)
        << c.capability.first << "." << c.capability.second;
    // A mode without the suffix passes unchanged, even on a card of 12.0 or later.
    EXPECT_EQ(_sanitize_gpu_memory_mode("model_full_load"), "model_full_load");
  }
  {
    // The capability would call for the change, but without an available card it must not count.
    CudaAs no_card(false, {12, 0});
    EXPECT_EQ(_sanitize_gpu_memory_mode("model_cpu_offload_and_qfloat8"), "model_cpu_offload_and_qfloat8");
  }
  {
    CudaAs card(true, {12, 0});
    // A capability query that throws must not fail the request: the error is swallowed and the
    // mode stays as asked.
    cuda().get_device_capability = [](int) -> std::pair<int, int> { throw RuntimeError("driver gone"); };
    EXPECT_EQ(_sanitize_gpu_memory_mode("model_cpu_offload_and_qfloat8"), "model_cpu_offload_and_qfloat8");
  }
  ::setenv("VOID_DISABLE_QFLOAT8", "0", 1);
  {
    CudaAs card(true, {12, 0});
    EXPECT_EQ(_sanitize_gpu_memory_mode("model_cpu_offload_and_qfloat8"), "model_cpu_offload_and_qfloat8");
  }
  ::unsetenv("VOID_DISABLE_QFLOAT8");
  // A null mode becomes the text "None", not an empty string and not an error.
  EXPECT_EQ(_sanitize_gpu_memory_mode(nullptr), "None");
}

TEST(Pass1Params, ACopyForTheFirstPassWithItsGuidanceUnlessGiven) {
  const Json params = {{"pass", "pass2"}, {"seed", 3}};
  const Json copy = _pass1_params(params);
  // Only "pass" is overwritten and the missing guidance added; the seed goes along untouched, and
  // the next check shows that the caller's object keeps "pass2".
  EXPECT_EQ(copy, Json({{"pass", "pass1"}, {"seed", 3}, {"guidance_scale", 1.0}}));
  EXPECT_EQ(params["pass"], "pass2");
  // Given means that the key is there: 0 and null both stay, and neither is replaced by 1.0.
  EXPECT_EQ(_pass1_params({{"guidance_scale", 0}})["guidance_scale"], 0);
  EXPECT_TRUE(_pass1_params({{"guidance_scale", nullptr}})["guidance_scale"].is_null());
  EXPECT_THROW(_pass1_params(Json::array({1})), TypeError);
}

TEST(StartUp, ConsoleInputIsRefusedWithItsOwnText) {
  // The refusal is set for the whole process and not taken back here, so later tests in the same
  // run meet it too.
  install_no_stdin_input();
  try {
    runtime::input("Install it? [y/N] ");
    ADD_FAILURE() << "input() answered";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), NO_STDIN_INPUT);
  }
}

TEST(StartUp, TheAppRootIsTheProgramsFoldersParentWithLinksFollowedAndGoesFirstOnce) {
  fs::TempDir dir("twk-void-approot-");
  stdfs::create_directories(dir.path() / "real" / "bin");
  fs::write_atomic(dir.path() / "real" / "bin" / "void_host", "");
  stdfs::create_directories(dir.path() / "links");
  stdfs::create_symlink(dir.path() / "real" / "bin" / "void_host", dir.path() / "links" / "void_host");
  // Traced: links/void_host leads to real/bin/void_host, whose folder is real/bin and whose parent
  // is real. Without following the link the answer would be the temporary folder itself. The
  // expected side is made canonical because the temporary folder may itself lie behind a link.
  EXPECT_EQ(app::app_paths::app_root_of(dir.path() / "links" / "void_host"), stdfs::canonical(dir.path() / "real"));

  runtime::module_search_path() = {"/elsewhere"};
  // Called twice on purpose: the second call must find the root already there and add nothing.
  put_app_root_on_path();
  put_app_root_on_path();
  EXPECT_EQ(runtime::module_search_path(), (std::vector<std::string>{_APP_ROOT().string(), "/elsewhere"}));
  EXPECT_TRUE(_APP_ROOT().is_absolute());
}

class Settings : public ::testing::Test {
 protected:
  // The module search path belongs to the process, so it is emptied first, or roots from earlier
  // tests would still be on it. The configuration file leaves "data" and "experiment" empty so
  // that the runtime's defaults show through.
  void SetUp() override {
    runtime::module_search_path().clear();
    stdfs::create_directories(root_.path() / "config");
    fs::write_atomic(root_.path() / "config" / "quadmask_cogvideox.json",
                     R"({"video_model": {"num_inference_steps": 30}, "data": {}, "system": {"seed": 7},
                         "experiment": {}})");
  }
  // VoidServer cannot be copied; returning a freshly made one works because it is built directly
  // in the caller's variable. Storing it in a local first would not compile.
  VoidServer server(bool with_pass2) const {
    const stdfs::path base = root_.path();
    if (!with_pass2) return VoidServer(base, base / "base", base / "p1.safetensors");
    return VoidServer(base, base / "base", base / "p1.safetensors", base / "p2.safetensors", base / "raft.safetensors");
  }
  fs::TempDir root_{"twk-void-settings-"};
};

TEST_F(Settings, TheSearchPathBeginsWithTheRootThenInferenceThenItsPackage) {
  runtime::module_search_path() = {"/elsewhere"};
  // Constructing the host is enough to extend the path; no request is needed.
  VoidServer host = server(false);
  const std::string root = stdfs::canonical(root_.path()).string();
  EXPECT_EQ(runtime::module_search_path(),
            (std::vector<std::string>{root, root + "/inference", root + "/inference/cogvideox_fun", "/elsewhere"}));
  // A repeated call must not add the three folders again, so the path stays at four entries.
  host._inject_void_sys_path();
  EXPECT_EQ(runtime::module_search_path().size(), 4u);
}

TEST_F(Settings, TheCheckpointFollowsThePassOnlyWhenThereIsASecond) {
  VoidServer one = server(false);
  VoidServer two = server(true);
  EXPECT_EQ(two.transformer_path().filename(), "p1.safetensors");
  // Both hosts are told that pass2 was built. Only the one with a second checkpoint switches to
  // p2; the other stays on p1.
  two._loaded_pass = "pass2";
  one._loaded_pass = "pass2";
  EXPECT_EQ(two.transformer_path().filename(), "p2.safetensors");
  EXPECT_EQ(one.transformer_path().filename(), "p1.safetensors");
  // The pass is compared exactly: a capital letter makes it something other than "pass2", which
  // falls back to the first checkpoint.
  two._loaded_pass = "Pass2";
  EXPECT_EQ(two.transformer_path().filename(), "p1.safetensors");
}

TEST_F(Settings, TheConfigurationTakesTheRequestsSettingsConverted) {
  VoidServer host = server(true);
  const Json config = host._build_config({{"pass", "pass2"},
                                          {"gpu_memory_mode", "model_full_load"},
                                          {"sample_size", "384x672"},
                                          {"num_inference_steps", 12.9},
                                          {"guidance_scale", "6.5"},
                                          {"fps", " 24 "},
                                          {"seed", -1}});
  // Building the configuration also records the pass on the host, which transformer_path() and
  // _heavy_params_changed go by afterwards.
  EXPECT_EQ(host._loaded_pass, "pass2");
  EXPECT_EQ(config["video_model"]["transformer_path"], host.transformer_path_pass2->string());
  EXPECT_EQ(config["video_model"]["model_name"], host.model_path.string());
  EXPECT_EQ(config["system"]["gpu_memory_mode"], "model_full_load");
  // A number is cut toward zero, 12.9 to 12, while text is parsed: "6.5" becomes 6.5 and " 24 "
  // becomes 24.
  EXPECT_EQ(config["video_model"]["num_inference_steps"], 12);
  EXPECT_EQ(config["video_model"]["guidance_scale"], 6.5);
  EXPECT_EQ(config["data"]["fps"], 24);
  EXPECT_EQ(config["system"]["seed"], -1);
  // The file's own values, and the runtime's defaults for what it leaves out.
  EXPECT_EQ(host._build_config(Json::object())["video_model"]["num_inference_steps"], 30);
  EXPECT_EQ(host._build_config(Json::object())["system"]["gpu_memory_mode"], "model_cpu_offload_and_qfloat8");
  EXPECT_EQ(host._build_config(Json::object())["data"]["max_video_length"], 197);

  // Text for a whole number must itself be whole: "24.5" is refused where the number 12.9 was cut.
  EXPECT_THROW(host._build_config({{"fps", "24.5"}}), ValueError);
  // An explicit null is an error, not a request for the default.
  EXPECT_THROW(host._build_config({{"seed", nullptr}}), ValueError);
}

TEST_F(Settings, PassTwoWithoutBothFilesIsRefusedBeforeAnythingChanges) {
  VoidServer host = server(false);
  // Set beforehand so that the last check can tell an untouched value from one overwritten before
  // the refusal.
  host._loaded_pass = "pass1";
  try {
    host._build_config({{"pass", "pass2"}});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both "
                 "supplied to void_cli");
  }
  EXPECT_EQ(host._loaded_pass, "pass1");
}

TEST_F(Settings, AWrongRootFailsNamingIt) {
  runtime::module_search_path().clear();
  // The constructor accepts a root that does not exist; the failure comes only when the
  // configuration is first built.
  VoidServer host(root_.path() / "nowhere", root_.path(), root_.path() / "p1.safetensors");
  try {
    host._build_config(Json::object());
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("config.quadmask_cogvideox"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find((root_.path() / "nowhere").string()), std::string::npos) << e.what();
  }
}

TEST_F(Settings, OnlyAPassOrModeChangeIsHeavyAndLightKeysRewriteTheHeldConfiguration) {
  VoidServer host = server(true);
  // With no configuration held there is nothing to reuse, so even an empty request is heavy.
  EXPECT_TRUE(host._heavy_params_changed(Json::object()));
  // The request names no pass, so the build records "pass1"; that and model_full_load are what the
  // checks below compare with.
  host._config = host._build_config({{"gpu_memory_mode", "model_full_load"}});
  EXPECT_FALSE(host._heavy_params_changed({{"seed", 5}, {"sample_size", "64x64"}, {"fps", 8}}));
  EXPECT_FALSE(host._heavy_params_changed({{"pass", "pass1"}, {"gpu_memory_mode", "model_full_load"}}));
  EXPECT_TRUE(host._heavy_params_changed({{"pass", "pass2"}}));
  EXPECT_TRUE(host._heavy_params_changed({{"gpu_memory_mode", "model_cpu_offload"}}));
  // An explicit null mode is not the same as leaving the key out: it differs from the held mode
  // and counts as a change.
  EXPECT_TRUE(host._heavy_params_changed({{"gpu_memory_mode", nullptr}}));

  // "pass" is not a light setting, so it is ignored here and the recorded pass stays "pass1"; the
  // seed's text "9" is stored as a number.
  host._apply_light_params({{"seed", "9"}, {"sample_size", "64x64"}, {"pass", "pass2"}});
  EXPECT_EQ((*host._config)["system"]["seed"], 9);
  EXPECT_EQ((*host._config)["data"]["sample_size"], "64x64");
  EXPECT_EQ(host._loaded_pass, "pass1");
  // A value that does not convert changes none of them.
  EXPECT_THROW(host._apply_light_params({{"sample_size", "32x32"}, {"fps", "x"}, {"seed", 1}}), ValueError);
  EXPECT_EQ((*host._config)["data"]["sample_size"], "64x64");
  EXPECT_EQ((*host._config)["system"]["seed"], 9);
}

}  // namespace
}  // namespace twk::void_host
