// The matting host: its parts directly, and the program as a real child process
// over its real pipes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <csignal>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cli/matte_host/engines/fake_gradient.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace twk::matte_host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void write_frames(const stdfs::path& dir, const std::vector<std::string>& names, int w = 16,
                  int h = 8) {
  stdfs::create_directories(dir);
  for (const std::string& name : names) {
    cv::imwrite((dir / name).string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)));
  }
}

std::vector<std::string> frame_names(int count, const std::string& stem = "frame_", int first = 1001) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("{}{:06d}.png", stem, first + i));
  return names;
}

std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- parts -----------------------------------------------------------------

TEST(GradientPicture, RampShiftsThreePixelsPerFrameAndWraps) {
  cv::Mat first = gradient_picture(2, 256, 0);
  EXPECT_EQ(first.at<unsigned char>(1, 0), 0);
  EXPECT_EQ(first.at<unsigned char>(1, 255), 255);
  cv::Mat second = gradient_picture(2, 256, 1);
  EXPECT_EQ(second.at<unsigned char>(0, 0), 253);
  EXPECT_EQ(second.at<unsigned char>(0, 3), 0);
  const auto row = [](const cv::Mat& m) {
    return std::vector<int>(m.begin<unsigned char>(), m.begin<unsigned char>() + m.cols);
  };
  EXPECT_THAT(row(gradient_picture(1, 5, 0)), ElementsAre(0, 63, 127, 191, 255));
  EXPECT_THAT(row(gradient_picture(1, 4, 0)), ElementsAre(0, 85, 170, 255));
  EXPECT_EQ(cv::countNonZero(gradient_picture(3, 1, 7)), 0);
  // Width 10, position 4: a shift of 12 is a shift of 2.
  EXPECT_EQ(row(gradient_picture(1, 10, 4)), [&] {
    std::vector<int> plain = row(gradient_picture(1, 10, 0));
    std::rotate(plain.begin(), plain.end() - 2, plain.end());
    return plain;
  }());
}

TEST(AlphaOutPath, NamesTheFrameInTheFoldersOwnNaming) {
  const stdfs::path out = "/clip/alpha/layer_3";
  EXPECT_EQ(_alpha_out_path(out, "frame_001036.png"), out / "layer_3_001036.png");
  EXPECT_EQ(_alpha_out_path(out, "plate_001036.jpg", "exr"), out / "layer_3_001036.exr");
  EXPECT_EQ(_alpha_out_path(out, "shot.1001.exr"), out / "layer_3_001001.png");
  EXPECT_EQ(_alpha_out_path(out, "clean.jpg", ".png"), out / "clean.png");
  EXPECT_EQ(_alpha_out_path(out, "clean.jpg", "png"), out / "clean.png");
}

TEST(SupportMaskPath, AbsentForMissingOrEmptyEntries) {
  const Json names = {"a.png", "", nullptr};
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 0), stdfs::path("/m/a.png"));
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 1), std::nullopt);
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 2), std::nullopt);
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 3), std::nullopt);
  EXPECT_EQ(_support_mask_path(std::nullopt, names, 0), std::nullopt);
}

TEST(PrepareMask, ThresholdCutsAboveAndMorphologyComesLast) {
  cv::Mat mask = (cv::Mat_<unsigned char>(1, 4) << 0, 127, 128, 255);
  cv::Mat cut = _prepare_mask(mask.clone(), {.threshold = Json(127.9), .preprocess = std::nullopt,
                                             .policy = std::nullopt, .morph = std::nullopt});
  EXPECT_THAT(std::vector<int>(cut.begin<unsigned char>(), cut.end<unsigned char>()),
              ElementsAre(0, 0, 255, 255));
  cv::Mat same = _prepare_mask(mask.clone(), {});
  EXPECT_EQ(cv::countNonZero(same != mask), 0);

  cv::Mat dot = cv::Mat::zeros(9, 9, CV_8UC1);
  dot.at<unsigned char>(4, 4) = 255;
  cv::Mat grown = _prepare_mask(dot.clone(), {.threshold = std::nullopt, .preprocess = Json::object(),
                                      .policy = std::nullopt, .morph = Json{{"dilate", 2}}});
  EXPECT_GT(cv::countNonZero(grown), 1);
  cv::Mat dropped = _prepare_mask(dot, {.threshold = std::nullopt,
                                        .preprocess = Json{{"dots", 4}},
                                        .policy = std::nullopt, .morph = std::nullopt});
  EXPECT_EQ(cv::countNonZero(dropped), 0);
}

TEST(ReadMask, UnreadableFileNamesThePath) {
  try {
    _read_mask("/nowhere/mask.png");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "could not read mask /nowhere/mask.png");
  }
}

TEST(SweepStaging, RemovesOnlyTopLevelStagingFiles) {
  fs::TempDir dir;
  const stdfs::path out = dir.path();
  for (const char* name : {"layer_1_001036.tmp.png", "layer_1_001036.png", "notes.tmp"}) {
    std::ofstream(out / name) << "x";
  }
  stdfs::create_directories(out / "sub");
  std::ofstream(out / "sub" / "a.tmp.png") << "x";
  stdfs::create_directories(out / "dir.tmp.png");
  std::vector<std::string> lines;
  _sweep_staging(out, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_THAT(listing(out), ElementsAre("dir.tmp.png", "layer_1_001036.png", "notes.tmp", "sub"));
  EXPECT_TRUE(stdfs::exists(out / "sub" / "a.tmp.png"));
  EXPECT_THAT(lines, ElementsAre("removed staging file from an interrupted run: layer_1_001036.tmp.png"));
}

TEST(PathText, NormalisesLikeThePathType) {
  EXPECT_EQ(path_text("out//a/./b/"), "out/a/b");
  EXPECT_EQ(path_text("/x/../y"), "/x/../y");
  EXPECT_EQ(path_text("./"), ".");
  EXPECT_EQ(py_str(Json(1001)), "1001");
  EXPECT_EQ(py_str(Json(1001.0)), "1001.0");
}

// A server whose protocol lines go nowhere, holding the test engine.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = std::make_shared<app::engine_host::emit_channel::EmitChannel>();
    channel_->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    server_ = std::make_unique<MattingServer>("matting", channel_);
    server_->handle_load("r1", {{"engine", "fake_gradient"}});
    write_frames(dir_.path() / "frames", frame_names(4));
    stdfs::create_directories(dir_.path() / "masks");
    stdfs::create_directories(dir_.path() / "marks");
  }
  void TearDown() override { ::close(channel_->fd); }

  Json valid() const {
    return {{"frames", frame_names(4)},
            {"frames_dir", (dir_.path() / "frames").string()},
            {"out_dir", (dir_.path() / "out").string()}};
  }

  fs::TempDir dir_;
  std::shared_ptr<app::engine_host::emit_channel::EmitChannel> channel_;
  std::unique_ptr<MattingServer> server_;
};

TEST_F(ServerFixture, EveryRefusalOfTheRunRequest) {
  const std::string frames = (dir_.path() / "frames").string();
  const std::string masks = (dir_.path() / "masks").string();
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    Json changes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"frames", nullptr}}, "run with no frames"},
      {{{"frames", Json::array()}}, "run with no frames"},
      {{{"frames_dir", missing}}, "frames_dir does not exist: " + missing},
      {{{"masks_dir", missing}, {"masks", {"a", "b", "c", "d"}}}, "masks_dir does not exist: " + missing},
      {{{"masks_dir", masks}, {"masks", Json::array()}}, "masks_dir given without a list of mask names"},
      {{{"masks_dir", masks}, {"masks", {"a", "b", "c"}}}, "3 mask names for 4 frames"},
      {{{"hint_dir", missing}}, "hint_dir does not exist: " + missing},
      {{{"crop_windows", {1, 2}}, {"plate_size", {1080, 1920}}}, "2 crop windows for 4 frames"},
      {{{"crop_windows", {1, 2, 3, 4}}, {"plate_size", {1080}}}, "crop windows without a plate size"},
      {{{"crop_windows", {1, 2, 3, 4}}}, "crop windows without a plate size"},
      {{{"lower_to_fit", true}, {"crop_windows", {1, 2, 3, 4}}, {"plate_size", {1080, 1920}}},
       "fake_gradient has no lower resolution to run at"},
      {{{"lower_to_fit", true}}, "fake_gradient has no lower resolution to run at"},
  };
  for (const Case& c : cases) {
    Json params = valid();
    for (const auto& [key, value] : c.changes.items()) params[key] = value;
    try {
      server_->_parse_run(params, {}, true);
      ADD_FAILURE() << "accepted: " << json::dumps(params);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.what(), c.text) << json::dumps(c.changes);
    }
  }
}

TEST_F(ServerFixture, ParseKeepsWhatTheEngineTakes) {
  Json params = valid();
  params["frames"] = {1001, 1002, 1003, 1004};
  params["marks_dir"] = (dir_.path() / "nowhere").string();  // the test engine takes no marks
  params["masks"] = {"a.png"};                                  // unexamined without masks_dir
  params["crop_windows"] = {nullptr, nullptr, nullptr, nullptr};
  params["plate_size"] = {1080.0, 1920.0};
  const _RunRequest run = server_->_parse_run(params, {}, true);
  EXPECT_THAT(run.names, ElementsAre("1001", "1002", "1003", "1004"));
  EXPECT_EQ(run.total, 4);
  EXPECT_EQ(run.engine_kwargs, EngineKwargs{});
  ASSERT_TRUE(run.crop_kwargs);
  EXPECT_EQ(run.crop_kwargs->plate_size, (PlateSize{1080, 1920}));
  EXPECT_EQ(run.mask_names, Json({"a.png"}));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "out"));  // a dry parse touches nothing
}

// A second engine that reports while loading, for the swap refusal and the
// load's status reports.
class ReportingEngine : public Engine {
 public:
  std::string_view name() const override { return "reporting"; }
  Json load(const Json& /*params*/) override {
    on_load_status("half way", 0.5);
    on_load_status("weights in", std::nullopt);
    _loaded = true;
    return {{"engine", "reporting"}};
  }
  void unload() override { _loaded = false; }
  bool loaded() const override { return _loaded; }
  bool has_on_load_status() const override { return true; }

 private:
  bool _loaded = false;
};

TEST_F(ServerFixture, HoldsOneEngineAndReportsTheLoadsStatus) {
  static const bool registered = [] {
    register_engine_for_tests("reporting", [] { return std::make_unique<ReportingEngine>(); });
    return true;
  }();
  ASSERT_TRUE(registered);
  EXPECT_EQ(server_->snapshot(), "fake_gradient");
  try {
    server_->handle_load("r2", {{"engine", "reporting"}});
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(),
                 "this host holds 'fake_gradient' and cannot swap to 'reporting' in place; the "
                 "parent must recycle the process");
  }
  try {
    server_->handle_load("r3", Json::object());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "unknown engine ''; have: fake_gradient, reporting");
  }
  server_->handle_unload("r4", Json::object());
  EXPECT_FALSE(server_->is_loaded());
  EXPECT_EQ(server_->snapshot(), std::nullopt);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto channel = std::make_shared<app::engine_host::emit_channel::EmitChannel>();
  channel->fd = pipe_fds[1];
  MattingServer server("matting", channel);
  server.handle_load("r5", {{"engine", "reporting"}, {"vram_fraction", 0.85}});
  ::close(pipe_fds[1]);
  process::LineReader reader(pipe_fds[0]);
  std::vector<Json> events;
  while (auto line = reader.read_line()) events.push_back(json::parse(*line));
  ::close(pipe_fds[0]);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["type"], "stage");
  EXPECT_EQ(events[1], Json({{"type", "progress"}, {"id", "r5"}, {"current", 500}, {"total", 1000},
                             {"message", "half way"}}));
  EXPECT_EQ(events[2], Json({{"type", "stage"}, {"id", "r5"}, {"message", "weights in"}}));
  EXPECT_EQ(events[3]["data"], Json({{"status", "loaded"}, {"engine", "reporting"}}));
}

TEST_F(ServerFixture, MissingFramesDirIsAMissingKey) {
  Json params = valid();
  params.erase("frames_dir");
  EXPECT_THROW(server_->_parse_run(params), KeyError);
}

TEST_F(ServerFixture, ReaderGivesFramesInOrderWithMasksAndStopsAtAFailure) {
  const std::vector<std::string> names = frame_names(10);
  cv::imwrite((dir_.path() / "masks" / "m.png").string(), cv::Mat(8, 16, CV_8UC1, cv::Scalar(200)));
  write_frames(dir_.path() / "frames", names);
  // Frame 5's mask is missing: items 0 to 4 arrive, then the failure.
  std::vector<std::optional<std::string>> masks(10, std::string("m.png"));
  masks[1] = std::nullopt;
  masks[5] = "gone.png";
  auto source = server_->_read_frames({.frames_dir = dir_.path() / "frames",
                                       .names = names,
                                       .masks_dir = dir_.path() / "masks",
                                       .mask_names = masks,
                                       .mask = {.threshold = Json(127), .preprocess = std::nullopt,
                                                .policy = std::nullopt, .morph = std::nullopt},
                                       .as_float32 = false});
  std::vector<long long> seen;
  try {
    while (auto item = source->next()) {
      seen.push_back(item->index);
      ASSERT_TRUE(item->mask);
      EXPECT_EQ(cv::countNonZero(*item->mask), item->index == 1 ? 0 : 8 * 16);
    }
    FAIL() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.what(), "could not read mask " + (dir_.path() / "masks" / "gone.png").string());
  }
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4));
}

TEST_F(ServerFixture, ReaderClosedEarlyOrNeverPulled) {
  auto idle = server_->_read_frames({.frames_dir = dir_.path() / "frames", .names = frame_names(4)});
  idle->close();
  auto source = server_->_read_frames({.frames_dir = dir_.path() / "frames", .names = frame_names(4)});
  ASSERT_TRUE(source->next());
  source->close();
  EXPECT_FALSE(source->next());
  auto empty = server_->_read_frames({.frames_dir = dir_.path() / "frames", .names = {}});
  EXPECT_FALSE(empty->next());
}

// ---- the program -------------------------------------------------------------

class Host {
 public:
  explicit Host(std::map<std::string, std::string> extra = {}) {
    auto env = process::current_environment();
    for (auto& [k, v] : extra) env[k] = v;
    child_ = process::spawn({MATTE_HOST, "--env", "matting"},
                            {.env = env, .in = process::Stream::Pipe, .out = process::Stream::Pipe,
                             .err = process::Stream::Pipe});
    out_ = std::make_unique<process::LineReader>(child_.stdout_fd());
    err_thread_ = std::thread([this] {
      process::LineReader err(child_.stderr_fd());
      while (auto line = err.read_line()) {
        std::lock_guard lock(mutex_);
        stderr_lines_.push_back(*line);
      }
    });
  }
  ~Host() {
    child_.stop(1s);
    if (err_thread_.joinable()) err_thread_.join();
  }

  void send(const Json& request) {
    ASSERT_TRUE(child_.write_stdin(json::dumps(request) + "\n"));
  }
  // The next protocol line; every line must be JSON.
  std::optional<Json> next(std::chrono::milliseconds timeout = 60s) {
    bool timed_out = false;
    auto line = out_->read_line_for(timeout, timed_out);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // Lines of one request up to its response, heartbeats left out.
  std::vector<Json> until_response() {
    std::vector<Json> events;
    while (auto event = next()) {
      if ((*event)["type"] == "heartbeat") continue;
      events.push_back(*event);
      if ((*event)["type"] == "response") break;
    }
    return events;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mutex_);
    return stderr_lines_;
  }
  process::Child& child() { return child_; }

 private:
  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
  std::thread err_thread_;
  std::mutex mutex_;
  std::vector<std::string> stderr_lines_;
};

TEST(MatteHostProgram, Transcript) {
  fs::TempDir dir;
  const stdfs::path frames = dir.path() / "frames";
  const stdfs::path masks = dir.path() / "masks";
  const stdfs::path out = dir.path() / "alpha" / "layer_2";
  const std::vector<std::string> names = frame_names(3);
  write_frames(frames, names);
  stdfs::create_directories(masks);
  for (const std::string& name : names) {
    cv::imwrite((masks / name).string(), cv::Mat(8, 16, CV_8UC1, cv::Scalar(255)));
  }
  stdfs::create_directories(out);
  std::ofstream(out / "layer_2_001001.tmp.0a1b2c.png") << "half";

  Host host;
  auto ready = host.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, Json({{"type", "server_ready"}}));

  host.send({{"id", "a1"}, {"command", "load"}, {"params", {{"engine", "nope"}}}});
  auto events = host.until_response();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["success"], false);
  EXPECT_EQ(events[0]["data"]["error"], "unknown engine 'nope'; have: fake_gradient");
  EXPECT_EQ(events[0]["error"], events[0]["data"]["error"]);

  host.send({{"id", "a2"}, {"command", "load"},
             {"params", {{"engine", "fake_gradient"}, {"vram_fraction", 0.85}}}, {"cpu", {{"threads", 2}}}});
  events = host.until_response();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "stage");
  EXPECT_EQ(events[1], Json({{"type", "response"}, {"id", "a2"}, {"success", true},
                             {"data", {{"status", "loaded"}, {"engine", "fake_gradient"},
                                       {"weights", nullptr}}}}));

  host.send({{"id", "a3"}, {"command", "load"}, {"params", {{"engine", "mematte"}}}});
  events = host.until_response();
  EXPECT_THAT(events.back()["data"]["error"].get<std::string>(), StartsWith("unknown engine 'mematte'"));

  host.send({{"id", "a4"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string() + "/"},
                         {"masks_dir", masks.string()}, {"masks", names}, {"mask_threshold", 127}}}});
  events = host.until_response();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "stage");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[1 + i], Json({{"type", "progress"}, {"id", "a4"}, {"current", i + 1},
                                   {"total", 3}, {"message", names[i]}}));
  }
  const Json& data = events[4]["data"];
  EXPECT_EQ(data["status"], "ok");
  EXPECT_EQ(data["frames_written"], 3);
  EXPECT_EQ(data["out_dir"], out.string());
  EXPECT_THAT(listing(out), ElementsAre("layer_2_001001.png", "layer_2_001002.png", "layer_2_001003.png"));
  const cv::Mat second = cv::imread((out / "layer_2_001002.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::countNonZero(second != gradient_picture(8, 16, 1)), 0);

  host.send({{"id", "a5"}, {"command", "warmup"}, {"params", Json::object()}});
  events = host.until_response();
  EXPECT_EQ(events.back()["data"]["error"], "unknown command 'warmup'");

  host.send({{"id", "shutdown"}, {"command", "shutdown"}, {"params", Json::object()}});
  events = host.until_response();
  EXPECT_EQ(events.back()["success"], true);
  EXPECT_FALSE(host.next(20s));  // the output ends
  EXPECT_EQ(host.child().wait_for(20s), 0);
  const auto err = host.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.front(), "[matting_server] CUDA kernel cache: the driver's own");
  for (const std::string& line : err) EXPECT_THAT(line, StartsWith("[matting_server] "));
  EXPECT_THAT(err, testing::Contains(
                       "[matting_server] removed staging file from an interrupted run: "
                       "layer_2_001001.tmp.0a1b2c.png"));
}

TEST(MatteHostProgram, BadLinesHeartbeatsAndTheStopFile) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(6);
  write_frames(dir.path() / "frames", names);
  const stdfs::path stop = dir.path() / "host.stop";
  Host host({{"TARNWICK_MATTING_HEARTBEAT_SEC", "0.1"}, {"TARNWICK_STOP_FILE", stop.string()}});
  ASSERT_TRUE(host.next());
  ASSERT_TRUE(host.child().write_stdin("not json\n[1, 2]\n"));
  EXPECT_EQ((*host.next())["type"], "error");
  EXPECT_EQ((*host.next())["type"], "error");
  host.send({{"id", "m"}, {"command", "memory_preflight"}, {"params", Json::object()}});
  EXPECT_EQ(host.until_response().back()["data"]["error"], "memory preflight before load");
  host.send({{"id", "r"}, {"command", "run"}, {"params", Json::object()}});
  EXPECT_EQ(host.until_response().back()["data"]["error"], "run before load");

  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  host.send({{"id", "m2"}, {"command", "memory_preflight"}, {"params", Json::object()}});
  EXPECT_EQ(host.until_response().back()["data"], Json::object());
  host.send({{"id", "slow"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
                         {"out_dir", (dir.path() / "out").string()}, {"frame_ms", 150}}}});
  int heartbeats = 0;
  while (auto event = host.next()) {
    if ((*event)["type"] == "heartbeat") {
      EXPECT_EQ((*event)["id"], "slow");
      EXPECT_TRUE((*event)["idle_sec"].is_number());
      ++heartbeats;
    }
    if ((*event)["type"] == "response") break;
  }
  EXPECT_GT(heartbeats, 0);
  // Idle, the host ends once its stop file appears.
  std::ofstream(stop) << "stop";
  EXPECT_EQ(host.child().wait_for(30s), 0);
}

TEST(MatteHostProgram, CancelFileStopsTheRunAfterTheCurrentFrame) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(40);
  write_frames(dir.path() / "frames", names);
  const stdfs::path out = dir.path() / "layer_1";
  const stdfs::path cancel = dir.path() / "cancel";
  Host host;
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  host.send({{"id", "r"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
                         {"out_dir", out.string()}, {"cancel_file", cancel.string()},
                         {"frame_ms", 200}}}});
  long long last = 0;
  std::optional<Json> event;
  while ((event = host.next())) {
    if ((*event)["type"] == "progress") {
      last = (*event)["current"].get<long long>();
      if (last == 2) std::ofstream(cancel) << "stop";
    }
    if ((*event)["type"] == "response") break;
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["success"], false);
  EXPECT_EQ((*event)["data"]["error"], "Job cancelled");
  // The frame under way when the file appeared is the last one.
  EXPECT_GE(last, 2);
  EXPECT_LE(last, 3);
  EXPECT_EQ(static_cast<long long>(listing(out).size()), last);
  // The host serves on after a failed request.
  host.send({{"id", "u"}, {"command", "unload"}, {"params", Json::object()}});
  EXPECT_EQ(host.until_response().back()["data"], Json({{"status", "unloaded"}}));
}

TEST(MatteHostProgram, KilledRunLeavesWholeFramesAndTheNextRunSweeps) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(200);
  write_frames(dir.path() / "frames", names, 320, 240);
  const stdfs::path out = dir.path() / "layer_4";
  Json run = {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
              {"out_dir", out.string()}};
  {
    Host host;
    ASSERT_TRUE(host.next());
    host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
    host.until_response();
    host.send({{"id", "r"}, {"command", "run"}, {"params", run}});
    while (auto event = host.next()) {
      if ((*event)["type"] == "progress" && (*event)["current"] == 20) break;
    }
    ::kill(host.child().pid(), SIGKILL);
    host.child().wait_for(20s);
  }
  // What a kill between the writer's two steps leaves.
  std::ofstream(out / "layer_4_001150.tmp.abcdef.png") << "half";
  for (const std::string& name : listing(out)) {
    if (name.find(".tmp.") != std::string::npos) continue;
    const cv::Mat alpha = cv::imread((out / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(alpha.empty()) << name;
    EXPECT_EQ(alpha.size(), cv::Size(320, 240));
  }
  Host host;
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  run["frames"] = {names[0]};
  host.send({{"id", "r"}, {"command", "run"}, {"params", run}});
  EXPECT_EQ(host.until_response().back()["success"], true);
  for (const std::string& name : listing(out)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

}  // namespace
}  // namespace twk::matte_host
