// The encoder-state cache, the card readings and the commands built on them,
// in this process on the simulated card, with the package's own processor.

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/frame_margin.hpp"
#include "cli/sam3_host/interactive_head.hpp"
#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace card = models::runtime;
namespace stdfs = std::filesystem;
using app::frame_margin::Margin;
using app::frame_margin::NO_MARGIN;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::int64_t MiB = 1048576;

// Keeps the matching lines in the order they were logged. Comparing the whole list therefore
// checks the order and also that no further line of that kind was written.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The device type "cuda" brings in the card readings, served here by the simulated card. The
// server writes to the given vector through a pointer, so the vector has to outlive it.
SAM3Server::Outside recording_on_card(std::vector<Json>& messages) {
  return test_outside::outside({.messages = &messages, .device_type = "cuda"});
}

// A head that notes its calls and gives one feature map.
class RecordingHead : public InteractiveHead {
 public:
  // arm and take_features share one list, so a test can check both that each was called and in
  // which order.
  void arm() override { calls.push_back("arm"); }
  models::nn::TensorMap take_features() override {
    calls.push_back("take");
    return {{"edges", at::ones({2})}};
  }
  Decoded decode(const models::nn::TensorMap&, std::pair<int, int>, const std::vector<models::sam3::Pin>&,
                 const std::vector<int>&, const std::optional<models::sam3::Box>&,
                 const std::optional<at::Tensor>&) override {
    // Nothing here decodes; the method is defined only so that the class can be created.
    return {};
  }
  std::vector<std::string> calls;
};

// A server whose head and prompt handler a test scripts.
class ScriptedServer : public SAM3Server {
 public:
  ScriptedServer(const stdfs::path& weights, std::vector<Json>& messages)
      : SAM3Server(weights, 16, 0.5, recording_on_card(messages)) {}
  // Null until a test sets head, which is how the case of a server without a head is reached.
  std::shared_ptr<InteractiveHead> _interactive_head() override { return head; }
  // Answers twice while holding `prompt_bytes` of the card, then fails.
  void handle_add_prompt(const Json& req_id, const AddPromptRequest& /*req*/) override {
    // Held for the whole handler, so both responses go out while the memory is in use. The throw
    // at the end releases it on the way out.
    const card::CardBlock held = card::allocate(prompt_bytes);
    _respond({{"type", "progress"}, {"id", req_id}, {"current", 0}, {"total", 1}, {"message", "m"}});
    _respond({{"type", "response"}, {"id", req_id}, {"success", true}, {"data", {{"n", 1}}}});
    _respond({{"type", "response"}, {"id", req_id}, {"success", true}, {"data", {{"n", 2}}}});
    throw RuntimeError("prompt failed");
  }
  std::shared_ptr<RecordingHead> head;
  std::size_t prompt_bytes = 3 * MiB;
};

// Holds one server on the simulated card. Tests that only read the card use server_ as it is;
// those that encode a picture go through image_server().
class Server : public ::testing::Test {
 protected:
  Server() {
    sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {});
    picture_ = (dir_.path() / "plate.png").string();
    cv::Mat plate(30, 40, CV_8UC3);
    for (int y = 0; y < plate.rows; ++y) {
      // Each pixel differs with its position, so a crop taken from the wrong place gives different
      // pixels. The factors keep the channels within a byte: 39 * 6 is 234 and 29 * 8 is 232.
      for (int x = 0; x < plate.cols; ++x) plate.at<cv::Vec3b>(y, x) = {uchar(x * 6), uchar(y * 8), uchar(x + y)};
    }
    cv::imwrite(picture_, plate);
    card::empty_cache();  // the card's accounting starts from what is alive
  }
  // The faults set on the simulated card belong to the process and not to the fixture, so they are
  // cleared here, or the next test would start with a failing card.
  void TearDown() override {
    card::testing::fail_mem_get_info(std::nullopt);
    card::testing::fail_device_total(std::nullopt);
    card::testing::report_device_total(std::nullopt);
  }
  // Loads the image mode before the test starts its own capture, so the loading messages do not
  // mix with the cache lines the tests compare.
  ScriptedServer& image_server() {
    CaptureStderr();
    server_.residency().ensure_model("image_text");
    GetCapturedStderr();
    return server_;
  }
  fs::TempDir dir_{"twk-sam3-cmd-"};
  std::string picture_;
  std::vector<Json> messages_;
  // Has to come after dir_ and messages_, since its constructor uses both.
  ScriptedServer server_{dir_.path(), messages_};
};

// The key lists the crop before the margin, the same order in which they are applied to the
// picture. A zero margin or an absent crop adds nothing, so a plain request keeps the bare key.
TEST(StateCacheKey, CropBeforeMarginAndOnlyWhatIsGiven) {
  const Margin margin{.left = 1, .top = 2, .right = 3, .bottom = 4};
  const CropBox box = {10, 20, 110, 220};
  EXPECT_EQ(SAM3Server::_state_cache_key("K", NO_MARGIN, std::nullopt), "K");
  EXPECT_EQ(SAM3Server::_state_cache_key("K", NO_MARGIN, box), "K|crop10_20_110_220");
  EXPECT_EQ(SAM3Server::_state_cache_key("K", margin, std::nullopt), "K|margin1_2_3_4");
  EXPECT_EQ(SAM3Server::_state_cache_key("K", margin, box), "K|crop10_20_110_220|margin1_2_3_4");
}

TEST_F(Server, AHitHandsOutTheStoredStateAndANullKeyStoresNothing) {
  ScriptedServer& server = image_server();
  CaptureStderr();
  const auto first = server._get_encoder_state(picture_, {.cache_key = "seg:a"});
  EXPECT_FALSE(server.result_caches().last_encoder_hit());
  const auto again = server._get_encoder_state(picture_, {.cache_key = "seg:a"});
  EXPECT_TRUE(server.result_caches().last_encoder_hit());
  // Comparing the pointers proves that the stored state itself is handed out and not an equal
  // copy.
  EXPECT_EQ(again.get(), first.get());
  // The crop becomes part of the key, so the same base key gives a second entry instead of a wrong
  // hit.
  const auto cropped = server._get_encoder_state(picture_, {.cache_key = "seg:a", .crop = CropBox{0, 0, 20, 20}});
  EXPECT_NE(cropped.get(), first.get());
  const std::string said = GetCapturedStderr();
  EXPECT_EQ(lines_with(said, "[ENCODER CACHE]"),
            (std::vector<std::string>{"[sam3_cli] [ENCODER CACHE] STORED key=seg:a, size=1",
                                      "[sam3_cli] [ENCODER CACHE] HIT key=seg:a",
                                      "[sam3_cli] [ENCODER CACHE] STORED key=seg:a|crop0_0_20_20, size=2"}));

  // Without a key the picture is encoded afresh on each call and the cache is not touched: no log
  // line, two separate states and no hit recorded.
  CaptureStderr();
  const auto one = server._get_encoder_state(picture_);
  const auto two = server._get_encoder_state(picture_);
  EXPECT_TRUE(lines_with(GetCapturedStderr(), "[ENCODER CACHE]").empty());
  EXPECT_NE(one.get(), two.get());
  EXPECT_FALSE(server.result_caches().last_encoder_hit());
  // Still the two entries from above, the plain state and the cropped one.
  EXPECT_EQ(server.result_caches().encoder_states(), 2u);
  // Encoding the same picture again gives exactly the same features, so a hit and a fresh run are
  // interchangeable.
  EXPECT_TRUE(at::equal(one->backbone_out["vision_features"], first->backbone_out["vision_features"]));
}

TEST_F(Server, TheCropCutsFirstAndTheMarginPadsTheCut) {
  ScriptedServer& server = image_server();
  const Margin margin{.left = 1, .top = 2, .right = 3, .bottom = 4};
  CaptureStderr();
  const auto state =
      server._get_encoder_state(picture_, {.cache_key = "k", .margin = margin, .crop = CropBox{10, 5, 30, 25}});
  const std::string said = GetCapturedStderr();
  EXPECT_EQ(lines_with(said, "STORED").at(0), "[sam3_cli] [ENCODER CACHE] STORED key=k|crop10_5_30_25|margin1_2_3_4, size=1");
  // The cut is 20 x 20, from 10 to 30 across and from 5 to 25 down. The margin then makes it 20 +
  // 1 + 3 = 24 wide and 20 + 2 + 4 = 26 high. The state records this padded size, not the size of
  // the file.
  EXPECT_EQ(state->original_width, 20 + 1 + 3);
  EXPECT_EQ(state->original_height, 20 + 2 + 4);

  // Builds the same input by hand and encodes it directly. OpenCV reads blue first, so the
  // channels are swapped to match what the server feeds the processor.
  cv::Mat rgb;
  cv::cvtColor(cv::imread(picture_), rgb, cv::COLOR_BGR2RGB);
  const cv::Mat expected = app::frame_margin::pad(rgb(cv::Rect(10, 5, 20, 20)).clone(), margin);
  // from_blob only borrows the matrix's memory; the clone gives the tensor its own copy.
  const at::Tensor pixels = at::from_blob(expected.data, {expected.rows, expected.cols, 3}, at::kByte).clone();
  const sam3::EncoderState direct = server.residency().processor()->set_image(pixels);
  EXPECT_TRUE(at::equal(state->backbone_out["vision_features"], direct.backbone_out.at("vision_features")));
}

TEST_F(Server, AnInteractiveRequestReplacesAPlainStateWithOneCarryingTheFeatures) {
  ScriptedServer& server = image_server();
  CaptureStderr();
  const auto plain = server._get_encoder_state(picture_, {.cache_key = "i"});
  // No head yet: computed again, and still without features.
  const auto headless = server._get_encoder_state(picture_, {.cache_key = "i", .want_interactive = true});
  // A stored state without the features does not satisfy an interactive request, so it is computed
  // again even though no head is there to supply them.
  EXPECT_NE(headless.get(), plain.get());
  EXPECT_FALSE(server.result_caches().last_encoder_hit());
  server.head = std::make_shared<RecordingHead>();
  const auto interactive = server._get_encoder_state(picture_, {.cache_key = "i", .want_interactive = true});
  // The head has to be armed before its features are taken, and each happens once for the one
  // encoding made with a head.
  EXPECT_EQ(server.head->calls, (std::vector<std::string>{"arm", "take"}));
  ASSERT_TRUE(interactive->more.contains(std::string(INTERACTIVE_FEATURES)));
  const auto later_plain = server._get_encoder_state(picture_, {.cache_key = "i"});
  // The state with features replaced the plain one under the same key and serves plain requests as
  // well.
  EXPECT_EQ(later_plain.get(), interactive.get());
  const auto later_interactive = server._get_encoder_state(picture_, {.cache_key = "i", .want_interactive = true});
  EXPECT_EQ(later_interactive.get(), interactive.get());
  // The hits asked nothing more of the head: still one arm and one take.
  EXPECT_EQ(server.head->calls.size(), 2u);
  // Three stores that each report size=1 show that the entry was replaced under its key and not
  // added beside the old one.
  EXPECT_EQ(lines_with(GetCapturedStderr(), "[ENCODER CACHE]"),
            (std::vector<std::string>{"[sam3_cli] [ENCODER CACHE] STORED key=i, size=1",
                                      "[sam3_cli] [ENCODER CACHE] STORED key=i, size=1",
                                      "[sam3_cli] [ENCODER CACHE] STORED key=i, size=1",
                                      "[sam3_cli] [ENCODER CACHE] HIT key=i",
                                      "[sam3_cli] [ENCODER CACHE] HIT key=i"}));
}

TEST_F(Server, AFullCacheEvictsBeforeItStores) {
  ScriptedServer& server = image_server();
  CaptureStderr();
  // The keys k0 to k20 make 21 states for a cache of 20, so the last store has to push out k0, the
  // oldest.
  for (int i = 0; i < 21; ++i) server._get_encoder_state(picture_, {.cache_key = "k" + std::to_string(i)});
  // Picks the lines that carry a second tag in brackets after the program's own, which takes in
  // both the eviction and the store lines.
  const std::vector<std::string> tail = lines_with(GetCapturedStderr(), "] [");
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "[sam3_cli] [CACHE] Evicted key=k0, size=20");
  // The size after the store is again 20: one entry went before the new one came, so the cache
  // never holds 21.
  EXPECT_EQ(tail.back(), "[sam3_cli] [ENCODER CACHE] STORED key=k20, size=20");
}

TEST_F(Server, APictureThatCannotBeReadFailsNamingItAndStoresNothing) {
  ScriptedServer& server = image_server();
  // Set to true beforehand, so that finding it false after the failure shows the call itself reset
  // it.
  server.result_caches().note_encoder_hit(true);
  const std::string missing = (dir_.path() / "gone.png").string();
  const std::string garbage = (dir_.path() / "garbage.png").string();
  std::ofstream(garbage) << "not a picture";
  try {
    server._get_encoder_state(missing, {.cache_key = "m"});
    FAIL() << "a missing picture was encoded";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.result_caches().last_encoder_hit());
  try {
    server._get_encoder_state(garbage, {.cache_key = "m"});
    FAIL() << "garbage was encoded";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot identify image file " + text::repr(garbage));
  }
  // The picture is 40 wide, with columns 0 to 39, so a crop starting at 40 takes in none of it and
  // is refused.
  EXPECT_THROW(server._get_encoder_state(picture_, {.cache_key = "m", .crop = CropBox{40, 0, 50, 10}}), ValueError);
  // None of the three failures left an entry behind, so a later request under "m" starts clean.
  EXPECT_EQ(server.result_caches().encoder_states(), 0u);
}

TEST_F(Server, SnapshotsFallBackToTheDeviceTotalAndNeverGoNegative) {
  const card::CardBlock held = card::allocate(9 * MiB);
  std::optional<app::cli::sam3_vram_guard::VRAMSnapshot> snapshot = SAM3Server::_sample_vram();
  ASSERT_TRUE(snapshot);
  // Each figure follows from the one block of 9 MiB: allocated and reserved equal it, and free is
  // the card's total less it.
  EXPECT_EQ(snapshot->allocated_bytes, 9 * MiB);
  EXPECT_EQ(snapshot->reserved_bytes, 9 * MiB);
  EXPECT_EQ(snapshot->total_bytes, card::DEFAULT_SIMULATED_CARD_BYTES);
  EXPECT_EQ(snapshot->free_bytes, card::DEFAULT_SIMULATED_CARD_BYTES - 9 * MiB);

  card::testing::fail_mem_get_info("driver lost");
  // With the first reading failing, the total comes from the device, set here to 8 MiB. Less the 9
  // MiB in use that would be -1 MiB, so free is held at 0.
  card::testing::report_device_total(8 * MiB);
  snapshot = SAM3Server::_sample_vram();
  EXPECT_EQ(snapshot->total_bytes, 8 * MiB);
  EXPECT_EQ(snapshot->free_bytes, 0);
  // With both readings failing the total is 0, and the ratio has to answer 0.0 instead of dividing
  // by it.
  card::testing::fail_device_total("no properties");
  snapshot = SAM3Server::_sample_vram();
  EXPECT_EQ(snapshot->total_bytes, 0);
  EXPECT_EQ(snapshot->free_bytes, 0);
  EXPECT_EQ(snapshot->reserved_ratio(), 0.0);
}

TEST_F(Server, TheOutOfMemoryStopCarriesTheRoundedSnapshot) {
  const card::CardBlock held = card::allocate(9 * MiB);
  card::testing::fail_mem_get_info("driver lost");
  card::testing::report_device_total(64 * MiB);
  // 9 MiB is 0.00879 of a GiB, rounded to 0.009; the free 64 - 9 = 55 MiB is 0.0537, rounded to
  // 0.054. The ratio 9 / 64 = 0.140625 keeps four places, 0.1406.
  const Json stop = server_._build_oom_stop("forward", 12, RuntimeError("CUDA out of memory."));
  EXPECT_EQ(json::dumps(stop),
            R"({"frame_index": 12, "resume_frame": 12, "direction": "forward", "reason": "CUDA OOM fallback: CUDA out of memory.", )"
            R"("allocated_gb": 0.009, "reserved_gb": 0.009, "free_gb": 0.054, "reserved_ratio": 0.1406})");
  // Without a frame both frame keys stay in the answer as null, and an empty error text leaves
  // just the prefix in the reason.
  const Json empty = server_._build_oom_stop("backward", std::nullopt, RuntimeError(""));
  EXPECT_EQ(empty["reason"], "CUDA OOM fallback: ");
  EXPECT_TRUE(empty["frame_index"].is_null());
  EXPECT_TRUE(empty["resume_frame"].is_null());
}

TEST(NoCard, NoSnapshotAFourKeyStopAndNoReport) {
  ::setenv("TARNWICK_SIMULATED_CARD", "0", 1);
  // Makes the simulated card start over after the variable was set to 0, so that it reports no
  // card.
  card::testing::reset_card();
  std::vector<Json> messages;
  // The folder does not exist, yet the server can be built: none of the calls in this test needs
  // the weights.
  SAM3Server server("/nonexistent", 16, 0.5, recording_on_card(messages));
  EXPECT_FALSE(SAM3Server::_sample_vram());
  // With no snapshot to be had the four memory keys are left out altogether and not sent as zeros.
  EXPECT_EQ(json::dumps(server._build_oom_stop("forward", 3, RuntimeError("x"))),
            R"({"frame_index": 3, "resume_frame": 3, "direction": "forward", "reason": "CUDA OOM fallback: x"})");
  CaptureStderr();
  EXPECT_TRUE(server._prompt_vram_report(1).is_null());
  // A parameter the command does not know is accepted. Without a card the clean-up still runs and
  // is logged, and vram is answered as null.
  server.handle_reclaim_vram("r", {{"anything", 1}});
  const std::string said = GetCapturedStderr();
  EXPECT_TRUE(lines_with(said, "[VRAM]").empty());
  EXPECT_EQ(lines_with(said, "VRAM cleaned up").size(), 1u);
  EXPECT_EQ(json::dumps(messages.back()),
            R"({"id": "r", "type": "response", "success": true, "data": {"status": "reclaimed", "vram": null}})");
}

TEST_F(Server, ThePromptReportLineAndItsKeys) {
  CaptureStderr();
  // 1610612736 bytes are 1.5 * 1024^3, which the line prints as 1.50GB. The report itself passes
  // the same number on in bytes.
  const Json report = server_._prompt_vram_report(1610612736);
  const std::vector<std::string> lines = lines_with(GetCapturedStderr(), "[VRAM]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[sam3_cli] [VRAM] prompt: before=1.50GB peak=")) << lines[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_number_integer()) << key;
  }
  // Compared as a list, so the order of the keys is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"allocated_before", "peak_allocated", "allocated", "reserved", "free",
                                            "total"}));
  EXPECT_EQ(report["allocated_before"], 1610612736);
}

TEST_F(Server, EachPromptResponseCarriesItsOwnReportAndAFailedPromptLeavesNone) {
  // This 1 MiB is in use before the prompt. The handler adds 3 MiB, which is where the peak and
  // the allocation of 4 MiB come from.
  const card::CardBlock before = card::allocate(MiB);
  CaptureStderr();
  // The scripted handler puts no memory figures in its replies, so what the responses carry was
  // added around it. The exception still reaches the caller.
  EXPECT_THROW(test_outside::serve(server_, "add_prompt", "p", {{"frame_index", 0}}), RuntimeError);
  server_.handle_ping("q", Json::object());
  const std::string said = GetCapturedStderr();
  // One progress message, two responses from the prompt and the ping's answer, in that order. Only
  // the two responses carry a report.
  ASSERT_EQ(messages_.size(), 4u);
  EXPECT_FALSE(messages_[0].contains("vram"));
  for (const Json& reply : {messages_[1], messages_[2]}) {
    const Json& vram = reply["data"]["vram"];
    EXPECT_EQ(vram["allocated_before"], MiB);
    EXPECT_EQ(vram["peak_allocated"], 4 * MiB);
    EXPECT_EQ(vram["allocated"], 4 * MiB);
  }
  EXPECT_EQ(json::dumps(messages_[3]["data"]), R"({"status": "ok", "model_loaded": null})");
  EXPECT_FALSE(messages_[3]["data"].contains("vram")) << "the measurement ended with the failed prompt";
  // One line for each response; neither the failure nor the ping adds another.
  EXPECT_EQ(lines_with(said, "[VRAM] prompt: ").size(), 2u);
}

// The 5 MiB block is freed before the 2 MiB one is taken, so the highest use so far is 5 MiB.
// Reporting a peak of 2 MiB is only possible if the peak was reset for this measurement.
TEST_F(Server, ReclaimMeasuresAfterTheCleanUpFromAFreshPeak) {
  {
    const card::CardBlock gone = card::allocate(5 * MiB);
  }
  const card::CardBlock kept = card::allocate(2 * MiB);
  CaptureStderr();
  server_.handle_reclaim_vram("r", Json::object());
  const std::string said = GetCapturedStderr();
  // 2 MiB is about 0.002 of a GiB, so both figures print as 0.00; the exact bytes are checked in
  // the reply below.
  EXPECT_EQ(lines_with(said, "[VRAM] reclaim: before=0.00GB peak=0.00GB").size(), 1u) << said;
  const Json& vram = messages_.back()["data"]["vram"];
  EXPECT_EQ(messages_.back()["data"]["status"], "reclaimed");
  EXPECT_EQ(vram["allocated_before"], 2 * MiB);
  EXPECT_EQ(vram["peak_allocated"], 2 * MiB);
  EXPECT_EQ(vram["reserved"], 2 * MiB);  // the freed 5 MiB went back to the driver
}

TEST_F(Server, AnUnreadableCheckpointCostsOnlyItsPreheatLine) {
  const stdfs::path folder = dir_.path() / "unreadable";
  stdfs::create_directories(folder);
  // Reads of this regular file fail with an I/O error, whoever reads it.
  stdfs::create_symlink("/proc/self/mem", folder / "sam3.1.safetensors");
  std::vector<Json> messages;
  SAM3Server server(folder, 16, 0.5, recording_on_card(messages));
  CaptureStderr();
  // Preheating the weights is optional to a warm-up: when the file cannot be read, the step is
  // logged as skipped with the system's reason, and the command goes on to a successful reply.
  server.handle_warmup("w", WarmupRequest{});
  const std::string said = GetCapturedStderr();
  EXPECT_EQ(lines_with(said, "weight preheat skipped"),
            (std::vector<std::string>{"[sam3_cli] weight preheat skipped " + (folder / "sam3.1.safetensors").string() +
                                      ": Input/output error"}));
  const Json& data = messages.back()["data"];
  EXPECT_EQ(messages.back()["success"], true);
  EXPECT_TRUE(data.contains("sam3_import_sec")) << data;
  // Nothing could be read, so the amount is 0.0, and the key is still there.
  EXPECT_EQ(data["preheat_gb"], 0.0);
}

}  // namespace
}  // namespace twk::sam3_host
