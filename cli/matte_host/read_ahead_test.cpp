// The matting server in-process: the read-ahead of the next request, the
// first-request watcher, and the warm-up with its build ahead and the release.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/proc_handles.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"

namespace twk::matte_host {
namespace {

using ::testing::HasSubstr;
using test_support::eventually;

// What the test engines saw, shared with the test.
struct Seen {
  // Held by the preparer and by count(), because the read-ahead thread can be preparing frames
  // while the test thread polls the counts.
  std::mutex mutex;
  std::map<std::string, int> prepared;  // frame name -> preparations
  std::set<std::string> fail_once;      // frame names whose first preparation fails
  // frames_ahead() hands this to the server, and fill() stops once it holds that many items. At 0,
  // _start_read_ahead returns before it opens a source.
  long long want = 2;
  // _watch_for_first_request calls take_settings once its guards have passed, so the tests read
  // this count as the sign that a watch was started.
  int settings_taken = 0;
  // Counts constructions of both engine types, which shows whether a load adopted an engine built
  // ahead or made another one.
  int made = 0;
  int prebuilt = 0;

  // The subscript adds a zero entry for a frame that was never prepared, so asking about an unread
  // frame gives 0.
  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    return prepared[name];
  }
};
Seen seen;

// Reads ahead: its preparation counts each frame, it asks for `seen.want`
// frames ahead and announces the next request once it has pulled the last frame.
class AheadEngine : public Engine {
 public:
  AheadEngine() { ++seen.made; }
  std::string_view name() const override { return "ahead"; }
  EngineTraits traits() const override { return {.READS_AHEAD = true}; }
  Json load(const Json& /*params*/) override {
    loaded_ = true;
    return {{"engine", "ahead"}};
  }
  void unload() override { loaded_ = false; }
  bool loaded() const override { return loaded_; }
  bool has_take_settings() const override { return true; }
  void take_settings(const Json& /*params*/) override { ++seen.settings_taken; }
  bool has_frames_ahead() const override { return true; }
  long long frames_ahead(long long /*frame_count*/) override { return seen.want; }
  bool has_frame_preparer() const override { return true; }
  Prepare frame_preparer(const EngineKwargs&, const std::optional<CropKwargs>&) override {
    return [](long long index, const std::string& name, const cv::Mat&, const std::optional<cv::Mat>&) {
      std::lock_guard lock(seen.mutex);
      // Counted before the possible throw, so a failed preparation still shows up in count().
      // Tests that wait for a frame to be reached depend on that order.
      ++seen.prepared[name];
      // erase() returns 1 the first time and 0 afterwards, so a frame fails once and the run's own
      // second reading of it succeeds.
      if (seen.fail_once.erase(name) > 0) throw EngineError("preparing " + name + " failed");
      return std::any(index);
    };
  }
  bool has_run() const override { return true; }
  long long run(const RunArgs& args) override {
    long long count = 0;
    while (std::optional<FrameItem> item = args.source->next()) {
      // The preparer returned the index it was given, so this catches an item paired with another
      // frame's preparation, also where held items give way to the rest of the source.
      EXPECT_EQ(std::any_cast<long long>(*item->prepared), item->index);
      args.on_frame(++count, item->name);
    }
    if (args.on_last_window) args.on_last_window();
    return count;
  }

 private:
  bool loaded_ = false;
};

// Builds ahead, counting builds; a warm-up with "fail" fails its build.
class BuildingEngine : public Engine {
 public:
  explicit BuildingEngine(std::string name) : name_(std::move(name)) { ++seen.made; }
  std::string_view name() const override { return name_; }
  Json load(const Json& /*params*/) override {
    loaded_ = true;
    // The flag belongs to the instance, so the load's response tells whether this very object went
    // through prebuild().
    return {{"built_ahead", built_}};
  }
  void unload() override { loaded_ = false; }
  bool loaded() const override { return loaded_; }
  bool has_prebuild() const override { return true; }
  void prebuild(const Json& params) override {
    // Thrown before either build marker changes; the constructor has already raised `made` by
    // then.
    if (params.contains("fail")) throw EngineError("no room for the model");
    built_ = true;
    ++seen.prebuilt;
  }

 private:
  std::string name_;
  bool loaded_ = false;
  bool built_ = false;
};

// Gives each test its own temporary folder, event file and server. The engines' record is shared
// by the whole process, so SetUp resets it and tests can state exact counts.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record holds a mutex and cannot be assigned as a whole, so its fields are reset one by
    // one. A field added to it needs its reset here too.
    seen.prepared.clear();
    seen.fail_once.clear();
    seen.want = 2;
    seen.settings_taken = seen.made = seen.prebuilt = 0;
    stdfs::create_directories(dir_.path() / "frames");
    for (const char* stem : {"a", "b", "c"}) {
      for (int i = 1; i <= 5; ++i) {
        // Fifteen small images, a_000001.png to c_000005.png: each stem serves as a separate
        // request whose frames are counted on their own.
        cv::imwrite((dir_.path() / "frames" / fmt::format("{}_{:06d}.png", stem, i)).string(),
                    cv::Mat(4, 6, CV_8UC3, cv::Scalar(i, 2, 3)));
      }
    }
    channel_ = std::make_shared<app::engine_host::emit_channel::EmitChannel>();
    // The channel writes to a plain file, which lets events() read the server's answers back after
    // a handler returns.
    channel_->fd = ::open((dir_.path() / "events").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    server_ = std::make_unique<MattingServer>("matting", channel_);
  }
  void TearDown() override {
    // The server goes before the descriptor of its channel is closed. The variable is unset
    // because it would otherwise start watchers in later tests of the same process.
    server_.reset();
    ::close(channel_->fd);
    ::unsetenv(std::string(app::engine_host::proc_handles::STOP_FILE_ENV).c_str());
  }

  // Equal arguments build equal maps, which is what lets a later run match an announced request;
  // the stem also picks the output folder.
  Json request(const std::string& stem, int count = 5) const {
    Json frames = Json::array();
    for (int i = 1; i <= count; ++i) frames.push_back(fmt::format("{}_{:06d}.png", stem, i));
    return {{"frames", frames},
            {"frames_dir", (dir_.path() / "frames").string()},
            {"out_dir", (dir_.path() / ("out_" + stem)).string()}};
  }

  std::vector<Json> events() const {
    std::vector<Json> lines;
    // The file is read afresh at each call, one JSON event per line; the empty piece after the
    // last newline is skipped.
    for (const std::string& line : text::split(fs::read_file(dir_.path() / "events"), "\n")) {
      if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
  }
  // Gives the first response with this id, or null when there is none, so a test that looks at an
  // answer must not have used its id earlier.
  Json response(const std::string& id) const {
    for (const Json& event : events()) {
      if (event["type"] == "response" && event["id"] == id) return event["data"];
    }
    return nullptr;
  }

  // The run's frames written, from its response.
  long long run(const std::string& id, const Json& params) {
    server_->handle_run(id, params);
    return response(id)["frames_written"].get<long long>();
  }

  // Leaves a read-ahead of `next` in the slot by way of a three-frame run that carries it under
  // "read_ahead". `next` needs at least two frames, and its second must not have been prepared
  // before in the test.
  void announce_through_a_run(const Json& next) {
    Json first = request("a", 3);
    first["read_ahead"] = next;
    EXPECT_EQ(run("first", first), 3);
    ASSERT_TRUE(server_->has_read_ahead());
    // The thread has read its window.
    const std::string second = next["frames"][1].get<std::string>();
    // With `want` at 2, the second frame is the last of the window. Waiting for it keeps the
    // counts that follow from depending on how fast the thread runs.
    ASSERT_TRUE(eventually([&] { return seen.count(second) == 1; }));
  }

  // Must be called before the load it is meant for, since _watch_for_first_request reads the
  // variable when that load starts.
  stdfs::path use_stop_file() {
    const stdfs::path stop = dir_.path() / "host.stop";
    ::setenv(std::string(app::engine_host::proc_handles::STOP_FILE_ENV).c_str(), stop.c_str(), 1);
    return *app::engine_host::proc_handles::first_request_file(stop.string());
  }

  // Members are destroyed in reverse order, so the folder and the test engines declared above the
  // server outlast it.
  fs::TempDir dir_;
  ScopedTestEngine ahead_{"ahead", [] { return std::make_unique<AheadEngine>(); }};
  ScopedTestEngine build_a_{"build_a", [] { return std::make_unique<BuildingEngine>("build_a"); }};
  ScopedTestEngine build_b_{"build_b", [] { return std::make_unique<BuildingEngine>("build_b"); }};
  std::shared_ptr<app::engine_host::emit_channel::EmitChannel> channel_;
  std::unique_ptr<MattingServer> server_;
};

TEST(SameRequest, KeyByKeyAsParsedJson) {
  const Json a = Json::parse(R"({"frames": ["x", "y"], "mask_threshold": 10, "m": {"p": 1, "q": [1.5]}})");
  // Keys are reordered at both levels, and 1 against 1.0 and 10 against 10.0 match because a float
  // on either side makes both compare as doubles.
  EXPECT_TRUE(detail::same_request(a, Json::parse(R"({"m": {"q": [1.5], "p": 1.0}, "mask_threshold": 10.0, "frames": ["x", "y"]})")));
  EXPECT_FALSE(detail::same_request(a, Json::parse(R"({"frames": ["y", "x"], "mask_threshold": 10, "m": {"p": 1, "q": [1.5]}})")));
  EXPECT_FALSE(detail::same_request(a, Json::parse(R"({"frames": ["x", "y"], "mask_threshold": "10", "m": {"p": 1, "q": [1.5]}})")));
  // A key with a null value still counts: four keys against three fail on size before any value is
  // compared.
  EXPECT_FALSE(detail::same_request(a, Json::parse(R"({"frames": ["x", "y"], "mask_threshold": 10, "m": {"p": 1, "q": [1.5]}, "cancel_file": null})")));
}

TEST_F(Server, AnnouncedRequestRunsOnItsWindowReadAheadAndReadsNothingTwice) {
  server_->handle_load("load", {{"engine", "ahead"}});
  announce_through_a_run(request("b"));
  EXPECT_EQ(run("second", request("b")), 5);
  // The read-ahead prepared frames 1 and 2, and the run pulled 3 to 5 from the same source. A
  // source opened anew would bring frame 1 to 2.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(seen.count(fmt::format("b_{:06d}.png", i)), 1) << i;
  EXPECT_FALSE(server_->has_read_ahead());
  EXPECT_EQ(stdfs::exists(dir_.path() / "out_b"), true);
}

TEST_F(Server, AnotherRequestClosesTheReadAheadAndReadsForItself) {
  server_->handle_load("load", {{"engine", "ahead"}});
  announce_through_a_run(request("b"));
  Json other = request("b");
  // One extra key makes the maps differ, so _take_read_ahead closes the held reading although the
  // frames are the same.
  other["cancel_file"] = (dir_.path() / "cancel").string();
  EXPECT_EQ(run("second", other), 5);
  // Once by the read-ahead that was closed and once by the run reading for itself.
  EXPECT_EQ(seen.count("b_000001.png"), 2);
  EXPECT_FALSE(server_->has_read_ahead());

  // A second announcement replaces the first: the slot holds the second.
  server_->_start_read_ahead(request("c"));
  server_->_start_read_ahead(request("b"));
  // The third preparation of this frame: the first announcement, the run that read for itself, and
  // now this announcement.
  ASSERT_TRUE(eventually([] { return seen.count("b_000002.png") == 3; }));
  EXPECT_EQ(run("third", request("b")), 5);
  // Still 3 after the run, so it used the held items; reading for itself would have made it 4.
  EXPECT_EQ(seen.count("b_000001.png"), 3);
  EXPECT_FALSE(server_->has_read_ahead());
}

TEST_F(Server, FailedReadAheadIsDroppedAndTheRunReadsFromItsFirstFrame) {
  server_->handle_load("load", {{"engine", "ahead"}});
  seen.fail_once = {"b_000002.png"};
  testing::internal::CaptureStderr();
  announce_through_a_run(request("b"));
  EXPECT_EQ(run("second", request("b")), 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[matting_server] read ahead failed, the request reads for itself: "
                             "preparing b_000002.png failed"));
  // Frame 1 was prepared by the read-ahead and again by the run, since take() discards the items
  // held before the failure. Frame 3 was never reached by the read-ahead, so it has one.
  EXPECT_EQ(seen.count("b_000001.png"), 2);
  EXPECT_EQ(seen.count("b_000003.png"), 1);
}

TEST_F(Server, NoneStartsForNoFramesAheadOrABadAnnouncementAndARefusedRunKeepsIt) {
  server_->handle_load("load", {{"engine", "ahead"}});
  server_->_start_read_ahead(request("b"));
  ASSERT_TRUE(server_->has_read_ahead());
  // A refusal of the run's own validation leaves the read-ahead for the next run.
  Json refused = request("b");
  refused["frames_dir"] = (dir_.path() / "missing").string();
  EXPECT_THROW(server_->handle_run("refused", refused), EngineError);
  EXPECT_TRUE(server_->has_read_ahead());

  seen.want = 0;
  // The old read-ahead is dropped before the new request is looked at, so the slot ends up empty
  // even though nothing replaces it.
  server_->_start_read_ahead(request("c"));
  EXPECT_FALSE(server_->has_read_ahead());

  seen.want = 2;
  testing::internal::CaptureStderr();
  // Both bad announcements end as debug text and not as exceptions, because a failed read-ahead
  // must not fail the work that announced it.
  server_->_start_read_ahead(refused);
  server_->_start_read_ahead(Json::array({1}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(server_->has_read_ahead());
  EXPECT_THAT(err, HasSubstr("read ahead not started: frames_dir does not exist: " +
                             (dir_.path() / "missing").string()));
  EXPECT_THAT(err, HasSubstr("read ahead not started: the announced request is a list, not a map"));
}

TEST_F(Server, TheFirstRequestsNoteIsTakenWhileTheEngineLoads) {
  // No stop file: no watcher and no settings taken.
  server_->handle_load("load", {{"engine", "ahead"}});
  EXPECT_EQ(seen.settings_taken, 0);
  // Unloaded first because an engine that is already loaded gets no watcher.
  server_->handle_unload("unload", Json::object());

  const stdfs::path note = use_stop_file();
  Json announced = request("b");
  // The watcher erases this key before it starts reading. Kept, it would give the held request
  // four keys against the run's three, and the two would not match.
  announced["read_ahead"] = request("c");
  // Written before the load: the watcher looks for the note once before it checks whether the load
  // is over, so even an instant load takes it.
  fs::write_atomic(note, json::dumps(announced));
  server_->handle_load("load", {{"engine", "ahead"}});
  EXPECT_EQ(seen.settings_taken, 1);
  EXPECT_FALSE(stdfs::exists(note));
  ASSERT_TRUE(server_->has_read_ahead());
  // The note's own announcement was taken off: the request without it matches.
  EXPECT_EQ(run("first", request("b")), 5);
  EXPECT_EQ(seen.count("b_000001.png"), 1);

  // A load of an engine already loaded starts no watcher.
  fs::write_atomic(note, json::dumps(request("c")));
  server_->handle_load("load", {{"engine", "ahead"}});
  // The guard on a loaded engine returns before any thread starts, so nobody removes the note.
  EXPECT_TRUE(stdfs::exists(note));
  EXPECT_EQ(seen.settings_taken, 1);
}

TEST_F(Server, BadNotesAreRemovedAndALateNoteIsNotRead) {
  const stdfs::path note = use_stop_file();
  fs::write_atomic(note, "{not json");
  testing::internal::CaptureStderr();
  server_->handle_load("load", {{"engine", "ahead"}});
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[matting_server] the first request's note could not be read: "));
  EXPECT_FALSE(stdfs::exists(note));
  EXPECT_FALSE(server_->has_read_ahead());
  server_->handle_unload("unload", Json::object());

  // Valid JSON that is no map gives neither a note nor a fault, so the file is removed without a
  // message.
  fs::write_atomic(note, "[1, 2]");
  testing::internal::CaptureStderr();
  server_->handle_load("load", {{"engine", "ahead"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stdfs::exists(note));
  EXPECT_FALSE(server_->has_read_ahead());
  // The load has answered, so its watcher has ended: a note written now stays.
  fs::write_atomic(note, json::dumps(request("b")));
  // Time for a watcher that had wrongly kept running to look again and take the note.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(stdfs::exists(note));
}

TEST_F(Server, AWatcherStillReadingWhenTheLoadGoesOnNeverReachesTheServer) {
  // A note whose reading waits for a writer, who comes only once the load has answered.
  const stdfs::path note = use_stop_file();
  // The path exists, but opening a FIFO for reading blocks until a writer opens it. That holds the
  // watcher inside read_note, outside the watch's lock, so the load's stop can still close the
  // watch.
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  server_->handle_load("load", {{"engine", "ahead"}});
  ASSERT_TRUE(response("load").is_object());
  // Opening for writing succeeds because the watcher is waiting at the other end, and it releases
  // that thread after the load has closed the watch.
  const int writer = ::open(note.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string text = json::dumps(request("b"));
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  // Lets the released thread parse the note and find the watch closed; it then returns without
  // calling into the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(server_->has_read_ahead());
  EXPECT_EQ(seen.count("b_000001.png"), 0);
}

TEST_F(Server, AReleaseOrALoadWithOtherParametersClosesTheReadAhead) {
  server_->handle_load("load", {{"engine", "ahead"}});
  server_->_start_read_ahead(request("b"));
  // Loading again with the same parameters keeps the read-ahead; the added "variant" in the next
  // load is what closes it.
  server_->handle_load("again", {{"engine", "ahead"}});
  EXPECT_TRUE(server_->has_read_ahead());
  server_->handle_load("other", {{"engine", "ahead"}, {"variant", 2}});
  EXPECT_FALSE(server_->has_read_ahead());
  server_->_start_read_ahead(request("b"));
  server_->handle_unload("unload", Json::object());
  EXPECT_FALSE(server_->has_read_ahead());
}

TEST_F(Server, WarmupBuildsAheadAndTheLoadAdoptsIt) {
  server_->handle_warmup("w1", {{"engine", "build_a"}});
  const Json data = response("w1");
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(data.begin().key(), "imported");
  const Json& imported = data["imported"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : imported.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this also relies on Json keeping its keys in
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"torch", "torchvision", "diffusers", "transformers"}));
  EXPECT_GE(imported["torch"].get<double>(), 0.0);
  EXPECT_EQ(imported["diffusers"], -1.0);
  EXPECT_TRUE(data["built_ahead"].is_number());
  EXPECT_EQ(data["cuda_initialised"], false);
  EXPECT_TRUE(server_->has_prebuilt());
  server_->handle_load("load", {{"engine", "build_a"}});
  EXPECT_EQ(response("load"), Json({{"status", "loaded"}, {"built_ahead", true}}));
  // The warm-up's construction is the only one, so the load took over that object.
  EXPECT_EQ(seen.made, 1);
  EXPECT_FALSE(server_->has_prebuilt());

  // Holding an engine, a warm-up builds nothing, whatever it names.
  server_->handle_warmup("w2", {{"engine", "build_a"}});
  EXPECT_TRUE(response("w2")["built_ahead"].is_null());
  EXPECT_EQ(seen.made, 1);
}

TEST_F(Server, WarmupsThatBuildNothing) {
  testing::internal::CaptureStderr();
  const std::vector<Json> cases = {Json::object(), {{"engine", "nope"}}, {{"engine", "fake_gradient"}},
                                   {{"engine", "strands_mix"}}, {{"engine", "build_a"}, {"fail", 1}}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server_->handle_warmup("w" + std::to_string(i), cases[i]);
    EXPECT_TRUE(response("w" + std::to_string(i))["built_ahead"].is_null()) << cases[i];
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[matting_server] warmup: torchvision did not import (a native host has no "
                             "Python library torchvision to load)"));
  EXPECT_THAT(err, HasSubstr("[matting_server] warmup: build_a could not be built ahead (no room for the model)"));
  // Two pieces mean the text occurs exactly once: of the five cases, just the failing build
  // reports this.
  EXPECT_EQ(text::split(err, "could not be built ahead").size(), 2u);
  EXPECT_FALSE(server_->has_prebuilt());
}

TEST_F(Server, TheLastBuildAheadWinsAndAnUnloadLetsItGo) {
  server_->handle_warmup("w1", {{"engine", "build_a"}});
  server_->handle_warmup("w2", {{"engine", "build_b"}});
  EXPECT_EQ(seen.made, 2);
  // Loading the other engine drops the one built ahead and makes a fresh one.
  server_->handle_load("load", {{"engine", "build_a"}});
  // The slot held build_b, so build_a is constructed anew, the third engine made, and has no build
  // of its own to report.
  EXPECT_EQ(response("load"), Json({{"status", "loaded"}, {"built_ahead", false}}));
  EXPECT_EQ(seen.made, 3);
  server_->handle_unload("u1", Json::object());
  EXPECT_EQ(response("u1"), Json({{"status", "unloaded"}}));

  server_->handle_warmup("w3", {{"engine", "build_b"}});
  EXPECT_TRUE(server_->has_prebuilt());
  // No engine is loaded at this point, so the unload has only the one built ahead to let go.
  server_->handle_unload("u2", Json::object());
  EXPECT_FALSE(server_->has_prebuilt());
  EXPECT_FALSE(server_->is_loaded());
}

}  // namespace
}  // namespace twk::matte_host
