// The host-side commands that need no model of their own: the strands-mix
// recovery of a layer's review frames, trimap flow pairs, guarded trimap walks
// and temporal smoothing; and the between-frames hook the last three call.

#include <chrono>

#include "app/cli/matting/temporal_smoothing.hpp"
#include "app/cpu_budget.hpp"
#include "app/edge_light/names.hpp"
#include "app/engine_host/server/base_server.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/matte_review/recover_frame.hpp"
#include "app/image/matte_review/review_maps.hpp"
#include "app/image/trimap_mark_local_flow.hpp"
#include "app/image/trimap_mark_pictures.hpp"
#include "app/matte_review/frame_pool.hpp"
#include "app/matte_review/strands_mix.hpp"
#include "app/progress_texts.hpp"
#include "app/trimap_brush_work.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "cli/matte_host/values_text.hpp"
#include "core/clock.hpp"
#include "core/options.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {

namespace messages = app::engine_host::messages;
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock cannot bend it, and rounded to three
// decimals for a reply's elapsed_sec: 1.23449 s is sent as 1.234.
double elapsed_since(Clock::time_point start) {
  return values::round_half_even(clock::seconds_since(start), 3);
}

// A list the command takes; left out or null give the empty list.
const Json& entries(const Json& value, std::string_view key) {
  // Static because the result is a reference: the empty list has to outlive this call. In the
  // other case the reference points into the caller's value, which must stay alive while the list
  // is read.
  static const Json none = Json::array();
  if (value.is_null()) return none;
  if (!value.is_array()) {
    throw TypeError(std::string(key) + " must be a list, not " + std::string(json::type_name(value)));
  }
  return value;
}

// A value the command cannot do without: KeyError naming it when left out or null.
const Json& needed(const Json& value, std::string_view key) {
  // Null is the one thing refused here; an empty list or an empty text passes.
  if (value.is_null()) throw KeyError(key);
  return value;
}

// Every element as a whole number, before any work starts.
std::vector<long long> whole_numbers(const Json& value, std::string_view key) {
  std::vector<long long> numbers;
  for (const Json& element : entries(value, key)) numbers.push_back(values::to_int(element));
  // entries() turns null into an empty list, so the loop above does nothing for it, and this line
  // is what makes a missing size a KeyError. An empty list still gives an empty vector.
  needed(value, key);
  return numbers;
}

// A path of a frame's, as its text; empty when it is null.
std::string path_text(const Json& value) { return value.is_null() ? std::string() : values::str(value); }

// Every frame read and its paths checked, before the first one is touched. A
// path left out, null or "" is none; any other must be a text naming a place.
std::vector<messages::RecoverFrame> recover_frames(const Json& items) {
  std::vector<messages::RecoverFrame> frames;
  for (const Json& item : items) {
    messages::RecoverFrame frame = options::from_request<messages::RecoverFrame>(item, messages::RECOVER_FRAME);
    // Called for its check alone, the result is dropped. The recover path has no "none" form,
    // unlike the four below.
    values::path_param(frame.recover, "recover");
    // These point into frame, which is why frame may be moved into the list only after the loop
    // has gone through them.
    const std::pair<std::string_view, const Json*> paths[] = {
        {"mematte", &frame.mematte}, {app::edge_light::ENGINE, &frame.edge_light}, {"hand", &frame.hand},
        {"trimap", &frame.trimap}};
    for (const auto& [key, path] : paths) {
      if (!path->is_null() && *path != "") values::path_param(*path, key);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::optional<cv::Mat> read_picture(const std::string& path) {
  // No path gives no picture, so recover_one needs a single test for a path left out and for a
  // picture that could not be read.
  if (path.empty()) return std::nullopt;
  return app::frame_io::read_mask_frame(path);
}

struct Recovered {
  // How a frame ended. mixed and skipped are not set together: both stay false when no mix was
  // asked for, and skipped means a mix was asked for but the base picture went out instead.
  long long disk = 0;
  bool mixed = false;
  bool skipped = false;
};

// One frame of a recover: touches no card, no protocol and nothing shared.
Recovered recover_one(const messages::RecoverFrame& frame) {
  // The number may arrive as text, "1002" for example. recover_frames does not look at it, so a
  // missing one fails here, in the frame's own turn, after the stage has been announced.
  const long long disk = values::to_int(needed(frame.disk, "disk"));
  const stdfs::path recover = values::str(frame.recover);
  const std::string mematte = path_text(frame.mematte);
  // A frame that needs no mix is first offered to carry_base as a file. When that returns false,
  // the frame is decoded and published by the code below, with mix still false.
  if (!frame.mix && app::matte_review::review_maps::carry_base(mematte, recover)) return {disk, false, false};
  const std::optional<cv::Mat> base = read_picture(mematte);
  // The base is what every later branch falls back on, so a frame without it is an error, while a
  // missing Edge Light picture merely costs the mix.
  if (!base) throw EngineError("unreadable MEMatte frame " + std::to_string(disk));
  std::optional<cv::Mat> result;
  if (frame.mix) {
    const std::optional<cv::Mat> edge = read_picture(path_text(frame.edge_light));
    // The two pictures are mixed pixel by pixel at one size. A missing edge or one of another size
    // leaves result empty, which the return line reports as skipped.
    if (edge && edge->size() == base->size()) {
      const std::string hand_path = path_text(frame.hand);
      const std::optional<cv::Mat> hand = app::trimap_marks::read_hand_area_file(
          hand_path.empty() ? std::nullopt : std::optional<stdfs::path>(hand_path), base->size());
      std::optional<cv::Mat> trimap;
      // The trimap is read only beside a hand area; without one it is passed on as none. Null and
      // "" both count as no trimap.
      if (hand && values::truthy(frame.trimap)) {
        trimap = app::trimap_marks::read_kept_trimap(values::str(frame.trimap), base->size());
      }
      result = app::matte_review::recover_frame(*base, *edge, hand, trimap).picture;
    }
  }
  // A frame that reaches this point gets a picture in either case, the mix or the plain base, so a
  // failed mix leaves no gap in the review frames.
  detail::publish_review_frame(disk, recover, result ? *result : *base);
  return {disk, result.has_value(), frame.mix && !result};
}

}  // namespace

std::function<void()> MattingServer::_between_frames(const std::string& req_id) {
  // req_id is copied into the hook because the hook can outlive the reference it came from; the
  // server itself is held by pointer and must outlive the hook.
  return [this, req_id] {
    _mark_active_activity(req_id);
    // The handlers below catch nothing, so an Interrupt that reaches them passes over their
    // _respond and the request gets no answer from them.
    if (app::engine_host::base_server::stop_asked()) throw Interrupt{"the host was asked to stop"};
  };
}

void MattingServer::handle_recover(const std::string& req_id, const Json& params) {
  // The engine is checked before the parameters are read: a recover sent too early is told so even
  // when its parameters are empty too.
  if (_engine == nullptr) throw EngineError("recover before load");
  if (!_engine->traits().strands) {
    throw EngineError(std::string(_engine->name()) + " is not the strands mix; load strands_mix");
  }
  const messages::Recover request = options::from_request<messages::Recover>(params, messages::RECOVER);
  const Json& items_json = entries(request.items, "items");
  if (items_json.empty()) throw EngineError("recover without frames");
  // Done before the stage is announced, so a bad path in the last frame is refused before the
  // first frame is written.
  const std::vector<messages::RecoverFrame> items = recover_frames(items_json);
  const auto start = Clock::now();
  const long long total = static_cast<long long>(items.size());
  _stage(req_id, app::progress_texts::COMBING_STRANDS);
  long long mixed = 0;
  long long position = 0;
  const int width = app::matte_review::strands_mix::frame_workers(total);
  app::matte_review::frame_pool::ordered(
      recover_one, items, width, width, [&](const messages::RecoverFrame& /*frame*/, const Recovered& result) {
        // Counted here and not taken from the frame: disk frames 1001 to 1004 report current 1 to
        // 4, with the disk number in the message. position and mixed are plain counters, so this
        // callback must not run on two threads at once.
        ++position;
        mixed += result.mixed ? 1 : 0;
        if (result.skipped) {
          _debug("recover: frame " + std::to_string(result.disk) +
                 " unreadable or mismatched, MEMatte kept");
        }
        _progress(req_id, position, total, "frame " + std::to_string(result.disk));
      });
  _respond(req_id, true,
           {{"status", "ok"}, {"frames", total}, {"mixed", mixed}, {"elapsed_sec", elapsed_since(start)}});
}

void MattingServer::handle_trimap_flow(const std::string& req_id, const Json& params) {
  const messages::TrimapFlow request = options::from_request<messages::TrimapFlow>(params, messages::TRIMAP_FLOW);
  const Json& jobs = entries(request.jobs, "jobs");
  if (jobs.empty()) throw EngineError("trimap_flow without pairs");
  // Converted ahead of the lease and the stage, so a size such as [96, "wide"] fails without a
  // progress or stage event before the error.
  const std::vector<long long> size = whole_numbers(request.size, "size");
  const auto start = Clock::now();
  long long pairs = 0;
  int workers = 0;
  {
    // The inner block ends the lease before the answer is sent. workers is declared outside it
    // because the answer still reports the width.
    const app::cpu_budget::Lease lease(app::cpu_budget::DIS_FLOW, static_cast<long long>(jobs.size()));
    workers = lease.width();
    _stage(req_id, app::progress_texts::MARKS_MOTION);
    pairs = app::trimap_mark_local_flow::compute_pair_jobs(
        jobs, size, workers, _between_frames(req_id),
        [&](long long done, long long count) { _progress(req_id, done, count, "pair"); });
  }
  _respond(req_id, true,
           {{"status", "ok"},
            {"pairs_written", pairs},
            {"workers", workers},
            {"elapsed_sec", elapsed_since(start)}});
}

void MattingServer::handle_trimap_guarded_walks(const std::string& req_id, const Json& params) {
  const messages::TrimapGuardedWalks request =
      options::from_request<messages::TrimapGuardedWalks>(params, messages::TRIMAP_GUARDED_WALKS);
  const Json& walks = entries(request.walks, "walks");
  if (walks.empty()) throw EngineError("trimap_guarded_walks without walks");
  const auto start = Clock::now();
  Json answer;
  int workers = 0;
  {
    const app::cpu_budget::Lease lease(app::cpu_budget::DIS_FLOW);
    workers = lease.width();
    _stage(req_id, app::progress_texts::MARKS_CARRY);
    // Unlike trimap_flow, this command reads the rest of its parameters after the stage event, so
    // a missing one is answered with an error that follows a stage.
    std::vector<std::string> frames;
    for (const Json& frame : entries(request.frames, "frames")) frames.push_back(values::path_param(frame, "frames"));
    // A null list passes the loop above as an empty one; this line turns it into a KeyError before
    // the walks start.
    needed(request.frames, "frames");
    const std::vector<long long> size = whole_numbers(request.size, "size");
    const stdfs::path cache_dir = values::path_param(needed(request.cache_dir, "cache_dir"), "cache_dir");
    const stdfs::path out_dir = values::path_param(needed(request.out_dir, "out_dir"), "out_dir");
    answer = app::trimap_mark_local_flow::run_guarded_walks(
        walks, frames, size, cache_dir, out_dir, workers, _between_frames(req_id),
        [&](long long done, long long count) { _progress(req_id, done, count, "walk"); });
  }
  if (!answer.is_object()) throw TypeError("the walks answered no map of events");
  Json events = Json::object();
  for (const auto& [key, value] : answer.items()) events[key] = value;
  _respond(req_id, true,
           {{"status", "ok"}, {"events", events}, {"workers", workers}, {"elapsed_sec", elapsed_since(start)}});
}

void MattingServer::handle_temporal_smooth(const std::string& req_id, const Json& params) {
  models::runtime::load_tensor_runtime();
  const messages::MatteTemporalSmooth request =
      options::from_request<messages::MatteTemporalSmooth>(params, messages::MATTE_TEMPORAL_SMOOTH);
  if (!values::truthy(request.targets)) throw EngineError("temporal_smooth without frames");
  const auto start = Clock::now();
  const std::function<void()> between = _between_frames(req_id);
  // A cancel_file left out and one sent as null come to the same here: no cancel file. Any other
  // value has to pass path_param.
  const std::optional<Json> cancel = unless_null(request.cancel_file.value_or(nullptr));
  const std::optional<std::string> cancel_file =
      cancel ? std::optional(values::path_param(*cancel, "cancel_file")) : std::nullopt;
  const auto check = [&] {
    // The stop is asked about before the cancel file, so when both are present the Interrupt is
    // thrown first and the request ends without an answer.
    between();
    app::trimap_brush_work::check_request(cancel_file);
  };
  const std::string_view device = models::runtime::device_present() ? "cuda" : "cpu";
  // run_layer is given the raw params and reads its own settings from them; the parsed request
  // serves here just for the targets check and the cancel file.
  const long long written = app::temporal_smoothing::run_layer(
      params, device, check,
      [&](long long done, long long count) { _progress(req_id, done, count, "frame"); });
  _respond(req_id, true,
           {{"status", "ok"}, {"frames_written", written}, {"elapsed_sec", elapsed_since(start)}});
}

}  // namespace twk::matte_host
