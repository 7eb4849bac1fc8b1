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

double elapsed_since(Clock::time_point start) {
  return values::round_half_even(clock::seconds_since(start), 3);
}

// A request's list entry; absent or null give the empty list.
Json list_of(const Json& params, std::string_view key) {
  const Json* value = json::find(params, key);
  if (value == nullptr || value->is_null()) return Json::array();
  if (!value->is_array()) {
    throw TypeError(std::string(key) + " must be a list, not " + std::string(json::type_name(*value)));
  }
  return *value;
}

// Every element as a whole number, before any work starts.
std::vector<long long> whole_numbers(const Json& params, std::string_view key) {
  std::vector<long long> numbers;
  for (const Json& element : list_of(params, key)) numbers.push_back(values::to_int(element));
  if (json::find(params, key) == nullptr) throw KeyError(key);
  return numbers;
}

// An item's text entry; empty when absent, null or empty.
std::string text_of(const Json& item, std::string_view key) {
  const Json* value = json::find(item, key);
  if (value == nullptr || value->is_null()) return {};
  return values::str(*value);
}

// An optional path parameter of a list entry: absent, null and "" are none;
// anything else must be a text naming a place.
void check_optional_path(const Json& item, std::string_view key) {
  const Json* value = json::find(item, key);
  if (value != nullptr && *value != "") values::path_param(*value, key);
}

// Every frame's paths, before the first one is touched.
void check_recover_items(const std::vector<Json>& items) {
  for (const Json& item : items) {
    values::path_param(json::required(item, "recover"), "recover");
    for (const std::string_view key : {std::string_view("mematte"), app::edge_light::ENGINE,
                                       std::string_view("hand"), std::string_view("trimap")}) {
      check_optional_path(item, key);
    }
  }
}

std::optional<cv::Mat> read_picture(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return app::frame_io::read_mask_frame(path);
}

struct Recovered {
  long long disk = 0;
  bool mixed = false;
  bool skipped = false;
};

// One frame of a recover: touches no card, no protocol and nothing shared.
Recovered recover_one(const Json& item) {
  const long long disk = values::to_int(json::required(item, "disk"));
  const Json* mix_value = json::find(item, "mix");
  const bool mix = mix_value != nullptr && values::truthy(*mix_value);
  const stdfs::path recover = values::str(json::required(item, "recover"));
  const std::string mematte = text_of(item, "mematte");
  if (!mix && app::matte_review::review_maps::carry_base(mematte, recover)) return {disk, false, false};
  const std::optional<cv::Mat> base = read_picture(mematte);
  if (!base) throw EngineError("unreadable MEMatte frame " + std::to_string(disk));
  std::optional<cv::Mat> result;
  if (mix) {
    const std::optional<cv::Mat> edge = read_picture(text_of(item, app::edge_light::ENGINE));
    if (edge && edge->size() == base->size()) {
      const std::string hand_path = text_of(item, "hand");
      const std::optional<cv::Mat> hand = app::trimap_marks::read_hand_area_file(
          hand_path.empty() ? std::nullopt : std::optional<stdfs::path>(hand_path), base->size());
      std::optional<cv::Mat> trimap;
      const Json* trimap_value = json::find(item, "trimap");
      if (hand && trimap_value != nullptr && values::truthy(*trimap_value)) {
        trimap = app::trimap_marks::read_kept_trimap(values::str(*trimap_value), base->size());
      }
      result = app::matte_review::recover_frame(*base, *edge, hand, trimap).picture;
    }
  }
  detail::publish_review_frame(disk, recover, result ? *result : *base);
  return {disk, result.has_value(), mix && !result};
}

}  // namespace

std::function<void()> MattingServer::_between_frames(const std::string& req_id) {
  return [this, req_id] {
    _mark_active_activity(req_id);
    if (app::engine_host::base_server::stop_asked()) throw Interrupt{"the host was asked to stop"};
  };
}

void MattingServer::handle_recover(const std::string& req_id, const Json& params) {
  if (_engine == nullptr) throw EngineError("recover before load");
  if (!_engine->traits().strands) {
    throw EngineError(std::string(_engine->name()) + " is not the strands mix; load strands_mix");
  }
  const Json items_json = list_of(params, "items");
  if (items_json.empty()) throw EngineError("recover without frames");
  const std::vector<Json> items(items_json.begin(), items_json.end());
  check_recover_items(items);
  const auto start = Clock::now();
  const long long total = static_cast<long long>(items.size());
  _stage(req_id, app::progress_texts::COMBING_STRANDS);
  long long mixed = 0;
  long long position = 0;
  const int width = app::matte_review::strands_mix::frame_workers(total);
  app::matte_review::frame_pool::ordered(
      recover_one, items, width, width, [&](const Json& /*item*/, const Recovered& result) {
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
  const Json jobs = list_of(params, "jobs");
  if (jobs.empty()) throw EngineError("trimap_flow without pairs");
  const std::vector<long long> size = whole_numbers(params, "size");
  const auto start = Clock::now();
  long long pairs = 0;
  int workers = 0;
  {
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
  const Json walks = list_of(params, "walks");
  if (walks.empty()) throw EngineError("trimap_guarded_walks without walks");
  const auto start = Clock::now();
  Json answer;
  int workers = 0;
  {
    const app::cpu_budget::Lease lease(app::cpu_budget::DIS_FLOW);
    workers = lease.width();
    _stage(req_id, app::progress_texts::MARKS_CARRY);
    std::vector<std::string> frames;
    for (const Json& frame : list_of(params, "frames")) frames.push_back(values::path_param(frame, "frames"));
    if (json::find(params, "frames") == nullptr) throw KeyError("frames");
    const std::vector<long long> size = whole_numbers(params, "size");
    const stdfs::path cache_dir = values::path_param(json::required(params, "cache_dir"), "cache_dir");
    const stdfs::path out_dir = values::path_param(json::required(params, "out_dir"), "out_dir");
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
  const std::optional<Json> cancel = unless_null(request.cancel_file.value_or(nullptr));
  const std::optional<std::string> cancel_file =
      cancel ? std::optional(values::path_param(*cancel, "cancel_file")) : std::nullopt;
  const auto check = [&] {
    between();
    app::trimap_brush_work::check_request(cancel_file);
  };
  const std::string_view device = models::runtime::device_present() ? "cuda" : "cpu";
  const long long written = app::temporal_smoothing::run_layer(
      params, device, check,
      [&](long long done, long long count) { _progress(req_id, done, count, "frame"); });
  _respond(req_id, true,
           {{"status", "ok"}, {"frames_written", written}, {"elapsed_sec", elapsed_since(start)}});
}

}  // namespace twk::matte_host
