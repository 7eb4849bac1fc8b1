// Making modes resident in sam3_host as a real process, over its protocol, on
// the simulated card unless a case turns it off.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Runs the built sam3_host on checkpoints made for each case, sends it commands one at a time and
// checks the replies together with the lines it logs on standard error. The replies don't tell
// whether a model was built, taken from the shelf or moved back to the card, so the cases count
// log lines for that. Those counts cover a process from its start, which is why cases that compare
// settings start a new host in a block of its own. Log text has to be fetched through diagnostics,
// which first waits for the host to catch up.
class Residency : public ::testing::Test {
 protected:
  // The counter gives each call a folder of its own (w0, w1 and so on), so one case can use
  // several checkpoints without overwriting them.
  stdfs::path weights(const models::sam3::FixtureOptions& options) {
    const stdfs::path folder = dir_.path() / ("w" + std::to_string(count_++));
    stdfs::create_directories(folder);
    models::sam3::write_checkpoint(folder / "sam3.1.safetensors", options);
    return folder;
  }
  std::unique_ptr<HostProcess> start(const stdfs::path& folder, HostOptions options = {}) {
    auto host = std::make_unique<HostProcess>(
        std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--checkpoint-dir", folder.string(), "--server"}, options);
    // Reading the ready line here leaves only replies for later reads. It is an EXPECT because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(host->read_line(), R"({"type": "server_ready"})");
    return host;
  }
  static std::vector<Json> request(HostProcess& host, const Json& line) {
    host.send(line);
    // The result holds any progress events first and the response last, so callers take back() for
    // the answer.
    return host.until_response(120s);
  }
  static Json load(HostProcess& host, const std::string& id, Json params) {
    const std::vector<Json> events = request(host, {{"id", id}, {"command", "load_model"}, {"params", params}});
    // Calling back() on an empty vector is undefined, so a host that sent nothing yields a null
    // value and the comparison fails instead.
    return events.empty() ? Json() : events.back();
  }
  // Standard error so far, once the host has answered a ping after it and the
  // lines written before that reply have been read: they travel on another pipe,
  // so on a busy machine they can still be on their way when the reply is in.
  static std::string diagnostics(HostProcess& host) {
    request(host, {{"id", "sync"}, {"command", "ping"}});
    return host.stderr_when_quiet();
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // gtest makes a new fixture for each test, so no two tests share this folder or the counter.
  fs::TempDir dir_{"twk-sam3-prog-"};
  int count_ = 0;
};

TEST_F(Residency, WithoutACheckpointLoadModelSaysWhereItLookedAndNothingIsResident) {
  // The case's own folder is used directly and holds no checkpoint.
  auto host = start(dir_.path());
  const std::vector<Json> events =
      request(*host, {{"id", "l"}, {"command", "load_model"}, {"params", Json::object()}});
  // An ASSERT, since the lines below index both events. The progress event is expected even here,
  // because it is sent before the load fails.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::dumps(events[0]),
            R"({"id": "l", "type": "progress", "current": 0, "total": 1, "message": "Waking the tracker..."})");
  EXPECT_EQ(events[1]["success"], false);
  EXPECT_EQ(events[1]["data"]["error"], "SAM 3.1 checkpoint not found in the models folder (sam3/sam3.1.safetensors)");
  const std::vector<Json> ping = request(*host, {{"id", "p"}, {"command", "ping"}});
  // A failed load must leave no mode behind, or later commands would count on models that were
  // never built.
  EXPECT_TRUE(ping.back()["data"]["model_loaded"].is_null());
}

TEST_F(Residency, ShellBuildsReportWhatTheCheckpointLacked) {
  {
    // The image model tolerates 8 absent keys. With 9 the shell build is given up and the plain
    // build takes over, so the load still succeeds.
    auto host = start(weights({.drop_image_keys = 9}));
    EXPECT_EQ(load(*host, "l", Json::object())["success"], true);
    EXPECT_EQ(count(diagnostics(*host),
                    "[sam3_cli] WARN: shell build of the image model failed (RuntimeError('shell build filled "
                    "almost nothing: 9 keys absent from the checkpoint (expected at most 8)')); falling back to "
                    "the plain build"),
              1u);
  }
  {
    // Exactly at the limit: the 8 absent keys are zeroed, the shell build is kept and no warning
    // is logged.
    auto host = start(weights({.drop_image_keys = 8}));
    // No settings were sent, so the reply also pins the defaults of 16 objects and a threshold of
    // 0.5.
    EXPECT_EQ(load(*host, "l", Json::object())["data"],
              (Json{{"mode", "image_text"}, {"max_num_objects", 16}, {"output_prob_thresh", 0.5}}));
    const std::string said = diagnostics(*host);
    EXPECT_EQ(count(said, "[sam3_cli] image model: 8 keys absent from the checkpoint, zeroed: ['"), 1u);
    EXPECT_EQ(count(said, "WARN"), 0u);
  }
  {
    // The video predictor tolerates no gap: a single unfilled key is enough to give up its shell
    // build.
    auto host = start(weights({.drop_video_keys = 1}));
    EXPECT_EQ(load(*host, "l", {{"mode", "video_track"}})["success"], true);
    EXPECT_EQ(count(diagnostics(*host),
                    "WARN: shell build of the video predictor failed (RuntimeError(\"shell build left 1 keys "
                    "unfilled (['tracker.mask_decoder.bias'])"),
              1u);
  }
}

TEST_F(Residency, ASwitchBackTakesTheShelvedModelInsteadOfBuilding) {
  const stdfs::path folder = weights({});
  {
    auto host = start(folder);
    // The first load builds the image model, the second shelves it and builds the video predictor,
    // and the third takes the image model off the shelf.
    for (const char* mode : {"image_text", "video_track", "image_text"}) {
      EXPECT_EQ(load(*host, mode, {{"mode", mode}})["data"]["mode"], mode);
    }
    const std::string said = diagnostics(*host);
    // One build for two image loads proves that the shelf was used.
    EXPECT_EQ(count(said, "image model built in "), 1u);
    EXPECT_EQ(count(said, "[sam3_cli] SAM3 image_text model kept in host RAM ("), 1u);
    EXPECT_EQ(count(said, "[sam3_cli] Model loaded: image_text (from host RAM), max_num_objects=16"), 1u);
    EXPECT_EQ(count(said, "[sam3_cli] SAM3 models back on the card in "), 1u);
    const std::vector<Json> ping = request(*host, {{"id", "p"}, {"command", "ping"}});
    EXPECT_EQ(ping.back()["data"]["model_loaded"], "image_text");
  }
  {
    // With the shelf switched off the image model is dropped when the mode changes, so the same
    // three loads build it twice.
    auto host = start(folder, {.env = {{"TARNWICK_SAM3_KEEP_IDLE_MODEL", "0"}}});
    for (const char* mode : {"image_text", "video_track", "image_text"}) load(*host, mode, {{"mode", mode}});
    const std::string said = diagnostics(*host);
    EXPECT_EQ(count(said, "[sam3_cli] SAM3 image_text model dropped at the switch: switched off"), 1u);
    EXPECT_EQ(count(said, "image model built in "), 2u);
  }
  {
    // Shelving must work without a card too, where the model is in host RAM from the start.
    auto host = start(folder, {.env = {{"TARNWICK_SIMULATED_CARD", "0"}}});
    for (const char* mode : {"image_text", "video_track", "image_text"}) {
      EXPECT_EQ(load(*host, mode, {{"mode", mode}})["success"], true);
    }
    const std::string said = diagnostics(*host);
    EXPECT_EQ(count(said, "Model loaded: image_text (from host RAM)"), 1u);
    EXPECT_EQ(count(said, "image model built in "), 1u);
  }
}

TEST_F(Residency, LoadModelSettingsModesAndOverrides) {
  fs::TempDir home("twk-sam3-home-");
  // The fraction is cut off, not rounded: 7.9 must arrive at the tracker as 7, which the log check
  // near the end confirms.
  std::ofstream(home.path() / "sam3_qc_mode.json") << R"({"fill_hole_area": 7.9})";
  auto host = start(weights({}), {.env = {{"TARNWICK_HOME", home.path().string()},
                                          {"TARNWICK_SAM3_VRAM_CENSUS", "1"}}});
  // A number sent as text is accepted and comes back as an integer.
  EXPECT_EQ(load(*host, "a", {{"mode", "video_track"}, {"max_num_objects", "16"}})["data"]["max_num_objects"], 16);
  // A float with a whole value counts as a whole number, and null leaves the threshold as it was.
  // Neither setting changes here, so the tracker can go to the shelf.
  EXPECT_EQ(load(*host, "b", {{"max_num_objects", 16.0}, {"output_prob_thresh", nullptr}})["data"],
            (Json{{"mode", "image_text"}, {"max_num_objects", 16}, {"output_prob_thresh", 0.5}}));
  const Json refused = load(*host, "c", {{"max_num_objects", "abc"}});
  EXPECT_EQ(refused["data"]["error"], "max_num_objects: invalid literal for int() with base 10: 'abc'");
  // Covers both sides of the lower limit's refusals, a value too large for an int, and infinities
  // and NaN, which need their own refusal because they can't become an integer or lie outside 0 to
  // 1.
  for (const auto& [settings, refusal] : std::vector<std::pair<Json, std::string>>{
           {{{"max_num_objects", -5}}, "max_num_objects must be a whole number from 1 to 2147483647, got -5"},
           {{{"max_num_objects", 0}}, "max_num_objects must be a whole number from 1 to 2147483647, got 0"},
           {{{"max_num_objects", 1LL << 40}},
            "max_num_objects must be a whole number from 1 to 2147483647, got 1099511627776"},
           {{{"max_num_objects", INFINITY}}, "max_num_objects: cannot convert float infinity to integer"},
           {{{"output_prob_thresh", NAN}}, "output_prob_thresh must be a number from 0 to 1, got nan"},
           {{{"output_prob_thresh", INFINITY}}, "output_prob_thresh must be a number from 0 to 1, got inf"},
           {{{"output_prob_thresh", "-Infinity"}}, "output_prob_thresh must be a number from 0 to 1, got '-Infinity'"},
           {{{"output_prob_thresh", "abc"}}, "output_prob_thresh: could not convert string to float: 'abc'"},
       }) {
    const Json reply = load(*host, "r", settings);
    // Streaming the settings into the message tells which entry of the table failed.
    EXPECT_EQ(reply["success"], false) << settings;
    EXPECT_EQ(reply["data"]["error"], refusal) << settings;
  }
  // None of them was taken.
  EXPECT_EQ(load(*host, "k", Json::object())["data"]["max_num_objects"], 16);
  // A changed setting: the tracker shelved with the old one is built again.
  EXPECT_EQ(load(*host, "d", {{"mode", "video_track"}, {"output_prob_thresh", "0.25"}})["data"]["output_prob_thresh"],
            0.25);
  const Json unknown = load(*host, "e", {{"mode", "x"}});
  EXPECT_EQ(unknown["data"]["error"], "unknown mode 'x' (modes: 'image_text', 'video_track')");
  const std::vector<Json> ping = request(*host, {{"id", "p"}, {"command", "ping"}});
  // An unknown mode is refused without disturbing the models already resident.
  EXPECT_EQ(ping.back()["data"]["model_loaded"], "video_track");
  const std::string said = diagnostics(*host);
  EXPECT_EQ(count(said, "video predictor built in "), 2u);
  // Each newly built predictor must get the setting from the file again, hence at least one line
  // for each of the two builds.
  EXPECT_GE(count(said, "[sam3_cli] SAM3 tracker.model.fill_hole_area = 7\n"), 2u);
  EXPECT_GE(count(said, "[sam3_cli] [VRAM CENSUS] after loading image_text: "), 1u);
  EXPECT_GE(count(said, "[sam3_cli] [VRAM CENSUS]   "), 1u);
}

TEST_F(Residency, OffloadParksAndTheOtherCommandsLetGo) {
  auto host = start(weights({}));
  const auto answer = [&](const std::string& command, Json params = Json::object()) {
    return request(*host, {{"id", command}, {"command", command}, {"params", params}}).back();
  };
  // Comparing the dumped text checks the order of the keys as well. The peak is 0 because no model
  // has touched the card yet.
  EXPECT_EQ(json::dumps(answer("offload")["data"]),
            R"({"parked": false, "reason": "nothing_loaded", "peak_reserved_bytes": 0})");
  load(*host, "l1", Json::object());
  const Json parked = answer("offload");
  EXPECT_EQ(json::dumps(parked["data"]),
            R"({"parked": true, "moved": ["image_model"], "cache_bytes_freed": 0, "allocated_bytes": 0, "reserved_bytes": 0})");
  // Parking twice is harmless: the mode is still current, so the second request succeeds as well.
  EXPECT_EQ(answer("offload")["data"]["parked"], true);
  // Loading the parked mode again moves its models back, which accounts for the single "back on
  // the card" line against two parkings.
  load(*host, "l2", Json::object());
  const std::string said = diagnostics(*host);
  EXPECT_EQ(count(said, "[sam3_cli] SAM3 parked on the CPU: moved=['image_model'] caches=0 MB alloc=0 MB reserved=0 MB"), 2u);
  EXPECT_EQ(count(said, "[sam3_cli] SAM3 models back on the card in "), 1u);
  EXPECT_EQ(answer("unload")["data"], (Json{{"status", "unloaded"}}));
  const Json after = answer("offload")["data"];
  EXPECT_EQ(after["reason"], "nothing_loaded");
  // The peak outlives the unload, so it still shows what the image model took, although nothing is
  // loaded now.
  EXPECT_GT(after["peak_reserved_bytes"].get<long long>(), 0);

  // A name that is no model parameter is left out of the reply and raises no error.
  EXPECT_EQ(answer("configure", {{"unrelated", 1}})["data"], (Json{{"updated", Json::object()}}));
  EXPECT_EQ(answer("configure", {{"fill_hole_area", 3}})["data"], (Json{{"updated", {{"fill_hole_area", 3}}}}));
  // A later value for the same name replaces the earlier 3.
  EXPECT_EQ(answer("configure", {{"fill_hole_area", 5}})["data"], (Json{{"updated", {{"fill_hole_area", 5}}}}));
  EXPECT_EQ(answer("configure", {{"fill_hole_area", -1}})["data"]["error"],
            "model parameter 'fill_hole_area' must be a whole number of 0 or more, not -1");
  // No model was resident during the configure calls. The load must apply the last accepted value,
  // 5, and neither the replaced 3 nor the refused -1.
  load(*host, "v", {{"mode", "video_track"}});
  EXPECT_EQ(count(diagnostics(*host), "[sam3_cli] SAM3 tracker.model.fill_hole_area = 5"), 1u);
  // With nothing cached or kept, the three release commands still succeed and answer with 0 or an
  // empty object.
  EXPECT_EQ(answer("invalidate_cache")["data"], (Json{{"cache_size", 0}}));
  EXPECT_EQ(answer("release_plate_store")["data"], (Json{{"released", Json::object()}}));
  EXPECT_EQ(answer("release_frames")["data"], (Json{{"released", Json::object()}}));
}

TEST_F(Residency, WarmupTimesThePackageAndReadsTheCheckpointThrough) {
  const stdfs::path folder = dir_.path() / "exact";
  stdfs::create_directories(folder);
  // One preheat block of filler is enough, since the warmup only reads the bytes and never parses
  // them. Its 8388608 bytes round to 0.01 GiB.
  std::ofstream(folder / "sam3.1.safetensors", std::ios::binary) << std::string(8388608, 'w');
  auto host = start(folder);
  const auto warmup = [&](Json params) {
    return request(*host, {{"id", "w"}, {"command", "warmup"}, {"params", params}}).back();
  };
  const Json full = warmup(Json::object());
  EXPECT_EQ(full["success"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : full["data"].items()) keys.push_back(key);
  // The order matters here, and the list also shows that no sam3_import_error was added.
  EXPECT_EQ(keys, (std::vector<std::string>{"sam3_import_sec", "preheat_gb", "preheat_sec"}));
  EXPECT_EQ(full["data"]["preheat_gb"], 0.01);
  const Json bare = warmup({{"preheat_weights", false}});
  EXPECT_EQ(bare["data"].size(), 1u);
  EXPECT_TRUE(bare["data"].contains("sam3_import_sec"));
  // An explicit null turns the preheat off like false does, whereas leaving the key out turns it
  // on.
  EXPECT_EQ(warmup({{"preheat_weights", nullptr}})["data"].size(), 1u);
  const std::string said = diagnostics(*host);
  EXPECT_EQ(count(said, "[sam3_cli] warmup: {'sam3_import_sec': "), 3u);
  // Only the first of the three warmups read the file.
  EXPECT_EQ(count(said, ", 'preheat_gb': 0.01, 'preheat_sec': "), 1u);

  auto empty = start(dir_.path());
  const Json none = request(*empty, {{"id", "w"}, {"command", "warmup"}}).back();
  // The text form tells the float 0.0 from an integer 0, which a comparison of values would let
  // pass.
  EXPECT_EQ(json::dumps(none["data"]["preheat_gb"]), "0.0");
}

TEST_F(Residency, WarmupWithoutThePackageSaysWhyAndStillSucceeds) {
  const stdfs::path root = dir_.path() / "root";
  stdfs::create_directories(root / "bin");
  stdfs::create_directories(root / "backend");
  stdfs::create_directories(root / "runtime");
  // The program is copied into a root of its own, along with names.so, so that it runs apart from
  // the build tree and its libraries.
  stdfs::copy_file(twk::test_support::built_program("sam3_host"), root / "bin" / "sam3_host");
  stdfs::permissions(root / "bin" / "sam3_host", stdfs::perms::owner_all);
  stdfs::copy_file(stdfs::path(twk::test_support::built_program("sam3_host")).parent_path().parent_path() / "backend" / "names.so",
                   root / "backend" / "names.so");
  // Started directly, since start() would run the program from the build tree. The runtime path
  // names an empty folder, so there is no libsam3.so to find.
  HostProcess host({(root / "bin" / "sam3_host").string(), "--checkpoint-dir", dir_.path().string(), "--server"},
                   {.env = {{"TARNWICK_RUNTIME_PATH", (root / "runtime").string()}}});
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  const Json reply = request(host, {{"id", "w"}, {"command", "warmup"}}).back();
  EXPECT_EQ(reply["success"], true);
  const std::string error = reply["data"]["sam3_import_error"];
  EXPECT_TRUE(error.starts_with("No module named 'sam3': no libsam3.so in ")) << error;
  // The full path is looked for separately from the opening words, because it depends on the
  // temporary folder.
  EXPECT_NE(error.find((root / "runtime" / "lib" / "libsam3.so").string()), std::string::npos) << error;
  // The preheat is still carried out after the failed import; it reads 0 bytes as this folder has
  // no checkpoint.
  EXPECT_EQ(reply["data"]["preheat_gb"], 0.0);
}

TEST_F(Residency, ReclaimReportsTheCardAndWithoutOneNothing) {
  {
    auto host = start(weights({}));
    load(*host, "l", Json::object());
    // The stray parameter shows that the command ignores what it doesn't know.
    const Json reply = request(*host, {{"id", "r"}, {"command", "reclaim_vram"}, {"params", {{"x", 1}}}}).back();
    EXPECT_EQ(reply["data"]["status"], "reclaimed");
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply["data"]["vram"].items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_number_integer()) << key;
    }
    // Pins the names and the order of the figures; the values vary, so they are only checked to be
    // integers.
    EXPECT_EQ(keys, (std::vector<std::string>{"allocated_before", "peak_allocated", "allocated", "reserved", "free",
                                              "total"}));
    EXPECT_GT(reply["data"]["vram"]["allocated"].get<long long>(), 0);  // the image model
    const std::string said = diagnostics(*host);
    // Searching for both lines as one string checks that the figures directly follow the cleanup
    // message.
    EXPECT_EQ(count(said, "[sam3_cli] VRAM cleaned up\n[sam3_cli] [VRAM] reclaim: before="), 1u);
  }
  {
    // Without a card the command still succeeds, but vram is null and no figures are logged.
    auto host = start(weights({}), {.env = {{"TARNWICK_SIMULATED_CARD", "0"}}});
    EXPECT_EQ(json::dumps(request(*host, {{"id", "r"}, {"command", "reclaim_vram"}}).back()["data"]),
              R"({"status": "reclaimed", "vram": null})");
    load(*host, "l", Json::object());
    // Offload also works without a card: the model is reported as moved and both memory figures
    // are 0.
    EXPECT_EQ(json::dumps(request(*host, {{"id", "o"}, {"command", "offload"}}).back()["data"]),
              R"({"parked": true, "moved": ["image_model"], "cache_bytes_freed": 0, "allocated_bytes": 0, "reserved_bytes": 0})");
    EXPECT_EQ(count(diagnostics(*host), "[VRAM]"), 0u);
  }
}

}  // namespace
}  // namespace twk::sam3_host
