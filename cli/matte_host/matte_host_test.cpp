// The matting host: its parts directly, and the program as a real child process
// over its real pipes.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/image/frame_sequence.hpp"
#include "app/image/matte_review/frame_store.hpp"
#include "cli/matte_host/engines/fake_gradient.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_process.hpp"

namespace twk::matte_host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// Writes one flat three-channel picture for each name, creating the folder first and replacing
// files that are already there. The matrix takes rows before columns, so the default is 16 wide
// and 8 high. The mask tests count on that size when they expect 8 * 16 marked pixels.
void write_frames(const stdfs::path& dir, const std::vector<std::string>& names, int w = 16,
                  int h = 8) {
  stdfs::create_directories(dir);
  for (const std::string& name : names) {
    cv::imwrite((dir / name).string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)));
  }
}

// Numbers run upward from `first` and are padded to six digits, so frame_names(2) gives
// frame_001001.png and frame_001002.png. A count of 0 gives an empty list.
std::vector<std::string> frame_names(int count, const std::string& stem = "frame_", int first = 1001) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("{}{:06d}.png", stem, first + i));
  return names;
}

// Directory iteration has no promised order, so the names are sorted before tests compare them as
// a list. Folders and links in `dir` are listed as well, but their contents are not.
std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- parts -----------------------------------------------------------------

TEST(GradientPicture, RampShiftsThreePixelsPerFrameAndWraps) {
  // At width 256 the ramp of position 0 holds its own column number, which makes a shift readable
  // from a single pixel.
  cv::Mat first = gradient_picture(2, 256, 0);
  EXPECT_EQ(first.at<unsigned char>(1, 0), 0);
  EXPECT_EQ(first.at<unsigned char>(1, 255), 255);
  cv::Mat second = gradient_picture(2, 256, 1);
  // Position 1 moves the ramp three columns to the right: column 0 now holds what was in column
  // 253, and the ramp's 0 has moved to column 3.
  EXPECT_EQ(second.at<unsigned char>(0, 0), 253);
  EXPECT_EQ(second.at<unsigned char>(0, 3), 0);
  const auto row = [](const cv::Mat& m) {
    return std::vector<int>(m.begin<unsigned char>(), m.begin<unsigned char>() + m.cols);
  };
  // The steps are cut to whole values, not rounded: at width 5 they are 0, 63.75, 127.5, 191.25
  // and 255, and the picture holds 63, 127 and 191 in the middle. Width 4 divides evenly into
  // steps of 85.
  EXPECT_THAT(row(gradient_picture(1, 5, 0)), ElementsAre(0, 63, 127, 191, 255));
  EXPECT_THAT(row(gradient_picture(1, 4, 0)), ElementsAre(0, 85, 170, 255));
  // A single column has no second end to climb to, so the ramp must settle on 0 there, whatever
  // the position.
  EXPECT_EQ(cv::countNonZero(gradient_picture(3, 1, 7)), 0);
  // Width 10, position 4: a shift of 12 is a shift of 2.
  EXPECT_EQ(row(gradient_picture(1, 10, 4)), [&] {
    // The expected row is built from position 0 by moving its last two values to the front, which
    // is a shift of two columns to the right.
    std::vector<int> plain = row(gradient_picture(1, 10, 0));
    std::rotate(plain.begin(), plain.end() - 2, plain.end());
    return plain;
  }());
}

TEST(AlphaOutPath, NamesTheFrameInTheFoldersOwnNaming) {
  const stdfs::path out = "/clip/alpha/layer_3";
  // The number comes from the frame's name and the rest from the folder, so frame 001036 in
  // layer_3 becomes layer_3_001036. Without a third argument the extension is png, whatever the
  // source frame has.
  EXPECT_EQ(_alpha_out_path(out, "frame_001036.png"), out / "layer_3_001036.png");
  EXPECT_EQ(_alpha_out_path(out, "plate_001036.jpg", "exr"), out / "layer_3_001036.exr");
  // A dotted name with a four-digit number is found too, and its number is padded to six digits:
  // 1001 becomes 001001. The sweep relies on this, because it matches the folder's own frames by
  // six digits.
  EXPECT_EQ(_alpha_out_path(out, "shot.1001.exr"), out / "layer_3_001001.png");
  // A name without a frame number has nothing to build the folder's naming from, so it keeps its
  // own stem. The extension may be given with or without its dot, and the result has one dot
  // either way.
  EXPECT_EQ(_alpha_out_path(out, "clean.jpg", ".png"), out / "clean.png");
  EXPECT_EQ(_alpha_out_path(out, "clean.jpg", "png"), out / "clean.png");
}

TEST(SupportMaskPath, AbsentForMissingOrEmptyEntries) {
  const Json names = {"a.png", "", nullptr};
  // Four ways to have no mask lead to the same empty answer: an empty name, a null name, an index
  // past the end of the list, and no folder at all. Callers can therefore ask for any frame
  // without checking the list's length first.
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 0), stdfs::path("/m/a.png"));
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 1), std::nullopt);
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 2), std::nullopt);
  EXPECT_EQ(_support_mask_path(stdfs::path("/m"), names, 3), std::nullopt);
  EXPECT_EQ(_support_mask_path(std::nullopt, names, 0), std::nullopt);
}

TEST(PrepareMask, ThresholdCutsAboveAndMorphologyComesLast) {
  cv::Mat mask = (cv::Mat_<unsigned char>(1, 4) << 0, 127, 128, 255);
  // prepare_mask turns the threshold into a whole number before cutting, so 127.9 acts as 127. The
  // cut keeps values strictly above it: 127 becomes 0 and 128 becomes 255. Had 127.9 been rounded
  // up to 128, the pixel of 128 would have been lost.
  cv::Mat cut = detail::prepare_mask(mask.clone(), {.threshold = Json(127.9), .preprocess = std::nullopt,
                                             .policy = std::nullopt, .morph = std::nullopt});
  EXPECT_THAT(std::vector<int>(cut.begin<unsigned char>(), cut.end<unsigned char>()),
              ElementsAre(0, 0, 255, 255));
  // With no option set, each step of prepare_mask is skipped and the mask comes back as it was,
  // with no hidden threshold making it binary.
  cv::Mat same = detail::prepare_mask(mask.clone(), {});
  EXPECT_EQ(cv::countNonZero(same != mask), 0);

  cv::Mat dot = cv::Mat::zeros(9, 9, CV_8UC1);
  dot.at<unsigned char>(4, 4) = 255;
  // An empty preprocess map counts as not given, so the single pixel survives to the morph step
  // and is grown there. The erode amount is left out of the morph map and counts as 0.
  cv::Mat grown = detail::prepare_mask(dot.clone(), {.threshold = std::nullopt, .preprocess = Json::object(),
                                      .policy = std::nullopt, .morph = Json{{"dilate", 2}}});
  EXPECT_GT(cv::countNonZero(grown), 1);
  // A lone pixel is smaller than the dot size of 4, so the cleanup removes it. Together with the
  // case above this shows that the pixel survived there because the empty map was skipped.
  cv::Mat dropped = detail::prepare_mask(dot, {.threshold = std::nullopt,
                                        .preprocess = Json{{"dots", 4}},
                                        .policy = std::nullopt, .morph = std::nullopt});
  EXPECT_EQ(cv::countNonZero(dropped), 0);
}

TEST(ReadMask, UnreadableFileNamesThePath) {
  try {
    // The call must throw. FAIL() leaves the test at once, so a read that quietly gave back an
    // empty mask would be reported here and not at some later use of it.
    detail::read_mask("/nowhere/mask.png");
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "could not read mask /nowhere/mask.png");
  }
}

// Only what the host's writer leaves of the folder's own frames goes: the
// user's files of like names stay, through a link too.
TEST(SweepStaging, RemovesOnlyTheHostsOwnStagingFiles) {
  fs::TempDir dir;
  const stdfs::path out = dir.path() / "layer_1";
  stdfs::create_directories(out);
  // The staging names come from the function that also names them for the writer, so the test
  // holds for whatever pattern core/fs uses. One PNG and one EXR name are taken because the
  // current form is swept for any extension.
  const std::string staged = fs::temp_sibling(out / "layer_1_001037.png").filename();
  const std::string staged_exr = fs::temp_sibling(out / "layer_1_001038.exr").filename();
  // Each of these misses the rule in some way. The first is a finished frame, keep.tmp.png has the
  // old staging form but no frame of this folder behind it, other_001001 carries another folder's
  // name, layer_1.tmp.png has no number, and layer_1_1.tmp.png has one digit where the folder's
  // naming has six.
  const std::vector<std::string> users = {"layer_1_001036.png", "notes.tmp",      "keep.tmp.png",
                                          "notes.tmp.txt",      "plate.tmp.exr",  "other_001001.tmp-0badc0de.png",
                                          "layer_1.tmp.png",    "layer_1_1.tmp.png"};
  for (const std::string& name : users) std::ofstream(out / name) << "x";
  // The files that must go: two in the old PNG form, one without and one with a random part, and
  // the two made by temp_sibling. All four lead back to a name of the form layer_1_ and six
  // digits.
  for (const std::string& name :
       {std::string("layer_1_001036.tmp.png"), std::string("layer_1_001039.tmp.0a1b2c.png"), staged, staged_exr}) {
    std::ofstream(out / name) << "x";
  }
  std::ofstream(dir.path() / "mine.png") << "x";
  // The link's own name leads back to link.png, which is no frame of layer_1, so the link is left
  // alone and the file behind it is not touched.
  stdfs::create_symlink(dir.path() / "mine.png", out / "link.tmp.png");
  // The sweep looks at one level, so a staging name inside a subfolder stays. The folder on the
  // next lines does carry a matching name, but unlink refuses folders, so it stays and no line is
  // logged for it.
  stdfs::create_directories(out / "sub");
  std::ofstream(out / "sub" / "layer_1_000001.tmp.png") << "x";
  stdfs::create_directories(out / "layer_1_000002.tmp.png");
  std::vector<std::string> lines;
  detail::sweep_staging(out, [&](const std::string& line) { lines.push_back(line); });
  // What must be left is the user's files plus the link and the two folders. Comparing the
  // complete listing also catches a staging file that was missed.
  std::vector<std::string> kept = users;
  for (const char* name : {"layer_1_000002.tmp.png", "link.tmp.png", "sub"}) kept.emplace_back(name);
  EXPECT_THAT(listing(out), ::testing::UnorderedElementsAreArray(kept));
  EXPECT_TRUE(stdfs::exists(dir.path() / "mine.png"));
  EXPECT_TRUE(stdfs::exists(out / "sub" / "layer_1_000001.tmp.png"));
  // Lines are compared without order, since they follow the directory iteration. There are four
  // lines for four removed files: the folder with the matching name adds none, because the message
  // comes after a successful unlink.
  EXPECT_THAT(lines, UnorderedElementsAre("removed staging file from an interrupted run: layer_1_001036.tmp.png",
                                          "removed staging file from an interrupted run: layer_1_001039.tmp.0a1b2c.png",
                                          "removed staging file from an interrupted run: " + staged,
                                          "removed staging file from an interrupted run: " + staged_exr));
}

TEST(ReaderBatch, HalfThePrefetchAndAtLeastOne) {
  // Half is rounded down, so 5 gives 2 and 3 gives 1. From 1 downward the half would be 0 or
  // negative, and a batch of no frames could not move the reader forward, so the result is held at
  // 1.
  const std::vector<std::pair<long long, long long>> cases = {
      {16, 8}, {5, 2}, {3, 1}, {2, 1}, {1, 1}, {0, 1}, {-4, 1}};
  for (const auto& [prefetch, batch] : cases) EXPECT_EQ(reader_batch(prefetch), batch) << prefetch;
}

TEST(PathText, NormalisesLikeThePathType) {
  // Doubled slashes, single-dot parts and a trailing slash disappear, while a part with two dots
  // is kept. Folding /x/../y into /y would name another place if x were a link.
  EXPECT_EQ(path_text("out//a/./b/"), "out/a/b");
  EXPECT_EQ(path_text("/x/../y"), "/x/../y");
  // A path that is nothing but the current folder must not shrink to an empty text, so one dot is
  // left.
  EXPECT_EQ(path_text("./"), ".");
  // The text of a number shows which kind it was: the whole number gives 1001 and the floating one
  // 1001.0. Frame names sent as numbers go through such a conversion, so the two kinds would name
  // different files.
  EXPECT_EQ(values::str(Json(1001)), "1001");
  EXPECT_EQ(values::str(Json(1001.0)), "1001.0");
}

TEST(PublishReviewFrame, WritesWholeOrNamesTheFrame) {
  fs::TempDir dir;
  // The value 40000 does not fit into 8 bits, so a writer that reduced the depth would be caught
  // when the file is read back unchanged and compared.
  const cv::Mat picture(4, 6, CV_16UC1, cv::Scalar(40000));
  detail::publish_review_frame(1036, dir.path() / "review_001036.png", picture);
  const cv::Mat back = cv::imread((dir.path() / "review_001036.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::countNonZero(back != picture), 0);
  // One file in the folder means that the write left no staging file beside the finished frame.
  EXPECT_THAT(listing(dir.path()), ElementsAre("review_001036.png"));
  try {
    // The parent folder does not exist, so the write fails. The error names the frame by its
    // number on disk and not by its path, which is what the parent gets to see.
    detail::publish_review_frame(1037, dir.path() / "missing" / "review_001037.png", picture);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "could not write the review frame 1037");
  }
}

// A server whose protocol lines go to a file that the test reads back.
class Recording {
 public:
  // The channel gets its descriptor before the server is built with it, so whatever the server
  // sends ends up in the file. O_TRUNC drops what an earlier recording under the same name had
  // left.
  explicit Recording(const stdfs::path& file) {
    channel_ = std::make_shared<app::engine_host::emit_channel::EmitChannel>();
    channel_->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    file_ = file;
    server = std::make_unique<MattingServer>("matting", channel_);
  }
  // The body of a destructor runs before the members are destroyed, so the descriptor is already
  // closed when the server goes. The server must not send a line from its own destruction.
  ~Recording() { ::close(channel_->fd); }
  // Two copies would share one descriptor and close it twice, possibly closing a file that was
  // opened in between under the same number.
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The file is read from its start on each call, so the result holds all events since the server
  // was made, including those of the load. Tests therefore take the last event or drop the first
  // ones. Empty pieces, such as the one after the final newline, are skipped.
  std::vector<Json> events() const {
    std::vector<Json> lines;
    for (const std::string& line : text::split(fs::read_file(file_), "\n")) {
      if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
  }

  std::unique_ptr<MattingServer> server;

 private:
  std::shared_ptr<app::engine_host::emit_channel::EmitChannel> channel_;
  stdfs::path file_;
};

// Stands in for the engines the parse and the reader treat by their traits
// (MEMatte, Edge Light): frames are counted, one piece is reported per frame,
// the preparation gives ten times the index, and the lowered windows are
// "<window>/2" at 960 x 540 unless a window is "too big".
class StandInEngine : public Engine {
 public:
  // Whether windows can be lowered is given apart from the traits, because the server learns it
  // from has_lowered_windows and not from a trait.
  StandInEngine(std::string name, EngineTraits traits, bool lowers)
      : name_(std::move(name)), traits_(traits), lowers_(lowers) {}
  std::string_view name() const override { return name_; }
  EngineTraits traits() const override { return traits_; }
  Json load(const Json& /*params*/) override {
    loaded_ = true;
    return {{"engine", name_}};
  }
  void unload() override { loaded_ = false; }
  bool loaded() const override { return loaded_; }
  bool has_run() const override { return true; }
  // Pulls until the source runs dry and returns the number of frames seen. The piece callback is
  // optional and is tested first; the frame callback must be set. Pieces carry the zero-based
  // index while progress counts from 1, so the first frame reports piece 0 and then progress 1.
  long long run(const RunArgs& args) override {
    long long count = 0;
    while (std::optional<FrameItem> item = args.source->next()) {
      ++count;
      if (args.on_piece) args.on_piece({{"at", item->index}});
      args.on_frame(item->index + 1, item->name);
    }
    return count;
  }
  bool has_frame_preparer() const override { return true; }
  Prepare frame_preparer(const EngineKwargs& /*kwargs*/,
                         const std::optional<CropKwargs>& /*crop*/) override {
    // index is a long long, so the product is one too. That matters because std::any_cast<long
    // long> in the tests throws for a value stored as any other type, even int.
    return [](long long index, const std::string&, const cv::Mat&, const std::optional<cv::Mat>&) {
      return std::any(index * 10);
    };
  }
  bool has_lowered_windows() const override { return lowers_; }
  // Each window becomes its text with "/2" added, so "w1" turns into "w1/2" and a test can see
  // that the windows in use went through here. A single window that is too big throws, and the run
  // is refused as a whole, not lowered in part.
  Lowered lowered_windows(const Json& windows, long long /*frame_count*/) override {
    Json halved = Json::array();
    for (const Json& window : windows) {
      if (window == "too big") throw EngineError("not enough video memory at the lowest resolution");
      halved.push_back(values::str(window) + "/2");
    }
    return {halved, {960, 540}};
  }

 private:
  std::string name_;
  EngineTraits traits_;
  bool lowers_;
  bool loaded_ = false;
};

// Servers holding the test engine or a stand-in, with frames, masks and marks on disk.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = holding("fake_gradient");
    write_frames(dir_.path() / "frames", frame_names(4));
    stdfs::create_directories(dir_.path() / "masks");
    stdfs::create_directories(dir_.path() / "marks");
  }

  // Each call makes a fresh server with its own event file, since one server holds one engine and
  // a shared file would mix the events. The load is already done on return, so the recording
  // starts with that load's stage and response.
  std::unique_ptr<Recording> holding(const std::string& engine) {
    auto recording = std::make_unique<Recording>(dir_.path() / ("events-" + std::to_string(servers_++)));
    recording->server->handle_load("load", {{"engine", engine}});
    return recording;
  }

  // The smallest request that parses: four frames that exist and an output folder that has not
  // been made. Tests add or replace single keys, so a refusal can be traced to the key that was
  // changed.
  Json valid() const {
    return {{"frames", frame_names(4)},
            {"frames_dir", (dir_.path() / "frames").string()},
            {"out_dir", (dir_.path() / "out").string()}};
  }

  fs::TempDir dir_;
  int servers_ = 0;
  ScopedTestEngine mematte_{"mematte", [] {
    return std::make_unique<StandInEngine>(
        "mematte", EngineTraits{.PREPARE_IS_PURE = true,
                                .PREPARE_PINS_LIBRARY_THREADS = true,
                                .PREPARE_KIND = "MEMATTE_PREPARE",
                                .TAKES_SUPPORT_MASKS = true,
                                .TAKES_TRIMAP_MARKS = true,
                                .KEEPS_SINGLE_FRAME = true}, false);
  }};
  ScopedTestEngine edge_light_{"edge_light", [] {
    return std::make_unique<StandInEngine>(
        "edge_light", EngineTraits{.PREPARE_IS_PURE = true,
                                   .TAKES_FRAME_COUNT = true,
                                   .READS_AHEAD = true,
                                   .REPORTS_PIECES = true,
                                   .TAKES_SUPPORT_MASKS = true}, true);
  }};
  // Declared last and so destroyed first, while the folder with its event file and the registered
  // engines are still there.
  std::unique_ptr<Recording> server_;
};

// Runs one table of bad requests through the parse and compares the complete error text. Every row
// starts from valid(), so the changed keys are the sole cause of the refusal.
TEST_F(ServerFixture, EveryRefusalOfTheRunRequest) {
  const std::string frames = (dir_.path() / "frames").string();
  const std::string masks = (dir_.path() / "masks").string();
  const std::string marks = (dir_.path() / "marks").string();
  const std::string missing = (dir_.path() / "missing").string();
  const Json windows = {1, 2, 3, 4};
  const Json plate = {1080, 1920};
  struct Case {
    std::string engine;
    Json changes;
    std::string text;
  };
  // The counts in these texts are checked against the four frames of valid(). A null frame list
  // and an empty one are the same refusal, a marks folder without a list counts as 0 names, and
  // the NUL case builds its text with an explicit length because a plain literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"fake_gradient", {{"frames", nullptr}}, "run with no frames"},
      {"fake_gradient", {{"frames", Json::array()}}, "run with no frames"},
      {"fake_gradient", {{"frames_dir", missing}}, "frames_dir does not exist: " + missing},
      {"fake_gradient", {{"masks_dir", missing}, {"masks", {"a", "b", "c", "d"}}},
       "masks_dir does not exist: " + missing},
      {"fake_gradient", {{"masks_dir", masks}, {"masks", Json::array()}},
       "masks_dir given without a list of mask names"},
      {"fake_gradient", {{"masks_dir", masks}, {"masks", {"a", "b", "c"}}}, "3 mask names for 4 frames"},
      {"fake_gradient", {{"hint_dir", missing}}, "hint_dir does not exist: " + missing},
      {"mematte", {{"marks_dir", missing}, {"marks", {"a", "b", "c", "d"}}},
       "marks_dir does not exist: " + missing},
      {"mematte", {{"marks_dir", marks}}, "0 trimap mark names for 4 frames"},
      {"mematte", {{"marks_dir", marks}, {"marks", {"a", "b", "c"}}}, "3 trimap mark names for 4 frames"},
      {"mematte", {{"trimap_bases", {"a", "b"}}}, "2 kept trimaps for 4 frames"},
      {"mematte", {{"trimap_bases", {"a", std::string("b\0c", 3), "", nullptr}}},
       "trimap_bases must not hold a NUL byte, got 'b\\x00c'"},
      {"mematte", {{"marks_dir", marks}, {"marks", {"a", "../b", "", nullptr}}},
       "mark name '../b' is not a plain file name"},
      {"fake_gradient", {{"crop_windows", {1, 2}}, {"plate_size", plate}}, "2 crop windows for 4 frames"},
      {"fake_gradient", {{"crop_windows", windows}, {"plate_size", {1080}}},
       "crop windows without a plate size"},
      {"fake_gradient", {{"crop_windows", windows}}, "crop windows without a plate size"},
      {"fake_gradient", {{"lower_to_fit", true}, {"crop_windows", windows}, {"plate_size", plate}},
       "fake_gradient has no lower resolution to run at"},
      {"fake_gradient", {{"lower_to_fit", true}}, "fake_gradient has no lower resolution to run at"},
      {"mematte", {{"lower_to_fit", true}, {"crop_windows", windows}, {"plate_size", plate}},
       "mematte has no lower resolution to run at"},
      // An engine that can lower still needs the windows to lower.
      {"edge_light", {{"lower_to_fit", true}}, "edge_light has no lower resolution to run at"},
      {"edge_light",
       {{"lower_to_fit", true}, {"crop_windows", {1, "too big", 3, 4}}, {"plate_size", plate}},
       "not enough video memory at the lowest resolution"},
  };
  for (const Case& c : cases) {
    const auto recording = holding(c.engine);
    Json params = valid();
    // Assigning keeps a null as a null value in the request instead of removing the key, which is
    // what the first row needs.
    for (const auto& [key, value] : c.changes.items()) params[key] = value;
    // The last argument asks for a dry parse, so the table leaves no output folder behind. The
    // stage callback is empty because a dry parse does not need one.
    EXPECT_THAT([&] { recording->server->_parse_run(params, {}, true); }, ThrowsMessage<Error>(StrEq(c.text)))
        << c.engine << " " << json::dumps(c.changes);
  }
}

TEST_F(ServerFixture, ParseKeepsWhatTheEngineTakes) {
  Json params = valid();
  // Frame names given as numbers are turned into texts. The frames folder holds no files of these
  // names, and the parse accepts them, since it does not look for each file.
  params["frames"] = {1001, 1002, 1003, 1004};
  params["marks_dir"] = (dir_.path() / "nowhere").string();  // the test engine takes no marks
  params["masks"] = {"a.png"};                                  // unexamined without masks_dir
  params["masks_dir"] = nullptr;                                // null is no folder
  // The test engine takes no local margin, so the value is dropped here and must not appear among
  // the keywords below.
  params["local_margin"] = 4;
  // A list of nulls still counts as crop windows being given: it has one entry for each of the
  // four frames, so crop_kwargs is set and a plate size is required.
  params["crop_windows"] = {nullptr, nullptr, nullptr, nullptr};
  // Sizes may arrive as floating numbers and are stored as whole ones, 1080.0 as 1080.
  params["plate_size"] = {1080.0, 1920.0};
  const detail::RunRequest run = server_->server->_parse_run(params, [](const std::string&) {}, true);
  EXPECT_THAT(run.names, ElementsAre("1001", "1002", "1003", "1004"));
  EXPECT_EQ(run.total, 4);
  EXPECT_FALSE(run.masks_dir);
  const EngineKwargs& kw = run.engine_kwargs;
  // A real stage callback was passed, yet on_status is empty too: an engine gets it when its
  // traits ask for it, not merely because the caller has one.
  EXPECT_FALSE(kw.support_masks_dir || kw.support_mask_names || kw.hint_dir || kw.marks_dir ||
               kw.mark_names || kw.trimap_bases || kw.local_margin || kw.on_status || kw.frame_count);
  ASSERT_TRUE(run.crop_kwargs);
  EXPECT_EQ(run.crop_kwargs->plate_size, (PlateSize{1080, 1920}));
  // One mask name for four frames passes, because names are counted when there is a folder to read
  // them from. The list is still handed on as it came.
  EXPECT_EQ(run.mask_names, Json({"a.png"}));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "out"));  // a dry parse touches nothing
}

TEST_F(ServerFixture, MEMatteKeywordsAndTheLocalMargin) {
  const auto mematte = holding("mematte");
  Json params = valid();
  params["masks_dir"] = (dir_.path() / "masks").string();
  // A null among the names stands for a frame without a mask. It keeps its place in the list, so
  // names and frames stay matched by index.
  params["masks"] = {"m1.png", "m2.png", nullptr, "m4.png"};
  params["hint_dir"] = (dir_.path() / "frames").string();
  // The trailing slash must be gone in the parsed keyword. Paths ending in a slash do not compare
  // equal to the same path without one, so the check further down would fail otherwise.
  params["marks_dir"] = (dir_.path() / "marks").string() + "/";
  params["marks"] = {"k1.png", "k2.png", "k3.png", "k4.png"};
  params["trimap_bases"] = {nullptr, "b2.png", nullptr, nullptr};
  int stages = 0;
  // This parse is not a dry one, and it reports exactly one stage through the callback.
  const detail::RunRequest run = mematte->server->_parse_run(params, [&](const std::string&) { ++stages; });
  EXPECT_EQ(stages, 1);
  const EngineKwargs& kw = run.engine_kwargs;
  EXPECT_EQ(kw.support_masks_dir, dir_.path() / "masks");
  EXPECT_EQ(kw.support_mask_names, params["masks"]);
  EXPECT_EQ(kw.hint_dir, dir_.path() / "frames");
  EXPECT_EQ(kw.marks_dir, dir_.path() / "marks");
  EXPECT_EQ(kw.mark_names, params["marks"]);
  EXPECT_EQ(kw.trimap_bases, params["trimap_bases"]);
  // A margin that was not sent stays absent, which differs from a margin of 0 in the table below:
  // the engine can tell "use your own" from "none".
  EXPECT_EQ(kw.local_margin, std::nullopt);
  EXPECT_TRUE(kw.on_status);
  EXPECT_FALSE(kw.frame_count);
  // With an empty stage callback there is nothing to forward to, so on_status is empty even for an
  // engine that takes it.
  EXPECT_FALSE(mematte->server->_parse_run(params, {}, true).engine_kwargs.on_status);

  // Margins become floating numbers that cannot be negative: -3 is raised to 0, the text "2" is
  // read as 2.0, and 2.5 is not cut to a whole number. NaN also ends as 0, so it cannot spread
  // into later arithmetic.
  const std::vector<std::pair<Json, double>> margins = {
      {-3, 0.0}, {"2", 2.0}, {2.5, 2.5}, {0, 0.0}, {std::nan(""), 0.0}};
  for (const auto& [given_margin, margin] : margins) {
    params["local_margin"] = given_margin;
    EXPECT_EQ(mematte->server->_parse_run(params, {}, true).engine_kwargs.local_margin, margin)
        << json::dumps(given_margin);
  }
  // A text that is no number is refused and does not fall back to 0, unlike a negative or NaN
  // margin.
  params["local_margin"] = "wide";
  EXPECT_THROW(mematte->server->_parse_run(params, {}, true), ValueError);

  // Mark names without a marks folder are not checked and pass on unchanged.
  params.erase("local_margin");
  // Without its folder the single mark name is not counted against the four frames, just as mask
  // names are left alone without a masks folder.
  params.erase("marks_dir");
  params["marks"] = {"k1.png"};
  const EngineKwargs unfoldered = mematte->server->_parse_run(params, {}, true).engine_kwargs;
  EXPECT_FALSE(unfoldered.marks_dir);
  EXPECT_EQ(unfoldered.mark_names, Json({"k1.png"}));
}

TEST_F(ServerFixture, EdgeLightKeywordsAndTheLoweredWindows) {
  const auto edge = holding("edge_light");
  Json params = valid();
  params["masks_dir"] = (dir_.path() / "masks").string();
  params["masks"] = {"m1.png", "m2.png", "m3.png", "m4.png"};
  // The hint folder and the margin are valid but not taken by this engine, so they must vanish
  // without an error. The four masks are taken and must arrive unchanged.
  params["hint_dir"] = (dir_.path() / "frames").string();
  params["local_margin"] = 3;
  params["crop_windows"] = {"w1", "w2", "w3", "w4"};
  params["plate_size"] = {1080, 1920};
  params["lower_to_fit"] = true;
  const detail::RunRequest run = edge->server->_parse_run(params, [](const std::string&) {}, true);
  const EngineKwargs& kw = run.engine_kwargs;
  EXPECT_EQ(kw.support_masks_dir, dir_.path() / "masks");
  EXPECT_EQ(kw.support_mask_names, params["masks"]);
  EXPECT_TRUE(kw.on_status);
  EXPECT_EQ(kw.frame_count, 4);
  EXPECT_FALSE(kw.hint_dir || kw.marks_dir || kw.local_margin || kw.trimap_bases);
  ASSERT_TRUE(run.crop_kwargs);
  // The lowered windows replace the ones that were sent, so the engine runs on these and does not
  // see the original list. The size they were lowered to is kept beside them in `lowered`, to be
  // reported to the parent.
  EXPECT_EQ(run.crop_kwargs->crop_windows, Json({"w1/2", "w2/2", "w3/2", "w4/2"}));
  EXPECT_EQ(run.lowered, Json({960, 540}));
}

TEST_F(ServerFixture, LoweredRunSendsItsSizeBeforeTheFramesAndPiecesAsArtifacts) {
  const auto edge = holding("edge_light");
  Json params = valid();
  params["crop_windows"] = {"w1", "w2", "w3", "w4"};
  params["plate_size"] = {1080, 1920};
  params["lower_to_fit"] = true;
  // A complete second request is nested here as the work to read ahead. It must not add events of
  // its own: the count below leaves no room for any.
  params["read_ahead"] = valid();
  edge->server->handle_run("r", params);
  std::vector<Json> events = edge->events();
  // Dropping the first two leaves the run's own events, which then start at index 0.
  events.erase(events.begin(), events.begin() + 2);  // the load's stage and response
  // One stage, one artifact for the lowered size, an artifact and a progress for each of the four
  // frames, and one response: 1 + 1 + 8 + 1 = 11. The response is therefore at index 10.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0]["type"], "stage");
  EXPECT_EQ(events[1], Json({{"type", "artifact"}, {"id", "r"}, {"data", {{"lowered_to", {960, 540}}}}}));
  EXPECT_EQ(events[2], Json({{"type", "artifact"}, {"id", "r"}, {"data", {{"at", 0}}}}));
  EXPECT_EQ(events[3]["type"], "progress");
  EXPECT_EQ(events[10]["data"]["frames_written"], 4);
}

// A second engine that reports while loading, for the swap refusal and the
// load's status reports.
class ReportingEngine : public Engine {
 public:
  std::string_view name() const override { return "reporting"; }
  Json load(const Json& /*params*/) override {
    // The two calls take different roads in the server: a report with a fraction becomes a
    // progress event, one without becomes a stage event, as the events at the end of the next test
    // show.
    on_load_status("half way", 0.5);
    on_load_status("weights in", std::nullopt);
    _loaded = true;
    return {{"engine", "reporting"}};
  }
  void unload() override { _loaded = false; }
  bool loaded() const override { return _loaded; }
  // Tells the server that this engine reports while loading, so that on_load_status is set before
  // load() calls it.
  bool has_on_load_status() const override { return true; }

 private:
  bool _loaded = false;
};

TEST_F(ServerFixture, HoldsOneEngineAndReportsTheLoadsStatus) {
  // The registration is local to this test, which is why "reporting" shows up in the list of known
  // engines here but not in the program's own list.
  const ScopedTestEngine reporting("reporting", [] { return std::make_unique<ReportingEngine>(); });
  MattingServer& server = *server_->server;
  EXPECT_EQ(server.snapshot(), "fake_gradient");
  try {
    // A server that holds an engine refuses another one instead of unloading the first. The error
    // tells the parent to start a new process.
    server.handle_load("r2", {{"engine", "reporting"}});
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(),
                 "this host holds 'fake_gradient' and cannot swap to 'reporting' in place; the "
                 "parent must recycle the process");
  }
  try {
    // A load without an engine name is treated as the empty name. The unknown name is reported
    // although an engine is already held, so the name is checked before the swap.
    server.handle_load("r3", Json::object());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown engine ''; have: edge_light, fake_gradient, mematte, reporting, strands_mix");
  }
  // An unload frees the place: afterwards the server reports no engine, and snapshot() gives
  // nothing instead of an empty name.
  server.handle_unload("r4", Json::object());
  EXPECT_FALSE(server.is_loaded());
  EXPECT_EQ(server.snapshot(), std::nullopt);

  Recording recording(dir_.path() / "reporting-events");
  recording.server->handle_load("r5", {{"engine", "reporting"}, {"vram_fraction", 0.85}});
  const std::vector<Json> events = recording.events();
  // The load's stage, the progress, the second stage and the response. The fraction 0.5 is sent as
  // 500 of 1000, so the protocol carries whole numbers.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["type"], "stage");
  EXPECT_EQ(events[1], Json({{"type", "progress"}, {"id", "r5"}, {"current", 500}, {"total", 1000},
                             {"message", "half way"}}));
  EXPECT_EQ(events[2], Json({{"type", "stage"}, {"id", "r5"}, {"message", "weights in"}}));
  EXPECT_EQ(events[3]["data"], Json({{"status", "loaded"}, {"engine", "reporting"}}));
}

TEST_F(ServerFixture, LoadCapsTheCardForAnEngineThatNeedsIt) {
  struct Case {
    const char* card;
    std::string engine;
    Json fraction;
    std::string line;  // empty: none
    double cap;
  };
  // The cap needs a card, an engine that asks for it and a fraction above 0; the second to fourth
  // rows each lack one of these and log nothing. The last row has all three but a fraction beyond
  // 1: the failure is logged and the load goes on uncapped.
  const std::vector<Case> cases = {
      {"1", "mematte", 0.85, "[matting_server] allocator capped at 85% of VRAM\n", 0.85},
      {"0", "mematte", 0.85, "", 1.0},
      {"1", "fake_gradient", 0.85, "", 1.0},
      {"1", "mematte", 0, "", 1.0},
      {"1", "mematte", 1.5,
       "[matting_server] could not cap the allocator: memory fraction 1.5 is outside (0, 1]\n", 1.0},
  };
  for (const Case& c : cases) {
    ::setenv(std::string(models::runtime::SIMULATED_CARD_ENV).c_str(), c.card, 1);
    // Clears what the row before left behind. Without it the 0.85 of the first row could still be
    // in force when the second expects 1.0. The variable is set first, so the card is looked up
    // again under the new setting.
    models::runtime::testing::reset_card();
    Recording recording(dir_.path() / ("cap-" + std::to_string(servers_++)));
    ::testing::internal::CaptureStderr();
    recording.server->handle_load("l", {{"engine", c.engine}, {"vram_fraction", c.fraction}});
    // Compares the complete output, so a row with an empty line also proves that the load wrote
    // nothing else to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.engine << " " << c.card;
    EXPECT_EQ(models::runtime::memory_fraction(), c.cap) << c.engine << " " << c.card;
  }
  ::unsetenv(std::string(models::runtime::SIMULATED_CARD_ENV).c_str());
  // Removes the simulated card for the tests that follow in this process. The variable alone is
  // not enough, since the state was set up while it still had a value.
  models::runtime::testing::reset_card();
}

TEST_F(ServerFixture, StrandsMixClaimsTheHostAndPublishesNothing) {
  const auto strands = holding("strands_mix");
  MattingServer& server = *strands->server;
  // The response to this load carries no engine name or weights, just the status; even so the
  // server counts as loaded, and the memory preflight below is answered.
  EXPECT_EQ(strands->events().back()["data"], Json({{"status", "loaded"}}));
  EXPECT_TRUE(server.is_loaded());
  try {
    server.handle_run("r", valid());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "strands_mix publishes no frames");
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "out"));  // refused before the parse
  server.handle_memory_preflight("m", Json::object());
  EXPECT_EQ(strands->events().back()["data"], Json::object());
  server.handle_unload("u", Json::object());
  EXPECT_FALSE(server.is_loaded());
}

// The pipeline sends every optional key, null when it has no value.
TEST_F(ServerFixture, NullOptionalKeysCountAsAbsent) {
  // Starts from the valid request and sets each optional key to null. A null taken as a value
  // would be refused, since a path key must hold a text, so a run that writes all four frames
  // shows that the nulls were dropped.
  Json params = valid();
  for (const char* key : {"masks_dir", "masks", "hint_dir", "marks_dir", "marks", "trimap_bases",
                          "local_margin", "crop_windows", "plate_size", "mask_threshold",
                          "mask_preprocess", "mask_policy", "mask_morph", "highlight_rolloff",
                          "cancel_file", "frame_ms", "read_ahead"}) {
    params[key] = nullptr;
  }
  server_->server->handle_run("r", params);
  EXPECT_EQ(server_->events().back()["data"]["frames_written"], 4);
}

TEST_F(ServerFixture, MissingFramesDirIsAMissingKey) {
  Json params = valid();
  // A required key that is left out gives a KeyError, which is a different type from the refusal
  // of a bad value. The parent sees the bare key name as the error text.
  params.erase("frames_dir");
  EXPECT_THROW(server_->server->_parse_run(params), KeyError);
}

TEST_F(ServerFixture, ReaderGivesFramesInOrderWithMasksAndStopsAtAFailure) {
  const std::vector<std::string> names = frame_names(10);
  cv::imwrite((dir_.path() / "masks" / "m.png").string(), cv::Mat(8, 16, CV_8UC1, cv::Scalar(200)));
  // Adds frames up to ten, replacing the four from SetUp with the same pictures. The failing mask
  // belongs to the sixth, so there are further frames after it that must not arrive.
  write_frames(dir_.path() / "frames", names);
  // Frame 5's mask is missing: items 0 to 4 arrive, then the failure.
  std::vector<std::optional<std::string>> masks(10, std::string("m.png"));
  // A frame without a mask name still gets a mask, an empty one of zeros, so the engine can rely
  // on `mask` being set whenever a masks folder is in use.
  masks[1] = std::nullopt;
  masks[5] = "gone.png";
  auto source = server_->server->_read_frames(
      {.frames_dir = dir_.path() / "frames",
       .names = names,
       .masks_dir = dir_.path() / "masks",
       .mask_names = masks,
       .mask = {.threshold = Json(127), .preprocess = std::nullopt, .policy = std::nullopt,
                .morph = std::nullopt}});
  std::vector<long long> seen;
  try {
    while (auto item = source->next()) {
      seen.push_back(item->index);
      ASSERT_TRUE(item->mask);
      EXPECT_FALSE(item->prepared);
      // The mask file is a flat 200, which the threshold of 127 turns into 255 everywhere, so all
      // 8 * 16 = 128 pixels count. Item 1 has no mask file and counts 0.
      EXPECT_EQ(cv::countNonZero(*item->mask), item->index == 1 ? 0 : 8 * 16);
    }
    FAIL() << "no failure";
  } catch (const EngineError& e) {
    // The reader works ahead of the caller, so the failure may happen long before it is asked for.
    // It is held back until the items before it are delivered and then thrown from next() on the
    // caller's side.
    EXPECT_EQ(e.what(), "could not read mask " + (dir_.path() / "masks" / "gone.png").string());
  }
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4));
}

TEST_F(ServerFixture, ReaderClosedEarlyOrNeverPulled) {
  // Closing a source that was not pulled from must return without waiting for frames nobody will
  // take. The second source has one frame taken and others possibly waiting, and it must end as
  // readily.
  auto idle = server_->server->_read_frames({.frames_dir = dir_.path() / "frames", .names = frame_names(4)});
  idle->close();
  auto source = server_->server->_read_frames({.frames_dir = dir_.path() / "frames", .names = frame_names(4)});
  ASSERT_TRUE(source->next());
  source->close();
  // After close() the source answers as if it had run out, even if frames had been read ahead.
  EXPECT_FALSE(source->next());
  // No names means that the first pull reports the end, not an error or a wait.
  auto empty = server_->server->_read_frames({.frames_dir = dir_.path() / "frames", .names = {}});
  EXPECT_FALSE(empty->next());
}

// Linux limits a thread's name to 15 characters and a closing NUL, so 16 bytes hold any of them.
// The names checked below fit: "matting-prep-" has 13 characters and leaves two for the worker's
// number.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(ServerFixture, PreparationRunsOnItsPoolAndFramesStillArriveInOrder) {
  const std::vector<std::string> names = frame_names(12);
  write_frames(dir_.path() / "frames", names);
  // Both are declared before the source that uses them through `prepare`, so they outlive the
  // workers of each round.
  std::mutex mutex;
  std::set<std::string> threads_seen;
  // Early frames take longest, so later ones finish first.
  const Prepare prepare = [&](long long index, const std::string&, const cv::Mat&,
                              const std::optional<cv::Mat>&) {
    // Frame 0 sleeps 36 ms and frame 11 only 3 ms. With four workers, frames therefore finish out
    // of order, and the source has to put them back in line.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (12 - index)));
    std::lock_guard lock(mutex);
    threads_seen.insert(thread_name());
    return std::any(index * index);
  };
  // Two rounds over the same frames, first with a pool and then with a single worker. With one
  // worker no pool is used and the preparation runs on the reading thread itself, as the thread
  // names show.
  for (const long long workers : {4LL, 1LL}) {
    // No lock is needed here: the round before has delivered all its prepared items, so none of
    // its preparations can still be writing to the set.
    threads_seen.clear();
    auto source = server_->server->_read_frames({.frames_dir = dir_.path() / "frames",
                                                 .names = names,
                                                 .prepare = prepare,
                                                 .prepare_workers = workers,
                                                 .prepare_kind = "ENGINE_PREPARE"});
    long long expected = 0;
    while (auto item = source->next()) {
      ASSERT_EQ(item->index, expected);
      ASSERT_TRUE(item->prepared);
      // The square ties each prepared value to its own frame: a value handed to the wrong item
      // would not match the index that was just checked.
      EXPECT_EQ(std::any_cast<long long>(*item->prepared), expected * expected);
      ++expected;
    }
    EXPECT_EQ(expected, 12);
    std::lock_guard lock(mutex);
    if (workers == 1) {
      EXPECT_THAT(threads_seen, ElementsAre("matting-read"));
    } else {
      // At least one pool thread must have been used, but not a fixed number, since the scheduler
      // may give all the work to fewer than four.
      EXPECT_FALSE(threads_seen.empty());
      for (const std::string& name : threads_seen) EXPECT_THAT(name, StartsWith("matting-prep-"));
    }
  }
}

TEST_F(ServerFixture, PreparationPoolFailures) {
  // Frames 0 to 2 prepare normally and the fourth one throws, so the failure comes from inside a
  // worker and not from reading.
  const Prepare failing_at_3 = [](long long index, const std::string&, const cv::Mat&,
                                  const std::optional<cv::Mat>&) {
    if (index == 3) throw ValueError("frame 3 cannot be prepared");
    return std::any(index);
  };
  // A pool width without the kind it was counted under is refused. Making the source succeeds; the
  // refusal comes with the first pull, which is why only that call is inside the try.
  auto unsized = server_->server->_read_frames({.frames_dir = dir_.path() / "frames",
                                                .names = frame_names(4),
                                                .prepare = failing_at_3,
                                                .prepare_workers = 4});
  try {
    unsized->next();
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "a preparation pool needs the cpu_budget kind its width came from");
  }
  auto source = server_->server->_read_frames({.frames_dir = dir_.path() / "frames",
                                               .names = frame_names(4),
                                               .prepare = failing_at_3,
                                               .prepare_workers = 3,
                                               .prepare_kind = "MEMATTE_PREPARE"});
  std::vector<long long> seen;
  // The exception must come out with its own type. Items 0 to 2 are collected first, even if the
  // worker with frame 3 fails before they are done.
  EXPECT_THROW(
      {
        while (auto item = source->next()) seen.push_back(item->index);
      },
      ValueError);
  EXPECT_THAT(seen, ElementsAre(0, 1, 2));
  // A failure is delivered once. After it the source is at its end, so a caller that pulls again
  // gets no second exception and does not hang.
  EXPECT_FALSE(source->next());
}

TEST_F(ServerFixture, OneFrameMEMatteRunsShareAStoreUntilAWiderRun) {
  const auto mematte = holding("mematte");
  MattingServer& server = *mematte->server;
  Json one = valid();
  one["frames"] = {frame_names(4)[0]};
  const auto pull_all = [&](const Json& params) {
    auto source = server._open_source(server._parse_run(params, {}, true));
    std::vector<long long> prepared;
    while (auto item = source->next()) prepared.push_back(std::any_cast<long long>(*item->prepared));
    return prepared;
  };
  EXPECT_THAT(pull_all(one), ElementsAre(0));
  ASSERT_TRUE(server.single_frame_cache());
  const auto store = server.single_frame_cache()->store;
  EXPECT_EQ(store->size(), 1u);
  // The store of a one-frame run gets a sixteenth of the full budget and holds one entry after the
  // run.
  EXPECT_EQ(store->budget(), app::matte_review::frame_store::budget_bytes() / 16);
  pull_all(one);
  // The same single frame asked for again finds the store of the first run, which is what makes a
  // repeated one-frame run cheap.
  EXPECT_EQ(server.single_frame_cache()->store, store);

  // A changed file is another frame: a new store.
  write_frames(dir_.path() / "frames", {frame_names(4)[0]}, 20, 10);
  pull_all(one);
  // The name and path are as before, but the picture was rewritten as 20 x 10, so the key must
  // cover more than the path. Reusing the store would have given the preparation of the old
  // picture.
  EXPECT_NE(server.single_frame_cache()->store, store);

  // A run of four frames drops the kept store altogether, so its memory is not held while a wider
  // run is at work.
  EXPECT_THAT(pull_all(valid()), ElementsAre(0, 10, 20, 30));
  EXPECT_FALSE(server.single_frame_cache());
}

// ---- the program -------------------------------------------------------------

// The built host, started as the engine link starts it.
class Host : public test_support::HostProcess {
 public:
  // `extra` adds variables to the child's environment and `dropped` takes some away, so a test can
  // show what the host does without the caller's settings. `cwd` gives it a working folder of its
  // own.
  explicit Host(std::map<std::string, std::string> extra = {},
                std::vector<std::string> dropped = {},
                std::optional<stdfs::path> cwd = std::nullopt)
      : HostProcess({twk::test_support::built_program("matte_host"), "--env", "matting"},
                    {.env = std::move(extra), .unset = std::move(dropped), .cwd = std::move(cwd)}) {}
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
  // A leftover of an interrupted run in the old staging form, for a frame this run will write. It
  // must be gone at the end and named once in the log.
  std::ofstream(out / "layer_2_001001.tmp.0a1b2c.png") << "half";

  Host host;
  // The host speaks first: the parent waits for this line before it sends anything.
  auto ready = host.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, Json({{"type", "server_ready"}}));

  host.send({{"id", "a1"}, {"command", "load"}, {"params", {{"engine", "nope"}}}});
  auto events = host.until_response();
  ASSERT_EQ(events.size(), 1u);
  // A failed request is answered and does not end the host. The error text is sent twice, at the
  // top level and inside data, and both must be the same.
  EXPECT_EQ(events[0]["success"], false);
  EXPECT_EQ(events[0]["data"]["error"], "unknown engine 'nope'; have: edge_light, fake_gradient, mematte, strands_mix");
  EXPECT_EQ(events[0]["error"], events[0]["data"]["error"]);

  // The cpu map stands beside params, not inside it, because it belongs to the request and not to
  // the engine's load.
  host.send({{"id", "a2"}, {"command", "load"},
             {"params", {{"engine", "fake_gradient"}, {"vram_fraction", 0.85}}}, {"cpu", {{"threads", 2}}}});
  events = host.until_response();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "stage");
  EXPECT_EQ(events[1], Json({{"type", "response"}, {"id", "a2"}, {"success", true},
                             {"data", {{"status", "loaded"}, {"engine", "fake_gradient"},
                                       {"weights", nullptr}}}}));

  host.send({{"id", "a3"}, {"command", "load"}, {"params", {{"engine", "strands_mix"}}}});
  events = host.until_response();
  // One event, with no stage before it: the swap is refused before the load begins, so the engine
  // that is held stays usable for the run below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["error"],
            "this host holds 'fake_gradient' and cannot swap to 'strands_mix' in place; the parent "
            "must recycle the process");

  host.send({{"id", "a4"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string() + "/"},
                         {"masks_dir", masks.string()}, {"masks", names}, {"mask_threshold", 127}}}});
  events = host.until_response();
  // One stage, three progress events and the response. The output folder was sent with a trailing
  // slash, and the response names it without one.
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
  // Frame 1002 is the second of the run, so it holds the ramp of position 1, three columns on. PNG
  // loses nothing, and reading it unchanged keeps the single channel, so the comparison can be
  // exact.
  const cv::Mat second = cv::imread((out / "layer_2_001002.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::countNonZero(second != gradient_picture(8, 16, 1)), 0);

  // A mask that cannot be read fails the run with the host's own text only.
  host.send({{"id", "a6"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()},
                         {"masks_dir", masks.string()}, {"masks", {names[0], "gone.png", names[2]}}}}});
  // The last event is taken because progress for the first frame may come before the failure.
  EXPECT_EQ(host.until_response().back()["data"]["error"],
            "could not read mask " + (masks / "gone.png").string());

  host.send({{"id", "a5"}, {"command", "paint"}, {"params", Json::object()}});
  events = host.until_response();
  // An unknown command is answered with the sorted list of known ones. A new command changes this
  // text.
  EXPECT_EQ(events.back()["data"]["error"],
            "unknown command 'paint'; have: load, memory_preflight, recover, run, shutdown, "
            "temporal_smooth, trimap_flow, trimap_guarded_walks, unload, warmup");

  // A missing key answers with the bare key; the log line says which request lacked it.
  host.send({{"id", "a7"}, {"command", "run"}, {"params", {{"frames", names}}}});
  EXPECT_EQ(host.until_response().back()["data"]["error"], "'frames_dir'");

  host.send({{"id", "shutdown"}, {"command", "shutdown"}, {"params", Json::object()}});
  events = host.until_response();
  EXPECT_EQ(events.back()["success"], true);
  // Once the shutdown is answered the child closes its output, so the next read finds the end and
  // not another line. The exit status is read after that.
  EXPECT_FALSE(host.next(20s));  // the output ends
  EXPECT_EQ(host.child().wait_for(20s), 0);
  const auto err = host.stderr_lines();
  ASSERT_FALSE(err.empty());
  // serve() writes this line before the server exists, so it comes before any line of a request.
  // The host has left the kernel cache where the driver puts it, hence the wording.
  EXPECT_EQ(err.front(), "[matting_server] CUDA kernel cache: the driver's own");
  // The host silences the image library's own log, so even the unreadable mask above leaves no
  // line without the tag.
  for (const std::string& line : err) EXPECT_THAT(line, StartsWith("[matting_server] "));
  EXPECT_THAT(err, testing::Contains(
                       "[matting_server] removed staging file from an interrupted run: "
                       "layer_2_001001.tmp.0a1b2c.png"));
  EXPECT_THAT(
      err, testing::Contains("[matting_server] request a7 (run) failed: missing key 'frames_dir'"));
}

// The status stays -1 when the child has not ended within the wait, a value that no normal exit
// can give.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the host with `args` and no input, to its end.
Finished run_host(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {twk::test_support::built_program("matte_host")};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Child child = process::spawn(
      argv,
      {.in = process::Stream::Null, .out = process::Stream::Pipe, .err = process::Stream::Pipe});
  // Reads one stream to its end and puts back the newline that the line reader takes off, so the
  // text can be compared with what the program wrote.
  const auto drain = [](int fd) {
    std::string text;
    process::LineReader reader(fd);
    while (auto line = reader.read_line()) text += *line + "\n";
    return text;
  };
  Finished done;
  // Both pipes are drained at the same time. If one were read to its end first, a child that
  // filled the other would block on its write, and neither side could go on.
  std::thread err_reader([&] { done.err = drain(child.stderr_fd()); });
  done.out = drain(child.stdout_fd());
  // The join comes before done.err is used, since the other thread writes it. Both streams have
  // then ended, so the wait that follows is short.
  err_reader.join();
  done.status = child.wait_for(30s).value_or(-1);
  return done;
}

TEST(MatteHostProgram, CommandLine) {
  const std::string usage = "usage: matte_host [SCRIPT] --env TAG";
  const Finished help = run_host({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The usage line opens the help and also every refusal below, but the help goes to standard
  // output and the refusals to standard error.
  EXPECT_THAT(help.out, StartsWith(usage + "\n\nThe matting engine host."));
  for (const char* word :
       {"--env TAG", "  load ", "  run ", "  memory_preflight ", "  unload ", "  shutdown ",
        "edge_light, fake_gradient, mematte, strands_mix", "TARNWICK_MATTING_PREFETCH ",
        "TARNWICK_MATTING_HEARTBEAT_SEC ", "TARNWICK_STOP_FILE ", "TARNWICK_CPU_THREADS ",
        "TARNWICK_SIMULATED_CARD ", "TARNWICK_SIMULATED_CARD_BYTES ",
        "OPENCV_IO_ENABLE_OPENEXR "}) {
    EXPECT_THAT(help.out, HasSubstr(word));
  }
  EXPECT_EQ(run_host({"-h"}).out, help.out);

  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Bad arguments end the program with status 2 and nothing on standard output, which a parent
  // would read as protocol lines. In the second row the leading host.py is taken as the optional
  // SCRIPT and is not itself refused.
  const std::vector<Row> refused = {
      {{"--env"}, usage + "\nmatte_host: error: option --env needs a value (the engine environment's tag)\n"},
      {{"host.py", "--env"},
       usage + "\nmatte_host: error: option --env needs a value (the engine environment's tag)\n"},
      {{"--bogus"}, usage + "\nmatte_host: error: unexpected argument '--bogus'\n"},
      {{"--env", "matting", "extra"}, usage + "\nmatte_host: error: unexpected argument 'extra'\n"},
  };
  for (const Row& row : refused) {
    const Finished done = run_host(row.args);
    EXPECT_EQ(done.status, 2) << row.args.back();
    EXPECT_EQ(done.out, "") << row.args.back();
    EXPECT_EQ(done.err, row.err);
  }
}

TEST(MatteHostProgram, BadLinesHeartbeatsAndTheStopFile) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(6);
  write_frames(dir.path() / "frames", names);
  const stdfs::path stop = dir.path() / "host.stop";
  // A heartbeat every 0.1 s against frames of 150 ms later on, so heartbeats fall due while a
  // frame is under way.
  Host host(std::map<std::string, std::string>{{"TARNWICK_MATTING_HEARTBEAT_SEC", "0.1"},
                                               {"TARNWICK_STOP_FILE", stop.string()}});
  ASSERT_TRUE(host.next());
  // Two lines in one write: the first is not JSON at all, the second is JSON but a list and not a
  // request map. Each gets its own error event, and the host goes on reading.
  ASSERT_TRUE(host.child().write_stdin("not json\n[1, 2]\n"));
  EXPECT_EQ((*host.next())["type"], "error");
  EXPECT_EQ((*host.next())["type"], "error");
  host.send({{"id", "m"}, {"command", "memory_preflight"}, {"params", Json::object()}});
  // Both requests that need an engine are refused before a load, with a text that names the
  // request.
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
  // The run lasts at least 6 * 150 = 900 ms, so several heartbeats are due. The exact number
  // depends on scheduling, so one is enough.
  EXPECT_GT(heartbeats, 0);
  // Idle, the host ends once its stop file appears.
  std::ofstream(stop) << "stop";
  EXPECT_EQ(host.child().wait_for(30s), 0);
}

// A run is refused, naming the key or name, when a path key holds no text (the
// text of 5 or null would name a folder in the host's working folder) or a frame
// or mask name leads out of its folder; nothing is written anywhere.
TEST(MatteHostProgram, RunRefusesPathsThatAreNoTextsAndNamesThatLeaveTheirFolder) {
  fs::TempDir dir;
  // The child gets this empty folder as its working folder. A value such as 5 turned into a path
  // would create something here, so the folder being empty at the end is the proof that no such
  // path was used.
  const stdfs::path work = dir.path() / "work";
  const stdfs::path frames = dir.path() / "frames";
  const stdfs::path masks = dir.path() / "masks";
  const stdfs::path out = dir.path() / "out";
  const std::vector<std::string> names = frame_names(2);
  stdfs::create_directories(work);
  write_frames(frames, names);
  write_frames(masks, names);
  write_frames(dir.path(), {"frame_002001.png"});  // what "../frame_002001.png" reaches
  // The '\0' is appended as a single character, which keeps it inside the text. A literal "a\0b"
  // would end after the a.
  const std::string nul = std::string("a") + '\0' + "b";
  struct Case {
    Json changes;
    std::string error;
  };
  // The errors show which rule caught the value: a wrong type is named by its kind, an empty text
  // is set apart from it, and a name with a slash, a backslash or just two dots is not a plain
  // file name.
  const std::vector<Case> cases = {
      {{{"out_dir", 5}}, "out_dir must be a non-empty text, not int"},
      {{{"out_dir", nullptr}}, "'out_dir'"},  // a null required key is one left out
      {{{"out_dir", Json::array()}}, "out_dir must be a non-empty text, not list"},
      {{{"out_dir", Json::object()}}, "out_dir must be a non-empty text, not dict"},
      {{{"out_dir", ""}}, "out_dir must be a non-empty text, not an empty text"},
      {{{"out_dir", 1.5}}, "out_dir must be a non-empty text, not float"},
      {{{"out_dir", nul}}, "out_dir must not hold a NUL byte, got 'a\\x00b'"},
      {{{"frames_dir", nul}}, "frames_dir must not hold a NUL byte, got 'a\\x00b'"},
      {{{"cancel_file", nul}}, "cancel_file must not hold a NUL byte, got 'a\\x00b'"},
      {{{"frames_dir", true}}, "frames_dir must be a non-empty text, not bool"},
      {{{"masks_dir", Json::array()}, {"masks", names}}, "masks_dir must be a non-empty text, not list"},
      {{{"hint_dir", ""}}, "hint_dir must be a non-empty text, not an empty text"},
      {{{"marks_dir", Json::object()}}, "marks_dir must be a non-empty text, not dict"},
      {{{"cancel_file", 7}}, "cancel_file must be a non-empty text, not int"},
      {{{"mask_preprocess", Json::array({3, 2})}}, "mask_preprocess must be a map of clean-up options, not list [3, 2]"},
      {{{"mask_preprocess", 5}}, "mask_preprocess must be a map of clean-up options, not int 5"},
      {{{"mask_preprocess", "holes"}}, "mask_preprocess must be a map of clean-up options, not str 'holes'"},
      {{{"frames", {"../frame_002001.png", names[1]}}},
       "frame name '../frame_002001.png' is not a plain file name"},
      {{{"frames", {names[0], "sub/frame_001002.png"}}},
       "frame name 'sub/frame_001002.png' is not a plain file name"},
      {{{"frames", {"..", names[1]}}}, "frame name '..' is not a plain file name"},
      {{{"masks_dir", masks.string()}, {"masks", {"../frame_002001.png", names[1]}}},
       "mask name '../frame_002001.png' is not a plain file name"},
      {{{"masks_dir", masks.string()}, {"masks", {names[0], "..\\frame_002001.png"}}},
       "mask name '..\\\\frame_002001.png' is not a plain file name"},
  };
  Host host({}, {}, work);
  ASSERT_TRUE(host.next());
  host.send({{"id", "load"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  ASSERT_EQ(host.until_response().back()["success"], true);
  for (const Case& c : cases) {
    Json params = {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()}};
    // A null from the table is sent as a null, so the out_dir row tests a key that is present
    // without a value and expects the error of a missing one.
    for (const auto& [key, value] : c.changes.items()) params[key] = value;
    host.send({{"id", "run"}, {"command", "run"}, {"params", params}});
    const Json response = host.until_response().back();
    EXPECT_EQ(response["success"], false) << json::dumps(c.changes);
    EXPECT_EQ(response["data"]["error"], c.error) << json::dumps(c.changes);
  }
  EXPECT_TRUE(stdfs::is_empty(work));
  // No refused request may have made the output folder, so the checks come before the folder is
  // created.
  EXPECT_FALSE(stdfs::exists(out));
  // The counterpart to the refusals: the same request without the bad changes runs and writes both
  // frames, so the errors above came from the changed keys.
  host.send({{"id", "ok"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()},
                         {"masks_dir", masks.string()}, {"masks", names}}}});
  EXPECT_EQ(host.until_response().back()["data"]["frames_written"], 2);
  EXPECT_TRUE(stdfs::is_empty(work));
}

// The host-side commands' paths, top-level and in their lists, likewise: a
// value that names no place is refused naming its key before any file is touched.
TEST(MatteHostProgram, HostCommandsRefusePathsThatNameNoPlace) {
  fs::TempDir dir;
  const stdfs::path work = dir.path() / "work";
  const stdfs::path out = dir.path() / "out";  // never made
  stdfs::create_directories(work);
  const std::vector<std::string> names = frame_names(2);
  write_frames(dir.path() / "frames", names);
  const std::string frame = (dir.path() / "frames" / names[0]).string();
  const std::string nul = std::string("a") + '\0' + "b";
  const std::string has_nul = " must not hold a NUL byte, got 'a\\x00b'";
  // merge_patch goes into nested maps and replaces lists whole. A change to plates therefore swaps
  // the path under "1001", while a new frames list takes the place of the old one.
  const auto with = [](Json params, const Json& changes) {
    params.merge_patch(changes);
    return params;
  };
  const Json item = {{"disk", 1}, {"recover", (out / "r.png").string()}, {"mematte", frame}};
  // Wraps one item into the command's list, so the bad value sits one level down and the host has
  // to check inside the list as well.
  const auto recover = [&](const Json& changes) { return Json{{"items", {with(item, changes)}}}; };
  const Json job = {{"from", frame}, {"to", frame}, {"path", (out / "p.flo").string()}};
  // Each job sits in a map of its own under "job", and the size for all of them stands beside the
  // list, height before width as for the frames of 16 x 8.
  const auto flow = [&](const Json& changes) {
    return Json{{"jobs", {{{"job", with(job, changes)}}}}, {"size", {8, 16}}};
  };
  const Json walks = {{"walks", {{{"id", "w"}, {"frames", {0, 1}}, {"mark", frame}}}},
                      {"frames", {frame, frame}},
                      {"size", {8, 16}},
                      {"cache_dir", (out / "cache").string()},
                      {"out_dir", (out / "walks").string()}};
  const Json smooth = {{"targets", {1001}},
                       {"mematte_dir", (out / "mematte").string()},
                       {"plates", {{"1001", frame}}},
                       {"size", {8, 16}},
                       {"cache_dir", (out / "cache").string()}};
  struct Case {
    std::string command;
    Json params;
    std::string error;
  };
  // Errors name the nearest key, not the complete way to it: a bad path in a job is reported as
  // "from", one in a walk as "mark", and one inside the plates map as "plates".
  const std::vector<Case> cases = {
      {"recover", recover({{"recover", nul}}), "recover" + has_nul},
      {"recover", recover({{"recover", 5}}), "recover must be a non-empty text, not int"},
      {"recover", recover({{"mematte", nul}}), "mematte" + has_nul},
      {"recover", recover({{"edge_light", nul}}), "edge_light" + has_nul},
      {"recover", recover({{"hand", 7}}), "hand must be a non-empty text, not int"},
      {"recover", recover({{"trimap", nul}}), "trimap" + has_nul},
      {"trimap_flow", flow({{"from", nul}}), "from" + has_nul},
      {"trimap_flow", flow({{"path", ""}}), "path must be a non-empty text, not an empty text"},
      {"trimap_guarded_walks", with(walks, {{"cache_dir", nul}}), "cache_dir" + has_nul},
      {"trimap_guarded_walks", with(walks, {{"out_dir", 5}}), "out_dir must be a non-empty text, not int"},
      {"trimap_guarded_walks", with(walks, {{"frames", {frame, nul}}}), "frames" + has_nul},
      {"trimap_guarded_walks", with(walks, {{"walks", {{{"id", "w"}, {"frames", {0, 1}}, {"mark", nul}}}}}),
       "mark" + has_nul},
      {"temporal_smooth", with(smooth, {{"mematte_dir", nul}}), "mematte_dir" + has_nul},
      {"temporal_smooth", with(smooth, {{"cache_dir", true}}), "cache_dir must be a non-empty text, not bool"},
      {"temporal_smooth", with(smooth, {{"plates", {{"1001", nul}}}}), "plates" + has_nul},
      {"temporal_smooth", with(smooth, {{"painted", {{"1001", nul}}}}), "painted" + has_nul},
      {"temporal_smooth", with(smooth, {{"cancel_file", nul}}), "cancel_file" + has_nul},
  };
  Host host({}, {}, work);
  ASSERT_TRUE(host.next());
  // These commands do not run the engine's frames, so the engine that publishes none is enough to
  // hold the host.
  host.send({{"id", "load"}, {"command", "load"}, {"params", {{"engine", "strands_mix"}}}});
  ASSERT_EQ(host.until_response().back()["success"], true);
  for (const Case& c : cases) {
    host.send({{"id", c.command}, {"command", c.command}, {"params", c.params}});
    const Json response = host.until_response().back();
    EXPECT_EQ(response["success"], false) << json::dumps(c.params);
    EXPECT_EQ(response["data"]["error"], c.error) << json::dumps(c.params);
  }
  EXPECT_TRUE(stdfs::is_empty(work));
  // Every output path in the requests lies in this folder. It was not made, so the refusals came
  // before any output was prepared.
  EXPECT_FALSE(stdfs::exists(out));
}

// A line that is not UTF-8 gets one error naming where it goes wrong, and none of
// its bytes come back; the host keeps serving.
TEST(MatteHostProgram, UndecodableRequestLinesGetOneErrorEach) {
  struct Case {
    std::string before;  // the line up to the first bad byte
    std::string bad;
    std::string after;
  };
  // The rows cover different ways to be invalid: a byte that cannot start a character, a two-byte
  // start followed by a plain character, a surrogate, an overlong form, and a character cut off by
  // the end of the line. They also place it in different parts of the request.
  const std::vector<Case> cases = {
      {R"({"id": "a)", "\xff", R"(", "command": "load", "params": {"engine": "fake_gradient"}})"},
      {R"({"id": "r", "command": "run", "params": {"frames": ["f)", "\xc3\x28",
       R"(.png"], "frames_dir": "/f", "out_dir": "/o"}})"},
      {R"({"id": "k", "command": "load", "params": {")", "\xed\xa0\x80", R"(": 1}})"},
      {R"({"id": "o", "command": ")", "\xc0\xaf", R"("})"},
      {R"({"id": "cut", "command": "load"} )", "\xe2\x82", ""},
  };
  Host host;
  ASSERT_TRUE(host.next());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(host.child().write_stdin(c.before + c.bad + c.after + "\n"));
    // The raw line is read first, to check that the answer itself is valid UTF-8, and parsed
    // afterwards. An answer that quoted the bad bytes would fail here.
    const std::optional<std::string> line = host.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(text::invalid_utf8_at(*line), std::nullopt) << text::repr(*line);
    EXPECT_EQ(json::parse(*line),
              Json({{"type", "error"},
                    {"message", fmt::format("request line {} is not valid UTF-8: byte 0x{:02x} at "
                                            "position {}",
                                            i + 1, static_cast<unsigned char>(c.bad[0]),
                                            c.before.size())}}));
  }
  host.send({{"id", "after"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  const std::vector<Json> events = host.until_response();
  EXPECT_EQ(events.front()["type"], "stage");  // nothing more for the bad lines
  EXPECT_EQ(events.back()["id"], "after");
  EXPECT_EQ(events.back()["success"], true);
}

// A line longer than the limit is refused without being held, as the other
// hosts refuse it; one of exactly the limit is served, and so is the next.
TEST(MatteHostProgram, LinesUpToTheLimitAreServedAndLongerOnesRefused) {
  constexpr std::size_t limit = 67108864;
  const auto unload_line = [](const std::string& id, std::size_t chars) {
    // `chars` must be at least the length of the bare request, since the subtraction is unsigned
    // and would wrap round to a huge count below that.
    std::string line = R"({"id": ")" + id + R"(", "command": "unload"})";
    line.append(chars - line.size(), ' ');  // blanks the loop trims before it parses
    return line;
  };
  Host host;
  ASSERT_TRUE(host.next());
  // An unload is answered even when nothing is loaded, so it makes a cheap request for testing the
  // length alone.
  ASSERT_TRUE(host.send_line(unload_line("at", limit)));
  EXPECT_EQ(host.until_response().back()["id"], "at");
  ASSERT_TRUE(host.send_line(unload_line("over", limit + 1)));
  // The refusal carries no id, because the line was not parsed and its id is unknown. The rest of
  // the long line must be skipped too, or its tail would be read as another request before
  // "after".
  EXPECT_EQ(host.next(), Json({{"type", "error"}, {"message", "request line exceeds size limit"}}));
  host.send({{"id", "after"}, {"command", "unload"}});
  EXPECT_EQ(host.until_response().back()["data"], Json({{"status", "unloaded"}}));
}

TEST(MatteHostProgram, CancelFileStopsTheRunAfterTheCurrentFrame) {
  fs::TempDir dir;
  // Forty frames at half a second each would take 20 s, so a run that ends after two or three has
  // been stopped and has not simply finished.
  const std::vector<std::string> names = frame_names(40);
  write_frames(dir.path() / "frames", names);
  const stdfs::path out = dir.path() / "layer_1";
  const stdfs::path cancel = dir.path() / "cancel";
  Host host;
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  // Half a second a frame: the cancel file, written on frame 2's progress, lands
  // while frame 3 is under way even when this process is slow to be scheduled.
  host.send({{"id", "r"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
                         {"out_dir", out.string()}, {"cancel_file", cancel.string()},
                         {"frame_ms", 500}}}});
  long long last = 0;
  std::optional<Json> event;
  while ((event = host.next())) {
    if ((*event)["type"] == "progress") {
      // `last` keeps the number of the latest frame reported, which is compared with the files on
      // disk further down.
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
  // Progress is sent once for each written frame, also in a run that is cut short, so the number
  // of files equals the last number reported. A staging file left behind would make the count too
  // high.
  EXPECT_EQ(static_cast<long long>(listing(out).size()), last);
  // The host serves on after a failed request.
  host.send({{"id", "u"}, {"command", "unload"}, {"params", Json::object()}});
  EXPECT_EQ(host.until_response().back()["data"], Json({{"status", "unloaded"}}));
}

// The parent stops a job through the host's stop file: the run ends between
// frames, with no frame written after the stop, and the host with it, rather
// than writing the whole run in the stop's grace.
TEST(MatteHostProgram, TheStopFileEndsARunBetweenFrames) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(40);
  write_frames(dir.path() / "frames", names);
  const stdfs::path out = dir.path() / "layer_1";
  const stdfs::path stop = dir.path() / "host.stop";
  Host host(std::map<std::string, std::string>{{"TARNWICK_STOP_FILE", stop.string()}});
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  host.send({{"id", "r"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
                         {"out_dir", out.string()}, {"frame_ms", 200}}}});
  long long last = 0;
  std::optional<Json> event;
  // The loop ends in one of two ways: with a response, which leaves `event` set, or with the end
  // of the output, which leaves it empty. The check after it tells the two apart.
  while ((event = host.next()) && (*event)["type"] != "response") {
    if ((*event)["type"] != "progress") continue;
    last = (*event)["current"].get<long long>();
    if (last == 2) std::ofstream(stop) << "stop";
  }
  EXPECT_FALSE(event) << *event << text::join(host.stderr_lines(), "\n");  // a stopped run has no answer: the parent has gone on
  // Just the fact that the child ended is checked, not its status.
  EXPECT_TRUE(host.child().wait_for(10s).has_value());
  // The stop file appears at frame 2. The margin up to 6 allows for this process or the host being
  // slow to act, and is still far from the forty frames of the whole run.
  EXPECT_LE(last, 6);
  EXPECT_EQ(static_cast<long long>(listing(out).size()), last);
}

TEST(MatteHostProgram, TheTestEnginesPacingIsBoundedAndItsWaitHearsTheCancelFile) {
  fs::TempDir dir;
  const std::vector<std::string> names = frame_names(3);
  write_frames(dir.path() / "frames", names);
  const stdfs::path out = dir.path() / "layer_1";
  const stdfs::path cancel = dir.path() / "cancel";
  Host host;
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  // Only sends the request; the caller reads the answer. That leaves room to write the cancel file
  // while the run is under way.
  const auto run = [&](const Json& frame_ms) {
    host.send({{"id", "r"}, {"command", "run"},
               {"params", {{"frames", names}, {"frames_dir", (dir.path() / "frames").string()},
                           {"out_dir", out.string()}, {"cancel_file", cancel.string()}, {"frame_ms", frame_ms}}}});
  };
  // The value is read as a floating number before it is checked, so the whole number -5 appears as
  // -5.0 in the text. NaN needs care in such a check, because every comparison of it with a limit
  // is false.
  for (const auto& [frame_ms, refusal] : std::vector<std::pair<Json, std::string>>{
           {1e12, "frame_ms must be a number from 0 to 60000, got 1000000000000.0"},
           {-5, "frame_ms must be a number from 0 to 60000, got -5.0"},
           {NAN, "frame_ms must be a number from 0 to 60000, got nan"}}) {
    run(frame_ms);
    const Json reply = host.until_response().back();
    EXPECT_EQ(reply["success"], false) << frame_ms;
    EXPECT_EQ(reply["data"]["error"], refusal) << frame_ms;
  }
  // A minute before the first frame: the cancel file, written while the engine
  // waits, ends the run long before the wait would.
  run(60000);
  // Gives the run time to start and reach its wait before the cancel file appears.
  std::this_thread::sleep_for(300ms);
  std::ofstream(cancel) << "stop";
  // The limit of 20 s lies well under the 60 s pause, so an engine that slept through it would
  // fail here. The pause of 60000 is the highest that is accepted.
  const std::vector<Json> events = host.until_response(20s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "response");
  EXPECT_EQ(events.back()["data"]["error"], "Job cancelled");
  // The run ended before its first frame. Whether the output folder had been made by then is left
  // open, as long as it holds nothing.
  EXPECT_TRUE(!stdfs::exists(out) || listing(out).empty());
}

TEST(MatteHostProgram, KilledRunLeavesWholeFramesAndTheNextRunSweeps) {
  fs::TempDir dir;
  // Two hundred larger frames keep the host writing for long enough that the kill at frame 20
  // finds it in the middle of the run.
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
    // Waits until the killed child is really gone, so the folder no longer changes while it is
    // being listed.
    host.child().wait_for(20s);
  }
  // What a kill between the writer's two steps leaves.
  std::ofstream(out / "layer_4_001150.tmp.abcdef.png") << "half";
  // A kill during a frame's write leaves its staging file; the sweep's business.
  const auto staged = [](const std::string& name) {
    // Recognises both staging forms, the old one by its ".tmp." and the current one by the rule in
    // core/fs, so a file half written at the kill is left out of the check.
    return name.find(".tmp.") != std::string::npos || fs::is_staging_name(name);
  };
  for (const std::string& name : listing(out)) {
    if (staged(name)) continue;
    const cv::Mat alpha = cv::imread((out / name).string(), cv::IMREAD_UNCHANGED);
    // Every file under a final name must decode at its full size, although the writer was killed
    // without warning. That holds because a frame gets its final name after it has been written
    // completely.
    ASSERT_FALSE(alpha.empty()) << name;
    EXPECT_EQ(alpha.size(), cv::Size(320, 240));
  }
  Host host;
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  // The second run writes one frame, which is not the one the leftover belongs to. The leftover
  // must go all the same, since the sweep covers the whole folder and not just the frames of the
  // run.
  run["frames"] = {names[0]};
  host.send({{"id", "r"}, {"command", "run"}, {"params", run}});
  EXPECT_EQ(host.until_response().back()["success"], true);
  for (const std::string& name : listing(out)) EXPECT_FALSE(staged(name)) << name;
}

// The host enables the image library's EXR codec itself; the caller's setting
// is taken away to show it.
TEST(MatteHostProgram, ReadsADottedExrSequence) {
  app::frame_sequence::enable_openexr();  // for this process's own EXR writes
  fs::TempDir dir;
  const stdfs::path frames = dir.path() / "frames";
  stdfs::create_directories(frames);
  const std::vector<std::string> names = {"shot.1001.exr", "shot.1002.exr"};
  for (const std::string& name : names) {
    // Two of the three values lie above 1, which a floating-point EXR can hold and an 8-bit
    // picture cannot, so the highlight roll-off in the request has something to work on.
    ASSERT_TRUE(cv::imwrite((frames / name).string(), cv::Mat(6, 10, CV_32FC3, cv::Scalar(0.2, 1.5, 4.0))));
  }
  const stdfs::path out = dir.path() / "alpha" / "layer_5";
  // Takes the variable out of the child's environment. The call above set it for this process, and
  // the child would otherwise inherit it and prove nothing.
  Host host({}, {"OPENCV_IO_ENABLE_OPENEXR"});
  ASSERT_TRUE(host.next());
  host.send({{"id", "l"}, {"command", "load"}, {"params", {{"engine", "fake_gradient"}}}});
  host.until_response();
  host.send({{"id", "r"}, {"command", "run"},
             {"params", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()},
                         {"as_float32", true}, {"gamma_correct_exr", true}, {"is_exr_sequence", true},
                         {"highlight_rolloff", {{"knee", 0.9}}}}}});
  const std::vector<Json> events = host.until_response();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["success"], true) << json::dumps(events.back());
  // The four digits between the dots are found as the frame number and padded to six, and the
  // result is a PNG although the source is EXR.
  EXPECT_THAT(listing(out), ElementsAre("layer_5_001001.png", "layer_5_001002.png"));
  host.send({{"id", "s"}, {"command", "shutdown"}, {"params", Json::object()}});
  host.until_response();
  EXPECT_EQ(host.child().wait_for(20s), 0);
  for (const std::string& line : host.stderr_lines()) EXPECT_THAT(line, StartsWith("[matting_server] "));
}

}  // namespace
}  // namespace twk::matte_host
