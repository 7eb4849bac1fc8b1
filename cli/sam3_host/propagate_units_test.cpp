// propagate in this process over a scripted tracker: what the walk counts,
// where it stops and why, the keyframe passes, the reply and the progress text.

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/cli/sam3_frame_feed.hpp"
#include "app/cli/sam3_frame_guard.hpp"
#include "app/cli/sam3_size_gate.hpp"
#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_guard.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/runtime/card.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace stdfs = std::filesystem;
constexpr int SIDE = 16;

// One step of a scripted stream: a frame with a mask for each id, or a failure.
struct Step {
  long long frame = 0;
  std::vector<std::int64_t> ids = {1};
  std::function<void()> fail;  // thrown from next() instead of the frame
};
using Script = std::vector<Step>;

class ScriptedStream : public sam3::PropagationStream {
 public:
  // Works on its own copy of the script, so a later request starts from the first step again. The
  // close counter belongs to the predictor, which must outlive the stream.
  ScriptedStream(Script script, std::shared_ptr<sam3::InferenceState> state, bool reverse,
                 std::function<void(long long)> on_frame, int* closes)
      : script_(std::move(script)), state_(std::move(state)), reverse_(reverse), on_frame_(std::move(on_frame)),
        closes_(closes) {}
  std::optional<sam3::StreamRecord> next() override {
    if (at_ >= script_.size()) return std::nullopt;
    // The position moves on before the guard or a failure can cut in, so a frame stopped there is
    // used up and another next() would go on with the step after it.
    const Step& step = script_[at_++];
    // As the tracker does: the frame guard first.
    const auto hook = state_->hooks.find(std::string(sam3::FRAME_GUARD_ENTRY));
    // A true answer ends the stream exactly as a finished script does; the stream gives no reason,
    // so the caller has to learn of the stop from the guard.
    if (hook != state_->hooks.end() && (*hook->second)(step.frame, reverse_)) return std::nullopt;
    if (step.fail) step.fail();
    if (on_frame_) on_frame_(step.frame);
    sam3::StreamRecord record{.frame_index = step.frame};
    record.outputs.out_binary_masks = at::ones({static_cast<long long>(step.ids.size()), 1, SIDE, SIDE}, at::kBool);
    record.outputs.out_obj_ids = step.ids;
    record.outputs.out_probs = at::full({static_cast<long long>(step.ids.size())}, 0.75);
    return record;
  }
  void close() override { ++*closes_; }

 private:
  Script script_;
  std::size_t at_ = 0;
  std::shared_ptr<sam3::InferenceState> state_;
  bool reverse_;
  std::function<void(long long)> on_frame_;
  int* closes_;
};

// A predictor whose streams follow a script per direction.
class ScriptedPredictor : public sam3::Sam3VideoPredictor {
 public:
  // Logs the direction before any refusal, so `requests` holds refused directions as well. Looking
  // up the script with [] turns a direction the test left out into an empty one, whose stream ends
  // at the first next().
  std::unique_ptr<sam3::PropagationStream> handle_stream_request(const Json& request) override {
    const std::string direction = request.at("propagation_direction").get<std::string>();
    requests.push_back(direction);
    if (refuse.count(direction) != 0) refuse.at(direction)();
    return std::make_unique<ScriptedStream>(scripts[direction], _all_inference_states.at("s1").state,
                                            direction == "backward", on_frame, &closes);
  }
  std::map<std::string, Script> scripts;
  std::map<std::string, std::function<void()>> refuse;
  std::function<void(long long)> on_frame;
  std::vector<std::string> requests;
  int closes = 0;
};

// The video model without frame files behind it: features are always ready.
class Featureless : public sam3::Sam3VideoModel {
 public:
  using Sam3VideoModel::Sam3VideoModel;
  void _prepare_backbone_feats(sam3::InferenceState&, std::int64_t, bool) override {}
};

// A tracker model whose keyframe re-run fails.
class FailingRefine : public sam3::TrackerModel {
 public:
  std::pair<sam3::OutputEntry, at::Tensor> _run_single_frame_inference(sam3::TrackingState&,
                                                                       const sam3::SingleFrameArgs&) override {
    throw ValueError("no memory to fuse");
  }
};

// What the host writes to standard error while `run` runs.
std::string stderr_of(const std::function<void()>& run) {
  // Text buffered earlier belongs to the old target. The flush after run() matters for the same
  // reason: it has to happen while the descriptor still points at the file.
  std::fflush(stderr);
  fs::TempDir dir("twk-sam3-stderr-");
  const std::string path = (dir.path() / "err").string();
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), STDERR_FILENO);
  run();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);
  return fs::read_file(path);
}

// Joins a real server to the scripted predictor over one session, s1. Emitted messages pile up in
// messages_, which the helpers filter, and the outside calls are stubs that build no plan. state_
// is shared with the predictor's session table, so what a test changes in it is what the walk
// works on.
class Propagate : public ::testing::Test {
 protected:
  Propagate()
      : server_(dir_.path(), 16, 0.5,
                {.emit = [this](const Json& m) {
                   std::lock_guard lock(mutex_);
                   messages_.push_back(m);
                 },
                 .breadcrumb = [](std::string_view, const Json&, std::string_view) {},
                 .exit_if_context_poisoned = [](const std::exception&, const std::function<void(std::string_view)>&) {},
                 .device_type = "cpu",
                 .component_lookup = {std::getenv("TWK_BUILD_DIR")},
                 .cap_card = [] {},
                 .free_ram_share = [] { return std::int64_t{1} << 30; },
                 .may_build = [](std::string_view) { return false; },
                 .existing_plan = [](const std::string&, const std::string&, std::int64_t, const Json&) {
                   return std::shared_ptr<Plan>();
                 },
                 .build_plan = [](models::nn::Module&, const std::string&, const SAM3Server::Reporter&, std::int64_t,
                                  const Json&) { return std::shared_ptr<Plan>(); }}) {
    predictor_->model = std::make_shared<Featureless>(sam3::Config{});
    state_->num_frames = 50;
    state_->video_width = SIDE;
    state_->video_height = SIDE;
    predictor_->_all_inference_states["s1"] = {state_};
    server_.residency().use_models({.video_predictor = predictor_});
    server_.video_sessions().activate("s1");
  }

  // An object bucket with stored keyframe masks on `keyframes`.
  std::shared_ptr<sam3::TrackingState> bucket(std::int64_t obj_id, const std::vector<long long>& keyframes) {
    auto state = std::make_shared<sam3::TrackingState>();
    state->obj_ids = {obj_id};
    state->session = state_;
    for (const long long frame : keyframes) {
      state->output_dict->cond_frame_outputs[frame] = std::make_shared<sam3::OutputEntry>(
          sam3::OutputEntry{{"pred_masks_high_res", at::full({1, 1, SIDE, SIDE}, 4.0)}});
    }
    state_->sam2_inference_states.push_back(state);
    return state;
  }

  // The response's data of a propagate request.
  Json propagate(Json params) {
    messages_.clear();
    test_outside::serve(server_, "propagate", "p", params);
    EXPECT_EQ(messages_.back()["type"], "response");
    return messages_.back()["data"];
  }
  std::vector<long long> published(bool with_confidence = true) const {
    std::vector<long long> frames;
    for (const Json& m : messages_) {
      // Walked frames carry a confidence and frames taken from stored keyframe masks do not, so
      // the flag picks one kind or the other.
      if (m["type"] == "frame_mask" && m.contains("confidence") == with_confidence) {
        frames.push_back(m["frame_index"].get<long long>());
      }
    }
    return frames;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> lines;
    for (const Json& m : messages_) {
      if (m["type"] == "progress") lines.push_back(m["message"].get<std::string>());
    }
    return lines;
  }

  // Declaration order matters: server_ is built from dir_ and its emit writes through mutex_ and
  // messages_, so these come first and are destroyed after it. predictor_ and state_ may follow,
  // since they are used in the constructor's body, when all members exist.
  fs::TempDir dir_{"twk-sam3-propagate-"};
  std::mutex mutex_;
  std::vector<Json> messages_;
  SAM3Server server_;
  std::shared_ptr<ScriptedPredictor> predictor_ = std::make_shared<ScriptedPredictor>();
  std::shared_ptr<sam3::InferenceState> state_ = std::make_shared<sam3::InferenceState>();
};

Script frames(long long first, long long last) {
  Script script;
  // Both ends are included and the direction follows from their order: frames(0, 5) has six steps,
  // frames(12, 5) counts down through eight, and frames(0, 0) has one.
  for (long long f = first; first <= last ? f <= last : f >= last; f += first <= last ? 1 : -1) script.push_back({f});
  return script;
}

TEST_F(Propagate, FramesOutsideTheRangeAreOnlyEvictedAndBothDirectionsCountTheirAnchor) {
  for (long long f = 0; f < 50; ++f) state_->cached_frame_outputs[f][1] = std::make_shared<sam3::OutputEntry>();
  std::map<long long, long long> oldest_cached;
  predictor_->on_frame = [&](long long frame) { oldest_cached[frame] = state_->cached_frame_outputs.begin()->first; };
  predictor_->scripts["forward"] = frames(0, 49);
  const Json reply = propagate({{"start_frame", 20}, {"end_frame", 40}, {"forward_only", true}});
  std::vector<long long> in_range;
  for (long long f = 20; f <= 40; ++f) in_range.push_back(f);
  EXPECT_EQ(published(), in_range);
  // When frame 10 is asked for, entries 0 to 5 are already gone, so eviction ran while frames
  // below start_frame were being handled.
  EXPECT_EQ(oldest_cached.at(10), 6) << "frame 9 was evicted though outside the range";
  EXPECT_EQ(reply, (Json{{"mask_count", 21}, {"frame_count", 21}, {"obj_ids", {1}}, {"partial", false},
                         {"walked", {20, 40}}}));
  EXPECT_EQ(progress().size(), 21u);

  // Four records of two objects each cover the frames 9, 10 and 11. The counts below follow:
  // mask_count is 4, one per record and not per object, frame_count is 3 for the distinct frames,
  // and the ids come back sorted.
  predictor_->scripts = {{"forward", {{10, {7, 2}}, {11, {7, 2}}}}, {"backward", {{10, {7, 2}}, {9, {7, 2}}}}};
  const Json both = propagate({{"start_frame_index", 10}});
  EXPECT_EQ(both["mask_count"], 4) << "frame 10 is handed over once per direction";
  EXPECT_EQ(both["frame_count"], 3);
  EXPECT_EQ(both["obj_ids"], (Json{2, 7}));
  EXPECT_EQ(progress().size(), 4u);
  EXPECT_EQ(progress().back().substr(0, 10), "Frame 3/50");
  EXPECT_EQ(app::cli::sam3_frame_feed::Feed::aimed(), std::make_pair(std::optional<long long>(10), true));
}

TEST_F(Propagate, TheGuardStopsTheWalkWithTheLastPublishedFrameToResumeFrom) {
  struct Case {
    bool frame_guard;
    int samples;
    std::map<std::string, Script> scripts;
    Json resume_frame;
    std::vector<std::string> requests;
  };
  // In the first case the hook sees pressure before frame 0, so nothing is published, resume_frame
  // is null and backward is not requested. In the second the check comes after a frame and needs
  // three samples: forward is empty and ends normally, then backward publishes 12, 11 and 10 and
  // stops, to resume from 10.
  for (const Case& c : std::vector<Case>{
           {true, 1, {{"forward", frames(0, 5)}, {"backward", frames(0, 0)}}, nullptr, {"forward"}},
           {false, 3, {{"forward", {}}, {"backward", frames(12, 5)}}, 10, {"forward", "backward"}},
       }) {
    predictor_->model->supports_external_frame_guard = c.frame_guard;
    predictor_->scripts = c.scripts;
    predictor_->requests.clear();
    predictor_->closes = 0;
    // Every reading is under pressure: no card has that much free.
    const Json reply = propagate({{"vram_guard_min_free_gb", 1e9}, {"vram_guard_samples", c.samples}});
    EXPECT_EQ(reply["partial"], true) << reply;
    EXPECT_EQ(reply["stop"]["resume_frame"], c.resume_frame) << reply;
    EXPECT_FALSE(reply.contains("walked"));
    EXPECT_EQ(predictor_->requests, c.requests);
    // One close in both cases, though the second opens two streams: the forward stream that ran
    // dry is not closed, the stopped one is.
    EXPECT_EQ(predictor_->closes, 1);
    EXPECT_TRUE(state_->hooks.empty()) << "the hook leaves with its direction";
  }

  // A hook something else put in its place stays.
  const auto theirs = std::make_shared<sam3::FrameGuard>([](std::int64_t, bool) { return false; });
  // The swap is made inside next(), so whatever cleans up after the direction finds an entry that
  // is not the host's own. It answers false, which lets frame 1 through.
  predictor_->on_frame = [&](long long) { state_->hooks[std::string(sam3::FRAME_GUARD_ENTRY)] = theirs; };
  predictor_->scripts = {{"forward", frames(0, 1)}, {"backward", {}}};
  EXPECT_EQ(propagate(Json::object())["partial"], false);
  EXPECT_EQ(state_->hooks.at(std::string(sam3::FRAME_GUARD_ENTRY)), theirs);
}

TEST_F(Propagate, RunningOutOfCardMemoryStopsWithAPartialReply) {
  for (const std::function<void()>& oom : std::vector<std::function<void()>>{
           [] { throw models::runtime::OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 MiB"); },
           [] { throw RuntimeError("CUDA out of memory. Tried to allocate 8.00 GiB"); },
       }) {
    // Frames 0 and 1 are published and frame 2 fails. The resume frame is the last published one
    // plus the offset, 1 + 100 = 101, and the backward pass is not asked for.
    predictor_->scripts = {{"forward", {{0}, {1}, {2, {1}, oom}}}, {"backward", frames(0, 0)}};
    predictor_->requests.clear();
    const Json reply = propagate({{"frame_offset", 100}});
    EXPECT_EQ(reply["partial"], true);
    EXPECT_EQ(reply["stop"]["resume_frame"], 101);
    EXPECT_EQ(reply["stop"]["direction"], "forward");
    EXPECT_EQ(reply["stop"]["reason"].get<std::string>().rfind("CUDA OOM fallback: CUDA out of memory.", 0), 0u);
    EXPECT_EQ(predictor_->requests, std::vector<std::string>{"forward"});
  }
}

TEST_F(Propagate, EmptyMemoryAndMissingKeysEndADirectionWhileOtherFailuresFailTheRequest) {
  const auto missing = [] { throw KeyError("frame_index"); };
  const auto empty = [] { throw RuntimeError("tracker has No Prompts yet"); };
  // Forward ends at the missing key, so frame 3 is not reached, yet backward still runs and
  // publishes frame 0 before its own failure. That gives 0, 1, 0 and a reply that is not partial.
  predictor_->scripts = {{"forward", {{0}, {1}, {2, {1}, missing}, {3}}}, {"backward", {{0}, {1, {1}, empty}}}};
  std::string said = stderr_of([&] { EXPECT_EQ(propagate({})["partial"], false); });
  EXPECT_EQ(published(), (std::vector<long long>{0, 1, 0}));
  EXPECT_NE(said.find("forward propagation: cached_frame_outputs missing key 'frame_index' — expected when forward "
                      "didn't cover all frames, skipping"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("backward propagation raised empty-memory error (tracker has No Prompts yet) — expected for "
                      "multiplex, continuing"),
            std::string::npos);

  // Here the failure comes from asking for the stream and not from walking it, which has its own
  // wording and leaves out the line for a finished backward pass.
  predictor_->refuse["backward"] = [] { throw RuntimeError("no points on any frame"); };
  said = stderr_of([&] { EXPECT_EQ(propagate({})["partial"], false); });
  EXPECT_NE(said.find("backward propagation: empty memory bank (no points on any frame) — expected for multiplex "
                      "backward without points/mask, skipping"),
            std::string::npos);
  EXPECT_EQ(said.find("after backward pass (cleaned)"), std::string::npos);

  predictor_->refuse.clear();
  predictor_->model->supports_external_frame_guard = true;
  // A RuntimeError with unrelated text is not absorbed: it leaves serve(), and the session must
  // still end up without a hook.
  predictor_->scripts = {{"forward", {{0}, {1, {1}, [] { throw RuntimeError("kernel failed"); }}}}};
  EXPECT_THROW(test_outside::serve(server_, "propagate", "p", Json::object()), RuntimeError);
  EXPECT_TRUE(state_->hooks.empty());
}

TEST_F(Propagate, KeyframesTheWalkMissedArePublishedFromTheirStoredMasks) {
  // Object 3 has keyframes 0 and 5 and the walk yields 0 and 1, so keyframe 5 is the one left over
  // inside the range up to 9. Two walked masks and this one make the count of 3.
  bucket(3, {0, 5});
  predictor_->scripts = {{"forward", {{0, {3}}, {1, {3}}}}};
  for (const bool refine : {true, false}) {
    const Json reply = propagate({{"forward_only", true}, {"end_frame", 9}, {"refine_cond_frames", refine}});
    EXPECT_EQ(published(false), std::vector<long long>{5}) << "frame 0 was walked; no memory to refine from";
    EXPECT_EQ(reply["mask_count"], 3);
    EXPECT_EQ(reply["frame_count"], 3);
  }

  // With memory to refine from, a failing re-run is logged by its type and
  // the stored masks stand in.
  predictor_->model->tracker->model = std::make_shared<FailingRefine>();
  // An entry outside the keyframes is the memory that makes the host try the re-run. The request
  // below leaves refine_cond_frames out, so the expected log line also shows that refining is on
  // by default.
  state_->sam2_inference_states[0]->output_dict->non_cond_frame_outputs[1] =
      std::make_shared<sam3::OutputEntry>(sam3::OutputEntry{{"pred_masks_high_res", at::full({1, 1, SIDE, SIDE}, 4.0)}});
  const std::string said = stderr_of([&] { propagate({{"forward_only", true}, {"end_frame", 9}}); });
  EXPECT_NE(said.find("cond-frame refine failed (ValueError: no memory to fuse) — using stored key masks"),
            std::string::npos)
      << said;
  EXPECT_EQ(published(false), std::vector<long long>{5});
}

TEST_F(Propagate, TheSizeGatesLostFramesAreKeyedByTheObjectIdAsText) {
  const auto gate = app::cli::sam3_size_gate::install(*predictor_->model);
  server_.residency().use_models({.video_predictor = predictor_, .size_gate = gate});
  const auto tracked = bucket(3, {});
  // Frame 2 reports 10.0 against 1000.0 elsewhere and is the one counted as lost. The offset makes
  // it 1002 in the reply, under the object id 3 and not the index 0 passed here.
  predictor_->on_frame = [&](long long frame) { gate->keeps(*tracked, 0, frame, frame == 2 ? 10.0 : 1000.0); };
  predictor_->scripts = {{"forward", {{1, {3}}, {2, {3}}, {3, {3}}}}};
  const Json reply = propagate({{"forward_only", true}, {"frame_offset", 1000}});
  EXPECT_EQ(reply["lost_frames"], (Json{{"3", {1002}}}));
}

TEST(PropagateProgress, TheMessageCountsFramesAndTellsTheRateAndTimeLeft) {
  struct Case {
    long long total;
    int steps;
    std::vector<Json> expected;
  };
  // The clock stands at about 4.196 s for one distinct frame, printed as 4.20s/frame. With 80
  // frames 79 remain, and 79 * 4.196 is about 331 s, hence 5:31. A total of 0 sends nothing. Two
  // steps on one frame leave the rate at 4.20, since it goes by distinct frames, and no time
  // remains.
  for (const Case& c : std::vector<Case>{
           {80, 1, {{{"current", 1}, {"total", 80}, {"message", "Frame 1/80 - 4.20s/frame - ETA 5:31"}}}},
           {0, 1, {}},
           {1, 2, {{{"current", 1}, {"total", 1}, {"message", "Frame 1/1 - 4.20s/frame - ETA 0:00"}}}},
       }) {
    PropagationRun run(PropagateRequest{}, [] { return std::nullopt; }, nullptr);
    std::vector<Json> sent;
    run.progress = [&](long long current, long long total, std::string_view message) {
      sent.push_back({{"current", current}, {"total", total}, {"message", message}});
    };
    run.plan_frame_total = c.total;
    run.frames_seen = {10};
    for (int i = 0; i < c.steps; ++i) run.work_seen.insert({i == 1, 10});
    run.t_prop_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(4196);
    run._emit_progress();
    EXPECT_EQ(sent, c.expected) << c.total;
  }
}

TEST_F(Propagate, ALongWalkKeepsTheCardsMemoryBounded) {
  ASSERT_TRUE(models::runtime::device_present());
  auto tracked = bucket(1, {0});
  std::int64_t highest = 0;
  const std::int64_t before = models::runtime::memory_allocated();
  predictor_->on_frame = [&](long long frame) {
    auto entry = std::make_shared<sam3::OutputEntry>();
    for (const std::string_view field : SAM3Server::HEAVY_MEMORY_FIELDS) {
      (*entry)[std::string(field)] = models::runtime::tensors::to_device(at::zeros({64, 64}), "cuda");
    }
    (*entry)["pred_masks"] = models::runtime::tensors::to_device(at::zeros({16, 16}), "cuda");
    // Both containers get the same entry, so its card memory comes back only once the fields are
    // erased from it or both let go of it.
    tracked->output_dict->non_cond_frame_outputs[frame] = entry;
    state_->cached_frame_outputs[frame][1] = entry;
    highest = std::max(highest, models::runtime::memory_allocated() - before);
  };
  state_->num_frames = 2000;
  predictor_->scripts = {{"forward", frames(1, 1999)}};
  propagate({{"forward_only", true}, {"refine_cond_frames", false}});
  // 4 * 64 * 64 * 4 = 65536 bytes, the size of four 64x64 float tensors, so the ceiling of 40
  // below is 2.5 MiB.
  const std::int64_t heavy = 4 * 64 * 64 * 4;
  // About the spatial reach plus the protected frames hold heavy fields; without
  // eviction all 2000 would.
  EXPECT_LT(highest, 40 * heavy);
  // The floor shows that the entries really took card memory; without it an empty walk would pass.
  EXPECT_GT(highest, 5 * heavy);
}

}  // namespace
}  // namespace twk::sam3_host
