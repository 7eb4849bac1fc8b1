#pragma once
// A run on the matting host as the job methods make it, internal to the
// library: what a caller gives, and the load reports of a job's context.

#include <functional>
#include <string>
#include <string_view>

#include "backend/matte_jobs/matte_jobs.hpp"

namespace twk::matte_jobs {

// ---- Matting host runs

// The MEMatte runs' name in their context and their texts.
inline constexpr std::string_view MEMATTE_LABEL = "MEMatte";

namespace detail {

// What a caller of a host run gives: the run request's parameters (passed to
// _host_run_request unchanged), the engine's load parameters and the callbacks.
struct HostRunCall {
  ProgressContext* ctx = nullptr;  // none: no cancel file, load reports, status or stop
  std::string clip_name;
  HostRunArgs request;
  Json engine = Json::object();  // the engine's load parameters
  std::function<void(long long done, long long total)> progress;
  // The next run request (null: none), announced to the host beside this run.
  std::function<Json()> read_ahead;
  std::function<void(const Json& data)> on_piece;  // the host's artifact events
};

// The parameters of _matte_on_host: the engine and its texts, then the call.
struct MatteOnHost {
  std::string engine_name;
  std::string label;     // names the run in messages and in the shortage warning
  std::string oom_hint;  // the advice of the out-of-memory message
  HostRunCall call;
};

// The load reports of a context: its status for stages and an uncounted
// progress for the load's own steps; none without a context.
app::matting_service::LoadReports _load_reports(ProgressContext* ctx);
// Drops a load's scale from the bar: an uncounted 0 of 0 after an uncounted
// last report; nothing otherwise.
void _end_load_scale(ProgressContext* ctx);

}  // namespace detail

}  // namespace twk::matte_jobs
