// The matting host's own commands against the built program, over its real
// pipes: warm-up, the strands mix's recover, trimap flow, guarded walks,
// temporal smoothing, unload, and the stop that ends long work.

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/trimap_mark_local_flow.hpp"
#include "app/names.hpp"
#include "cli/matte_host/served_host_test.hpp"
#include "core/fs.hpp"

namespace twk::matte_host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view part) {
  // Keeps the order of the lines and counts a line once however often the part occurs in it, so
  // the size of the result is a number of lines.
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

cv::Mat texture(int dx, int size = 96) {
  // The 32 spare pixels leave a margin of 16 on each side, so dx may run from -16 to 16 before the
  // window leaves the noise.
  cv::Mat noise(size + 32, size + 32, CV_8UC1);
  // The fixed seed gives the same noise for the same size on every call, so two textures differ by
  // their shift alone and the true motion between them is known.
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  // The window starts dx further left, which moves the picture dx pixels to the right: from
  // texture(0) to texture(2) the horizontal flow is +2.
  return noise(cv::Rect(16 - dx, 16, size, size)).clone();
}

Json pair_job(const std::string& from, const std::string& to, const std::string& path) {
  Json entry = Json::object();
  // The pair sits one level down, under "job", in each element of the command's jobs list.
  entry["job"] = {{"from", from}, {"to", to}, {"path", path}};
  return entry;
}

void write16(const stdfs::path& path, const cv::Mat& alpha) {
  cv::Mat sixteen;
  // Takes alpha from 0 to 1. 0 and 1 survive the trip exactly, while 0.5 is stored as 32768 and
  // reads back as about 0.500008, so mixed values are compared with a tolerance.
  alpha.convertTo(sixteen, CV_16U, 65535.0);
  cv::imwrite(path.string(), sixteen);
}

cv::Mat read_alpha(const stdfs::path& path) {
  cv::Mat picture = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  // The divisor follows the depth the file was stored with, so 16-bit and 8-bit pictures both come
  // back as 0 to 1.
  picture.convertTo(picture, CV_32F, picture.depth() == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0);
  return picture;
}

TEST(MatteHostCommands, WarmupSaysWhetherACardContextExists) {
  {
    ServedHost host;
    const Json data = host.answer("w1", "warmup", {{"engine", "strands_mix"}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    // ElementsAre also fixes the order of the keys in the answer, not just their presence.
    EXPECT_THAT(keys, ElementsAre("imported", "built_ahead", "cuda_initialised"));
    EXPECT_GE(data["imported"]["torch"].get<double>(), 0.0);
    EXPECT_EQ(data["imported"]["torchvision"], -1.0);
    EXPECT_EQ(data["imported"]["diffusers"], -1.0);
    EXPECT_EQ(data["imported"]["transformers"], -1.0);
    EXPECT_TRUE(data["built_ahead"].is_null());
    // Still false after the first warm-up: warming up must not be what creates the context.
    EXPECT_EQ(data["cuda_initialised"], false);
    // The base's card cap before a refused preflight makes the context.
    EXPECT_EQ(host.answer("p", "memory_preflight", Json::object())["error"], "memory preflight before load");
    // True now because of the preflight above, which made a context although it was refused; the
    // second warm-up only reports what it finds.
    EXPECT_EQ(host.answer("w2", "warmup", Json::object())["cuda_initialised"], true);
    host.events("s", "shutdown", Json::object());
    EXPECT_EQ(host.child().wait_for(20s), 0);
    const auto err = host.stderr_lines();
    // Two warm-ups with three libraries each that answer -1: torchvision, diffusers and
    // transformers.
    EXPECT_EQ(lines_with(err, " did not import (").size(), 6u);
    EXPECT_THAT(err, Contains("[matting_server] warmup: diffusers did not import (a native host has no "
                              "Python library diffusers to load)"));
    // One warning for two warm-ups: the first found no context, the second found the one left by
    // the preflight.
    EXPECT_EQ(lines_with(err, "WARNING: warmup created a CUDA context; that must not happen").size(), 1u);
  }
  // The same preflight on a host set to have no card leaves no context behind, so the warm-up
  // after it says false and writes no warning.
  ServedHost no_card(std::map<std::string, std::string>{{"TARNWICK_SIMULATED_CARD", "0"}});
  EXPECT_EQ(no_card.answer("p", "memory_preflight", Json::object())["error"], "memory preflight before load");
  EXPECT_EQ(no_card.answer("w", "warmup", Json::object())["cuda_initialised"], false);
  no_card.stop();
  EXPECT_TRUE(lines_with(no_card.stderr_lines(), "WARNING").empty());
}

TEST(MatteHostCommands, RecoverMixesMarkedFramesAndKeepsMEMatteElsewhere) {
  fs::TempDir dir;
  const stdfs::path in = dir.path() / "in";
  const stdfs::path review = dir.path() / "review";
  stdfs::create_directories(in);
  stdfs::create_directories(review);
  cv::Mat mematte(8, 8, CV_32FC1, cv::Scalar(0.0F));
  // Solid in columns 0 to 3 and empty in columns 4 to 7, so one frame shows both what a mix keeps
  // and what it replaces.
  mematte(cv::Rect(0, 0, 4, 8)).setTo(1.0F);
  const cv::Mat edge(8, 8, CV_32FC1, cv::Scalar(0.5F));
  for (const char* disk : {"1", "2", "3"}) write16(in / fmt::format("m{}.png", disk), mematte);
  // The one base whose suffix differs from that of its recover path, so r4.png is compared by its
  // pixels below and not by its bytes.
  write16(in / "m4.tif", mematte);
  write16(in / "e2.png", edge);
  const auto item = [&](int disk, bool mix, bool with_edge, const std::string& mematte_file) {
    // The disk number is sent as text on purpose; the host has to turn "1002" into a number before
    // it can report it.
    Json entry = {{"disk", std::to_string(1000 + disk)}, {"mix", mix}, {"mematte", (in / mematte_file).string()},
                  {"recover", (review / fmt::format("r{}.png", disk)).string()}};
    if (with_edge) entry["edge_light"] = (in / "e2.png").string();
    return entry;
  };
  ServedHost host;
  // Sent with no items either, so this also pins that the missing engine is reported first.
  EXPECT_EQ(host.answer("r0", "recover", Json::object())["error"], "recover before load");
  EXPECT_EQ(host.answer("l", "load", {{"engine", "strands_mix"}}), Json({{"status", "loaded"}}));
  EXPECT_EQ(host.answer("r1", "recover", {{"items", Json::array()}})["error"], "recover without frames");
  const std::vector<Json> events =
      host.events("r2", "recover", {{"items", {item(1, false, false, "m1.png"), item(2, true, true, "m2.png"),
                                            item(3, true, false, "m3.png"), item(4, false, false, "m4.tif")}}});
  // One stage, four progress events and the answer.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]["type"], "stage");
  for (int i = 1; i <= 4; ++i) {
    // Progress comes in the order of the items, whichever worker finishes first.
    EXPECT_EQ(events[i], Json({{"type", "progress"}, {"id", "r2"}, {"current", i}, {"total", 4},
                               {"message", fmt::format("frame {}", 1000 + i)}}));
  }
  const Json& data = events[5]["data"];
  EXPECT_EQ(data["status"], "ok");
  EXPECT_EQ(data["frames"], 4);
  // Frame 1002 alone. Frame 1003 asked for a mix too, but had no Edge Light picture and kept its
  // base.
  EXPECT_EQ(data["mixed"], 1);
  // Carried over as it is; mixed: the solid half kept, the rest Edge Light's.
  EXPECT_EQ(fs::read_file(review / "r1.png"), fs::read_file(in / "m1.png"));
  const cv::Mat mixed = read_alpha(review / "r2.png");
  // Row 4, column 1 lies in the solid half and stays 1; column 6 was 0 in the base and takes the
  // 0.5 of the edge picture.
  EXPECT_FLOAT_EQ(mixed.at<float>(4, 1), 1.0F);
  EXPECT_NEAR(mixed.at<float>(4, 6), 0.5F, 1e-4);
  // An exact zero is fair here, as the base holds just 0 and 1, which 16 bits store without loss.
  EXPECT_EQ(cv::norm(read_alpha(review / "r3.png"), mematte, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(read_alpha(review / "r4.png"), mematte, cv::NORM_INF), 0.0);

  // With a mix asked for and a good edge picture at hand, a missing base is still an error and not
  // a skipped frame.
  const Json bad = host.answer("r3", "recover", {{"items", {item(5, true, true, "gone.png")}}});
  EXPECT_EQ(bad["error"], "unreadable MEMatte frame 1005");
  host.stop();
  EXPECT_THAT(host.stderr_lines(),
              Contains("[matting_server] recover: frame 1003 unreadable or mismatched, MEMatte kept"));
  // Frame 1003 wrote the single line; frame 1005 failed before there was a result to call skipped.
  EXPECT_EQ(lines_with(host.stderr_lines(), "unreadable or mismatched").size(), 1u);
}

TEST(MatteHostCommands, FlowWalksAndSmoothingServeAnyEngineAndRefuseEmptyWork) {
  fs::TempDir dir;
  std::vector<std::string> plates;
  for (int i = 0; i < 3; ++i) {
    plates.push_back((dir.path() / fmt::format("plate_{:06d}.png", 1001 + i)).string());
    // Shifts of 0, 2 and 4 pixels, so each plate lies 2 pixels to the right of the one before it.
    cv::imwrite(plates.back(), texture(2 * i));
  }
  Json jobs = Json::array();
  for (int i = 0; i < 5; ++i) {
    // Alternates between plates 0 to 1 and 1 to 2, so all five pairs hold the same motion of 2
    // pixels and write to files of their own.
    jobs.push_back(pair_job(plates[i % 2], plates[i % 2 + 1], (dir.path() / fmt::format("pair{}.flo", i)).string()));
  }
  ServedHost host(std::map<std::string, std::string>{{"TARNWICK_CPU_THREADS", "3"}});
  EXPECT_EQ(host.answer("l", "load", {{"engine", "fake_gradient"}})["status"], "loaded");
  const std::vector<std::pair<std::string, Json>> refusals = {
      {"trimap_flow", Json::object()}, {"trimap_guarded_walks", {{"walks", nullptr}}},
      {"temporal_smooth", {{"targets", Json::array()}}}};
  const std::vector<std::string> texts = {"trimap_flow without pairs", "trimap_guarded_walks without walks",
                                          "temporal_smooth without frames"};
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const std::vector<Json> events = host.events("n" + std::to_string(i), refusals[i].first, refusals[i].second);
    // A single event means the refusal came before any stage was announced.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["error"], texts[i]);
  }
  // A size that is no whole number fails before any event.
  const std::vector<Json> bad_size = host.events("s", "trimap_flow", {{"jobs", jobs}, {"size", {96, "wide"}}});
  ASSERT_EQ(bad_size.size(), 1u);
  EXPECT_EQ(bad_size[0]["success"], false);

  const std::vector<Json> flow = host.events("f", "trimap_flow", {{"jobs", jobs}, {"size", {96, 96}}});
  // One stage, five progress events and the answer.
  ASSERT_EQ(flow.size(), 7u);
  EXPECT_EQ(flow[0]["type"], "stage");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(flow[i]["message"], "pair");
  const Json& data = flow[6]["data"];
  EXPECT_EQ(data["pairs_written"], 5);
  // Five pairs but three workers: the width is held to the thread count given to the host above.
  EXPECT_EQ(data["workers"], 3);
  const cv::Mat pair = app::trimap_mark_local_flow::read_flo(dir.path() / "pair0.flo");
  // Channel 0 is the horizontal flow. The middle 48 by 48 pixels are averaged, which leaves out
  // the borders, where the shifted plates show different content.
  EXPECT_NEAR(cv::mean(pair(cv::Rect(24, 24, 48, 48)))[0], 2.0, 0.3);

  const stdfs::path mark = dir.path() / "mark.png";
  cv::Mat disc = cv::Mat::zeros(96, 96, CV_8UC1);
  cv::circle(disc, {48, 48}, 16, cv::Scalar(255), cv::FILLED);
  cv::imwrite(mark.string(), disc);
  const Json walks = host.answer(
      "g", "trimap_guarded_walks",
      {{"walks", Json::array({Json{{"id", 4}, {"kind", "background"}, {"frames", {0, 2}}, {"mark", mark.string()}}})},
       {"frames", plates}, {"size", {96, 96}}, {"cache_dir", (dir.path() / "cache").string()},
       {"out_dir", (dir.path() / "walks").string()}});
  // The walk's frames 0 and 2 are positions in the plates list, while the events name disk frames.
  // Frame 1001 holds the mark itself and so is not listed as carried.
  EXPECT_EQ(walks["events"], Json::parse(R"({"4": [{"frame": 1002, "state": "carried"},
                                                    {"frame": 1003, "state": "carried"}]})"));
  EXPECT_EQ(walks["workers"], 3);
  EXPECT_TRUE(stdfs::exists(dir.path() / "walks" / "4" / "4_001003.png"));
  const std::vector<Json> no_frames = host.events("g2", "trimap_guarded_walks", {{"walks", Json::array({Json{{"id", 1}}})}});
  // The stage comes first because this command looks for its frames after announcing it; the error
  // is the KeyError's text, the quoted key.
  EXPECT_EQ(no_frames.front()["type"], "stage");
  EXPECT_EQ(no_frames.back()["data"]["error"], "'frames'");

  const stdfs::path mematte = dir.path() / "mematte";
  stdfs::create_directories(mematte);
  Json plate_map = Json::object();
  for (int i = 0; i < 3; ++i) {
    plate_map[std::to_string(1001 + i)] = plates[i];
    // The mattes are flat at 0, 0.3 and 0.6. The middle one is also the mean of the three, so
    // smoothing it over a radius of 1 should leave it at 0.3.
    write16(mematte / app::names::seq_name(mematte, 1001 + i, "png"), cv::Mat(96, 96, CV_32FC1, cv::Scalar(0.3 * i)));
  }
  const std::vector<Json> smooth = host.events(
      "t", "temporal_smooth",
      {{"targets", {1002}}, {"mematte_dir", mematte.string()}, {"size", {96, 96}}, {"plates", plate_map},
       {"cache_dir", (dir.path() / "cache").string()}, {"radius", 1}});
  // Smoothing announces no stage: one progress event for the one target, then the answer.
  ASSERT_EQ(smooth.size(), 2u);
  EXPECT_EQ(smooth[0], Json({{"type", "progress"}, {"id", "t"}, {"current", 1}, {"total", 1}, {"message", "frame"}}));
  EXPECT_EQ(smooth[1]["data"]["frames_written"], 1);
  const cv::Mat smoothed = read_alpha(mematte / "smoothed" / "smoothed_001002.png");
  EXPECT_NEAR(smoothed.at<float>(48, 48), 0.3F, 0.01);

  EXPECT_EQ(host.answer("u", "unload", Json::object()), Json({{"status", "unloaded"}}));
  EXPECT_EQ(host.answer("l2", "load", {{"engine", "strands_mix"}}), Json({{"status", "loaded"}}));
  // The engine loaded after the unload is the one asked: a strands mix recovers review frames but
  // refuses a run.
  EXPECT_EQ(host.answer("r", "run", Json::object())["error"], "strands_mix publishes no frames");
}

TEST(MatteHostCommands, AStopEndsLongWorkWithoutAnAnswer) {
  fs::TempDir dir;
  const stdfs::path stop = dir.path() / "host.stop";
  const std::string a = (dir.path() / "a.png").string();
  const std::string b = (dir.path() / "b.png").string();
  cv::imwrite(a, texture(0, 128));
  cv::imwrite(b, texture(3, 128));
  Json jobs = Json::array();
  // Many more pairs than can be done in the moment between the first progress event and the stop,
  // so the stop lands in the middle of the work.
  for (int i = 0; i < 3000; ++i) {
    jobs.push_back(pair_job(a, b, (dir.path() / fmt::format("p{}.flo", i)).string()));
  }
  {
    ServedHost host(std::map<std::string, std::string>{{"TARNWICK_STOP_FILE", stop.string()}, {"TARNWICK_CPU_THREADS", "2"}});
    host.send({{"id", "f"}, {"command", "trimap_flow"}, {"params", {{"jobs", jobs}, {"size", {128, 128}}}}});
    // Waiting for a first progress event shows that the work has begun; a stop written earlier
    // could end the host before it reached the command.
    while (std::optional<Json> event = host.next(20s)) {
      if ((*event)["type"] == "progress") break;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the host next looks.
    std::ofstream(stop) << "stop";
    std::vector<Json> rest;
    while (std::optional<Json> event = host.next(20s)) rest.push_back(*event);
    // Progress may still arrive after the stop, but an answer may not, and the host then ends with
    // 0 as on a normal shutdown.
    for (const Json& event : rest) EXPECT_NE(event["type"], "response");
    EXPECT_EQ(host.child().wait_for(20s), 0);
  }
  // The next host is given the same stop path and must not find the file there when it starts; it
  // is written again once the request has been sent.
  stdfs::remove(stop);

  // With the stop and the cancel file both there, the stop ends the smoothing.
  const stdfs::path mematte = dir.path() / "mematte";
  stdfs::create_directories(mematte);
  Json plates = Json::object();
  for (int disk = 1; disk <= 3; ++disk) {
    // Odd frames use one plate and even frames the other, so neighbouring frames differ by a real
    // motion.
    plates[std::to_string(disk)] = disk % 2 == 0 ? b : a;
    write16(mematte / app::names::seq_name(mematte, disk, "png"), cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5)));
  }
  const stdfs::path cancel = dir.path() / "cancel";
  // In place before the host starts, so the cancel is already waiting when the smoothing makes its
  // first check.
  std::ofstream(cancel) << "cancel";
  ServedHost host(std::map<std::string, std::string>{{"TARNWICK_STOP_FILE", stop.string()}});
  host.send({{"id", "t"}, {"command", "temporal_smooth"},
             {"params", {{"targets", {1, 2, 3}}, {"mematte_dir", mematte.string()}, {"size", {1024, 1024}},
                         {"plates", plates}, {"cache_dir", (dir.path() / "cache").string()}, {"radius", 2},
                         {"cancel_file", cancel.string()}}}});
  std::ofstream(stop) << "stop";
  std::vector<Json> rest;
  while (std::optional<Json> event = host.next(30s)) rest.push_back(*event);
  for (const Json& event : rest) EXPECT_NE(event["type"], "response") << event;
  EXPECT_EQ(host.child().wait_for(20s), 0);
}

// A host whose answers cannot be written (a full stream) has served no one:
// it ends as a failure naming the stream, not 0 in silence.
TEST(MatteHostStream, AnAnswerThatCannotBeWrittenEndsTheHostAsAFailure) {
  const std::string program = test_support::built_program("matte_host");
  // Every write to /dev/full fails for lack of space. The program's path arrives as $0, the first
  // argument after the script, and as the last command of the pipe its exit code becomes the
  // shell's.
  process::Child child = process::spawn(
      {"/bin/sh", "-c", "printf '%s\\n' '{\"id\": \"p\", \"command\": \"ping\"}' | exec \"$0\" >/dev/full", program},
      {.err = process::Stream::Pipe});
  // stderr is read to its end before the wait, so the child cannot hang on a full pipe while the
  // test waits for it.
  process::LineReader reader(child.stderr_fd());
  std::vector<std::string> lines;
  while (const std::optional<std::string> line = reader.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 1);
  EXPECT_THAT(lines, ::testing::Contains("[matting_server] the protocol stream is closed: the parent no longer reads"));
}

}  // namespace
}  // namespace twk::matte_host
