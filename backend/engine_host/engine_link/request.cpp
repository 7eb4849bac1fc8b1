// The request loop: one host command from its request line to its response.

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "app/acceleration_off.hpp"
#include "app/card_residency.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/errors.hpp"
#include "app/trt_plans.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "backend/engine_host/engine_link/link_state.hpp"
#include "core/hash.hpp"
#include "core/values.hpp"

namespace twk::engine_link {
namespace {

using app::card_residency::ShortageGuard;
namespace protocol = app::engine_host::protocol;

// Carries one command to the child and blocks the caller until the matching response, a failure or
// a timeout. request wraps _request in an optional shortage guard; _request holds the link's lock
// for the whole exchange, makes sure of a child, claims its inbox, sends the line and then takes
// events from the inbox one by one. Progress, stage and artifact events push the deadline on and
// reach the caller's callbacks on this same thread. A stall, a timeout or a throwing callback also
// ends the child, through _kill_and_reset.
constexpr double MIN_WAIT_SEC = 0.05;
// Bounds what one request keeps for the stall check: the 65th sample pushes out the oldest.
constexpr std::size_t GPU_SAMPLES_KEPT = 64;

// The first 12 digits of a random UUID's hexadecimal form.
std::string new_request_id() { return hash::uuid4_hex().substr(0, 12); }

// Seconds on the steady clock, so a change of the system time moves no deadline; only the
// difference between two readings means anything.
double clock_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Call it only inside a catch handler: it rethrows the exception in flight to learn its type, and
// with none in flight the bare throw would end the program.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Interrupt& e) {
    return "Interrupt: " + e.reason;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// When the callback throws, the child is ended first, as it would otherwise go on working for a
// request that nobody waits for; then the same exception goes on to the caller.
template <class F>
void EngineLink::_call_back(F&& call) {
  try {
    call();
  } catch (...) {
    shared_->logger->warn("{}: a callback raised during a request; ending the child\n{}", _label,
                          describe_current_exception());
    _kill_and_reset();
    throw;
  }
}

// After an abort, goes on passing this request's progress to the caller until the child's output
// ends or ENDED_WAIT_S runs out; other events taken meanwhile are dropped. An exception from the
// callback leaves from here, in place of the abort's ServerError.
void EngineLink::_hear_out(const std::string& req_id, const RequestOptions& options) {
  if (shared_->current_proc() == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        detail::seconds(app::engine_host::proc_handles::ENDED_WAIT_S);
  const auto inbox = shared_->current_inbox();
  while (!inbox->ended()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const std::optional<Json> event = inbox->get_for(left);
    if (!event || !protocol::belongs_to(*event, req_id)) continue;
    if (protocol::event_type(*event) != protocol::PROGRESS || !options.on_progress) continue;
    const protocol::Progress p = protocol::read_progress(*event);
    _call_back([&] { options.on_progress(p.current, p.total, p.message); });
  }
}

Json EngineLink::request(std::string_view command, const Json& params,
                         const RequestOptions& options) {
  std::optional<ShortageGuard> guard;
  // Without a callback to tell, or for a command outside the stall policy's set, no guard is made
  // and _request gets a null pointer.
  if (options.on_shortage && _stall_policy.commands.contains(command)) {
    guard.emplace(
        [this]() -> std::optional<pid_t> {
          // Looked up at each call: the guard is built before _request has made sure of a child,
          // so there may be none yet.
          const auto proc = shared_->current_proc();
          return proc ? std::optional<pid_t>(proc->pid) : std::nullopt;
        },
        [this, &options](const Json& finding) {
          _call_back([&] { options.on_shortage(finding); });
        });
  }
  try {
    Json data = _request(command, params, options, guard ? &*guard : nullptr);
    if (guard) guard->end();
    return data;
  } catch (...) {
    if (guard) guard->end();
    throw;
  }
}

Json EngineLink::_request(std::string_view command, const Json& params,
                          const RequestOptions& options, ShortageGuard* shortage) {
  // Limits the time without progress, not the whole request: with 300 s, a progress event at 200 s
  // moves the deadline from 300 s to 500 s.
  const double timeout = options.timeout.value_or(DEFAULT_TIMEOUT);
  std::lock_guard request_lock(_lock);
  _ensure_proc();

  // Fetched after _ensure_proc, because a new child comes with its own queue.
  auto inbox = shared_->current_inbox();
  // Taken before the line goes out, so the reader thread has left the pipe
  // when the answer comes.
  const detail::Inbox::Claim reading(inbox);
  const std::string req_id = _next_request_id.empty() ? new_request_id()
                                                      : std::exchange(_next_request_id, {});
  // Params that are null or otherwise falsy go out as an empty object.
  _send_raw(protocol::request(req_id, command, values::truthy(params) ? params : Json::object(),
                              detail::cpu_fields(_server_script.stem().string())));
  // The next request's id is drawn while the host works on this one: drawing it
  // is a good part of the link's own time on a round trip.
  _next_request_id = new_request_id();

  const double t0 = clock_now();
  double deadline = t0 + timeout;
  const bool use_stall_guard = _should_use_stall_guard(command);
  double last_progress_stage_ts = t0;
  double last_heartbeat_ts = t0;
  double last_heartbeat_idle_sec = 0.0;
  std::deque<detail::GpuSample> gpu_samples;
  const auto progressed = [&] {
    last_progress_stage_ts = clock_now();
    deadline = last_progress_stage_ts + timeout;
  };

  while (true) {
    const double now = clock_now();
    if (shortage) {
      if (auto note = shortage->poll()) {
        shared_->logger->warn("{} req={} cmd={} {}", env_, req_id, command, *note);
      }
    }
    // Short enough to run the checks below at every poll interval, but at least 0.05 s so the loop
    // cannot spin: with 0.01 s left it still waits up to 0.05 s.
    const double wait = std::max(std::min(deadline - now, _poll_interval_sec), MIN_WAIT_SEC);
    inbox = shared_->current_inbox();

    if (std::optional<Json> event = inbox->get_for(detail::seconds(wait))) {
      const Json& ev = *event;
      const std::string_view type = protocol::event_type(ev);
      const bool ours = protocol::belongs_to(ev, req_id);
      if (type == protocol::SERVER_READY) {
        // A late ready line: nothing to do.
      } else if (type == protocol::PROXY_ABORTED) {
        const std::string message = protocol::text_member(ev, protocol::MESSAGE);
        _hear_out(req_id, options);
        throw ServerError(message.empty() ? _label + " aborted" : message);
      } else if (type == protocol::PROXY_EOF) {
        shared_->tail.settle();
        // Waits up to one second for the exit status; a child still running after that is reported
        // without one.
        throw ServerError(_label + " died mid-request" + _exit_suffix(shared_->current_proc()) +
                          _stderr_hint());
      } else if (ours && type == protocol::PROGRESS) {
        // The clock restarts before the callback runs, so time spent in the callback counts as
        // quiet time.
        progressed();
        const protocol::Progress p = protocol::read_progress(ev);
        if (shortage) shortage->progress(p.current);
        if (options.on_progress) _call_back([&] { options.on_progress(p.current, p.total, p.message); });
      } else if (ours && type == protocol::STAGE) {
        progressed();
        const std::string message = protocol::text_member(ev, protocol::MESSAGE);
        if (options.on_stage) _call_back([&] { options.on_stage(message); });
      } else if (ours && type == protocol::ARTIFACT) {
        progressed();
        const Json data = protocol::object_member(ev, protocol::DATA);
        if (options.on_artifact) _call_back([&] { options.on_artifact(data); });
      } else if (ours && type == protocol::HEARTBEAT) {
        // A heartbeat shows that the child is alive, not that the work advances, so it leaves the
        // deadline alone and only feeds the stall check.
        last_heartbeat_ts = clock_now();
        _heartbeat_supported = true;
        const protocol::Heartbeat beat = protocol::read_heartbeat(ev);
        last_heartbeat_idle_sec = beat.idle_sec;
        if (beat.gpu_util_pct) {
          gpu_samples.push_back({last_heartbeat_ts, *beat.gpu_util_pct});
          if (gpu_samples.size() > GPU_SAMPLES_KEPT) gpu_samples.pop_front();
        }
      } else if (ours && type == protocol::RESPONSE) {
        Json data = protocol::object_member(ev, protocol::DATA);
        Json fallbacks = nullptr;
        // Taken out of the data before it is returned, and reported for failed responses too.
        if (auto it = data.find(std::string(app::trt_plans::FALLBACKS_KEY)); it != data.end()) {
          fallbacks = std::move(*it);
          data.erase(it);
        }
        app::acceleration_off::received(fallbacks);
        if (protocol::succeeded(ev)) return data;
        // The child has answered and is left running, unlike after a timeout.
        throw ServerError(protocol::failure_text(data));
      } else if (shared_->logger->should_log(spdlog::level::debug)) {
        // The event's text only when it is kept: a chatty host's strays cost nothing.
        shared_->logger->debug("{} aux event: {}", _label, json::dumps(ev, {.ensure_ascii = false}));
      }
    }

    // Checked after every pass, not only after an empty wait: events that move
    // no deadline (heartbeats, other requests' events) must not hold these off.
    const double checked_at = clock_now();
    // Comes before the timeout check, so when both apply the error names the stall's reason.
    if (use_stall_guard) {
      const double quiet_for = checked_at - last_progress_stage_ts;
      const double hb_age = checked_at - last_heartbeat_ts;
      const std::optional<std::string> reason =
          detail::stall_verdict(_stall_policy, {.now = checked_at,
                                                .quiet_for = quiet_for,
                                                .heartbeat_age = hb_age,
                                                .heartbeat_idle = last_heartbeat_idle_sec,
                                                .gpu_samples = &gpu_samples,
                                                .heartbeat_seen = _heartbeat_supported});
      if (reason) {
        shared_->logger->error(
            "{} stall detected req={} cmd={} reason={} quiet={:.1f}s heartbeat_age={:.1f}s "
            "heartbeat_idle={:.1f}s; recycling server",
            env_, req_id, command, *reason, quiet_for, hb_age, last_heartbeat_idle_sec);
        _kill_and_reset();
        throw ServerError(fmt::format(
            "{} {} server stalled ({} for {:.0f}s). Server was restarted; retry the job.",
            app::STALL_MARKER, env_, *reason, quiet_for));
      }
    }
    // A response already taken from the queue has returned above, so it counts even when it came
    // after the deadline.
    if (clock_now() >= deadline) {
      _kill_and_reset();
      throw ServerError(fmt::format(
          "{} timeout on '{}' ({:.0f}s without progress). Server was restarted; retry the job.",
          _label, command, timeout));
    }
  }
}

}  // namespace twk::engine_link
