// A layer's temporal smoothing through the real matte_host's temporal_smooth:
// the plan's reach, the smoothed copies, frames_done once per disk in order,
// the marks maps of the frames the averaging reads, and no "tarnwick_smooth_"
// folder left; the flow read-ahead slot with real flow_ahead children.

#include <fstream>
#include <set>

#include "app/errors.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/image/trimap_mark_local_flow.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/job_support_test.hpp"
#include "backend/matte_jobs/stages.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;
namespace ts = app::temporal_smoothing;

// Gives each test a ten-frame clip with a MEMatte matte per frame, so that smoothing has real
// files to plan from and average. The layer, service and job object are shared by the test's
// steps, so requests sent earlier in a test still count later.
class Smoothing : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    clip_ = make_clip(10);
    mematte_ = stdfs::path(clip_.root_path) / clip_layout::alpha_layer_subdir("mematte", layer_.object_id);
    stdfs::create_directories(mematte_);
    for (int i = 0; i < 10; ++i) {
      // The mattes are 16-bit with a filled disc placed by `centre(i)`, on disks 1001 to 1010.
      cv::Mat alpha = cv::Mat::zeros(64, 96, CV_16UC1);
      cv::circle(alpha, centre(i), 14, cv::Scalar(65535), cv::FILLED);
      cv::imwrite((mematte_ / app::names::seq_name(mematte_, 1001 + i, "png")).string(), alpha);
    }
  }
  // Counts leftover request folders by their prefix; 0 after a request shows that its temporary
  // folder was removed.
  long long smooth_folders() const {
    long long count = 0;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) {
      count += entry.path().filename().string().starts_with("tarnwick_smooth_");
    }
    return count;
  }

  SegSession session_;
  // The layer lives in `session_` and `jobs_` is built on `service_`, so the members must stay
  // declared in this order.
  Layer& layer_ = session_.create_layer("Hero");
  ClipEntry clip_;
  stdfs::path mematte_;
  TestService service_;
  MattingPipelinesMixin jobs_{service_};
};

// Checks the plan alone first, then the same reach through a real request, so a failure shows
// which of the two went wrong.
TEST_F(Smoothing, TheReachOfTheDisksIsSmoothedAndHandedOnceInOrder) {
  EXPECT_EQ(jobs_._smooth_plan(clip_, layer_, 2, std::vector<long long>{1005}).targets,
            (std::vector<long long>{1003, 1004, 1005, 1006, 1007}));
  // Disk 1000 has no matte, so the reach is cut off at the start of the sequence.
  EXPECT_EQ(jobs_._smooth_plan(clip_, layer_, 1, std::vector<long long>{1001}).targets,
            (std::vector<long long>{1001, 1002}));
  // Disk 2001 reaches no matte, which leaves no targets, and the plates are then not listed at
  // all.
  EXPECT_TRUE(jobs_._smooth_plan(clip_, layer_, 1, std::vector<long long>{2001}).plates.empty());

  ProgressContext ctx({.clip_name = "clip"});
  std::vector<long long> handed;
  const auto smoothed = jobs_._smooth_layer(
      clip_, session_, layer_, 2, std::vector<long long>{1005}, {64, 96}, ctx,
      {.frames_done = [&](const std::vector<long long>& disks) { handed.insert(handed.end(), disks.begin(), disks.end()); }});
  EXPECT_EQ(smoothed, (std::vector<long long>{1003, 1004, 1005, 1006, 1007}));
  // Comparing the whole list catches a disk handed over twice, left out or out of order.
  EXPECT_EQ(handed, smoothed);
  for (const long long disk : smoothed) {
    const stdfs::path copy = app::temporal_smoothing::smoothed_dir(mematte_) /
                             app::names::seq_name(app::temporal_smoothing::smoothed_dir(mematte_), disk, "png");
    EXPECT_TRUE(stdfs::exists(copy)) << copy;
  }
  EXPECT_EQ(smooth_folders(), 0);
  // Radius 0 is off, so the call returns before it plans or sends anything.
  EXPECT_TRUE(jobs_._smooth_layer(clip_, session_, layer_, 0, std::nullopt, {64, 96}, ctx).empty());

  // No read-ahead held: nothing to take, a drop only clears the clip's folder.
  EXPECT_EQ(jobs_._take_flow_ahead(clip_), nullptr);
  jobs_.drop_smooth_flow(clip_);
  EXPECT_FALSE(jobs_._flow_ahead);
}

// The flow pairs (file names) in a clip's smoothing flow folder.
std::set<std::string> pairs_in(const ClipEntry& clip) {
  // With the error code a missing folder reads as an empty set, which is also what a cleared
  // folder gives.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(clip_layout::smooth_flow_dir(clip.root_path), ec)) {
    if (entry.path().extension() == ".flo") names.insert(entry.path().filename().string());
  }
  return names;
}

// Follows one read-ahead from its start to the smoothing that uses it, then checks the marks sent
// along, then a cancel during the wait.
TEST_F(Smoothing, ItReadsThePairsComputedAheadWithTheMarksOfEveryFrameItReads) {
  // Every frame gets a mark, so the list of painted disks further down is limited by the reach and
  // not by where marks exist.
  for (long long index = 0; index < 10; ++index) {
    session_.add_trimap_mark(layer_, index, app::trimap_marks::TrimapMark(Json{
                                                {"kind", "fg"}, {"points", {{40, 30}, {44, 30}}}, {"radius", 3}}));
  }
  // The pairs of every frame, computed ahead: the host computes none of them.
  jobs_.start_smooth_flow(clip_, session_, std::nullopt, 1);
  ASSERT_TRUE(jobs_._flow_ahead);
  // An empty callback means the wait has no cancel check and simply runs until the child has
  // finished.
  jobs_._flow_ahead->second->wait({});
  // Write times are taken as well as names, because a pair computed again would keep its name but
  // get a newer time.
  const auto written = [&] {
    std::map<std::string, stdfs::file_time_type> times;
    for (const std::string& name : pairs_in(clip_)) {
      times[name] = stdfs::last_write_time(clip_layout::smooth_flow_dir(clip_.root_path) / name);
    }
    return times;
  };
  const auto ahead = written();
  ProgressContext ctx({.clip_name = "clip"});
  jobs_._smooth_layer(clip_, session_, layer_, 1, std::vector<long long>{1005}, {64, 96}, ctx);
  EXPECT_FALSE(jobs_._flow_ahead);  // the smoothing took it
  // Same names and times as before the request: the host added no pair and rewrote none.
  EXPECT_EQ(written(), ahead);
  jobs_.drop_smooth_flow(clip_);
  EXPECT_TRUE(pairs_in(clip_).empty());

  // The marks maps of every frame the averaging of the targets reads.
  jobs_._smooth_layer(clip_, session_, layer_, 2, std::vector<long long>{1005}, {64, 96}, ctx);
  // One request came from the radius 1 call above and one from the radius 2 call, so index 1 is
  // the latter.
  ASSERT_EQ(service_.sent("temporal_smooth").size(), 2u);
  const Json request = service_.sent("temporal_smooth")[1];
  std::vector<std::string> painted;
  for (const auto& [disk, map] : request["painted"].items()) painted.push_back(disk);
  // The targets 1003 to 1007 read two frames further on each side, giving 1001 to 1009. Disk 1010
  // has a mark too, but no average reads it.
  EXPECT_EQ(painted, (std::vector<std::string>{"1001", "1002", "1003", "1004", "1005", "1006", "1007", "1008",
                                               "1009"}));
  EXPECT_EQ(smooth_folders(), 0);

  // A stop while the smoothing waits for its read-ahead: no request, no folder left.
  jobs_.start_smooth_flow(clip_, session_, std::nullopt, 1);
  ASSERT_TRUE(jobs_._flow_ahead);
  ProgressContext stopped({.clip_name = "clip"});
  // The status text is sent after the first cancel check and just before the wait, so cancelling
  // from it makes the wait the place where the stop is noticed.
  stopped.set_on_status([&](const std::string&) { stopped.cancel(); });
  EXPECT_THROW(jobs_._smooth_layer(clip_, session_, layer_, 2, std::vector<long long>{1005}, {64, 96}, stopped),
               app::JobCancelledError);
  // Still the two earlier requests, so the cancelled call never reached the host.
  EXPECT_EQ(service_.sent("temporal_smooth").size(), 2u);
  EXPECT_EQ(smooth_folders(), 0);
  // The smoothing took the handle before waiting on it, so the slot is empty even though the call
  // threw.
  EXPECT_FALSE(jobs_._flow_ahead);
  jobs_.drop_smooth_flow(clip_);
}

// The pairs of the disks first..last with their neighbours on the clip's plates.
std::set<std::string> pairs_of(const ClipEntry& clip, long long first, long long last, long long plates_last) {
  const stdfs::path plates = clip.input_asset->path;
  const auto plate = [&](long long disk) { return plates / fmt::format("plate_{}.png", disk); };
  std::set<std::string> names;
  for (long long disk = first; disk <= last; ++disk) {
    // Pairs have a direction, so 1001 to 1002 and 1002 to 1001 are separate files. A neighbour
    // needs only a plate and may lie outside first..last; one before 1001 or after `plates_last`
    // is skipped.
    for (const long long next : {disk - 1, disk + 1}) {
      if (next < 1001 || next > plates_last) continue;
      names.insert(app::trimap_mark_local_flow::cached_pair(clip_layout::smooth_flow_dir(clip.root_path),
                                                            plate(disk), plate(next))
                       .filename()
                       .string());
    }
  }
  return names;
}

// Each row puts the slot in a known state, runs one event and checks three things: whose
// read-ahead is held, whether the earlier one goes on, and which flow folders were cleared.
TEST_F(Smoothing, TheFlowSlotHoldsOneReadAheadPerServiceAcrossItsEvents) {
  // Plates 1011 and 1012 lie past the clip's in/out range (0, 9): range (0, 10).
  const stdfs::path plates = clip_.input_asset->path;
  // The extra plates are copies of 1010; what matters is that they exist beyond the range, not
  // what they show.
  for (const long long disk : {1011, 1012}) stdfs::copy_file(plates / "plate_1010.png", plates / fmt::format("plate_{}.png", disk));
  clip_.in_out_range = clip_status::InOutRange{0, 9};
  // Disks 1001 to 1010 with plates up to 1012 make 19 pairs: one for 1001 and two for each of the
  // other nine, including 1010 to 1011.
  const std::set<std::string> a_pairs = pairs_of(clip_, 1001, 1010, 1012);
  ClipEntry other{.name = "other", .root_path = (dir_.path() / "other").string()};
  stdfs::create_directories(dir_.path() / "other" / "frames");
  for (long long disk = 1001; disk <= 1004; ++disk) {
    stdfs::copy_file(plates / fmt::format("plate_{}.png", disk),
                     dir_.path() / "other" / "frames" / fmt::format("plate_{}.png", disk));
  }
  other.input_asset = clip_status::ClipAsset((dir_.path() / "other" / "frames").string(), "sequence");
  // Four plates without further neighbours make six pairs: one for each end and two for each
  // middle disk.
  const std::set<std::string> b_pairs = pairs_of(other, 1001, 1004, 1004);
  ClipEntry respelled = other;
  respelled.root_path += "/";  // the same folder written as another text
  SegSession empty;

  using Event = std::function<void(MattingPipelinesMixin&)>;
  struct Row {
    std::string name;
    const ClipEntry* held;  // whose read-ahead the slot holds before the event; none: empty
    Event event;
    const ClipEntry* after;  // whose read-ahead the slot holds after it; none: empty
    bool running;            // the read-ahead held before goes on (still held or handed over)
    std::set<const ClipEntry*> cleared;  // whose flow folders were cleared
  };
  // Declared outside the rows so that the event can pass the taken handle to the checks after it.
  std::shared_ptr<ts::FlowAhead> taken;
  const std::vector<Row> rows = {
      {"a start for a clip clears its folder first", nullptr,
       [&](auto& jobs) { jobs.start_smooth_flow(clip_, session_, std::nullopt, 1); }, &clip_, false, {&clip_}},
      {"a start beside a run replaces another clip's", &other,
       [&](auto& jobs) { jobs._start_flow_beside_run(clip_, layer_, 1, {1005}, {64, 96}); }, &clip_, false,
       {&other}},
      {"a start for a clip at radius off only stops the held one", &other,
       [&](auto& jobs) { jobs.start_smooth_flow(clip_, session_, std::nullopt, 0); }, nullptr, false, {&other}},
      {"a start that starts no child leaves the slot empty", &other,
       [&](auto& jobs) { jobs.start_smooth_flow(clip_, empty, std::nullopt, 1); }, nullptr, false,
       {&other, &clip_}},
      {"a start beside a run with nothing to do changes nothing", &other,
       [&](auto& jobs) {
         // Radius 0 returns at once, and disk 2001 on the next line yields no targets. Both
         // returns come before the slot is stopped.
         jobs._start_flow_beside_run(clip_, layer_, 0, {1005}, {64, 96});
         jobs._start_flow_beside_run(clip_, layer_, 2, {2001}, {64, 96});
       },
       &other, true, {}},
      {"the clip's take hands it over once, running", &other,
       [&](auto& jobs) {
         taken = jobs._take_flow_ahead(other);
         EXPECT_NE(taken, nullptr);
         // The first take emptied the slot, so a second one for the same clip finds nothing.
         EXPECT_EQ(jobs._take_flow_ahead(other), nullptr);
       },
       nullptr, true, {}},
      {"another clip's take and drop leave it running", &other,
       [&](auto& jobs) {
         EXPECT_EQ(jobs._take_flow_ahead(clip_), nullptr);
         jobs.drop_smooth_flow(clip_);
       },
       &other, true, {&clip_}},
      {"another spelling of the root is another clip", &other,
       [&](auto& jobs) { EXPECT_EQ(jobs._take_flow_ahead(respelled), nullptr); }, &other, true, {}},
      {"a stop ends it and clears its folder", &clip_, [&](auto& jobs) { jobs._stop_flow_ahead(); }, nullptr,
       false, {&clip_}},
      {"the clip's drop ends it and clears its folder", &clip_, [&](auto& jobs) { jobs.drop_smooth_flow(clip_); },
       nullptr, false, {&clip_}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new job object per row starts with an empty slot, while the service behind it is shared.
    MattingPipelinesMixin jobs(service_);
    // Pairs that an earlier row left would otherwise count as landed in this one.
    for (const ClipEntry* clip : {&clip_, &other}) ts::clear_flow(clip_layout::smooth_flow_dir(clip->root_path));
    // The held read-ahead has to start before the stale files are written, because starting clears
    // the clip's folder and would remove the marker.
    if (row.held) jobs.start_smooth_flow(*row.held, session_, std::nullopt, 1);
    // This extra reference keeps the handle alive after the slot lets go of it, so it can still be
    // compared, waited on and asked whether it is done.
    const auto before = row.held ? jobs._flow_ahead->second : nullptr;
    // A pair an earlier job left in each folder.
    for (const ClipEntry* clip : {&clip_, &other}) {
      const stdfs::path stale = clip_layout::smooth_flow_dir(clip->root_path) / "stale.flo";
      stdfs::create_directories(stale.parent_path());
      // The content does not matter: the file being gone after the event is the evidence that the
      // folder was cleared.
      std::ofstream(stale) << "old";
    }
    taken = nullptr;
    row.event(jobs);

    // An assertion that ends the test, because the lines below read through the slot.
    ASSERT_EQ(jobs._flow_ahead.has_value(), row.after != nullptr);
    if (row.after) {
      EXPECT_EQ(jobs._flow_ahead->first, row.after->root_path);
      // The same handle means the old read-ahead was left in place; a different one means it was
      // replaced. With nothing held before, `before` is null and the comparison is false.
      EXPECT_EQ(jobs._flow_ahead->second == before, row.running);
    }
    for (const ClipEntry* clip : {&clip_, &other}) {
      EXPECT_EQ(!pairs_in(*clip).contains("stale.flo"), row.cleared.contains(clip)) << clip->name;
    }
    if (before && row.running) {
      if (taken) {
        EXPECT_EQ(taken, before);
      }
      before->wait({});  // its child was not stopped: every pair lands
      std::set<std::string> landed = pairs_in(*row.held);
      // The marker is not one of the child's pairs and stays in a folder that was not cleared, so
      // it is removed before comparing.
      landed.erase("stale.flo");
      // Every row that expects the read-ahead to go on holds the `other` clip's, hence its pairs.
      EXPECT_EQ(landed, b_pairs);
    }
    if (before && !row.running) {
      // Stopping must have ended the child by the time the event returns, not at some later
      // moment.
      EXPECT_TRUE(before->done());
    }
    // Ends a read-ahead still held, so its child cannot write into folders the next row clears and
    // checks.
    if (jobs._flow_ahead) jobs._stop_flow_ahead();
  }

  // The clip's range (0, 10) from 1001 asks for disks 1001..1010; a drop
  // empties the clip's folder.
  MattingPipelinesMixin jobs(service_);
  jobs.start_smooth_flow(clip_, session_, std::nullopt, 1);
  ASSERT_TRUE(jobs._flow_ahead);
  jobs._flow_ahead->second->wait({});
  // Disk 1011 is not asked for itself, yet its plate serves as the neighbour of 1010, so that pair
  // is expected too.
  EXPECT_EQ(pairs_in(clip_), a_pairs);
  jobs.drop_smooth_flow(clip_);
  EXPECT_TRUE(pairs_in(clip_).empty());
  EXPECT_FALSE(jobs._flow_ahead);
}

}  // namespace
}  // namespace twk::matte_jobs
