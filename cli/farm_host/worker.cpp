// One worker per GPU: claims requests from the shared inbox one at a time and
// runs them back to back on its own service cache.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "cli/farm_host/farm_host.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"

namespace twk::farm_host::detail {
namespace {

constexpr auto GPU_QUERY_TIMEOUT = std::chrono::seconds(15);

std::chrono::nanoseconds nanoseconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string gpu_label(const std::optional<int>& index) {
  return index ? std::to_string(*index) : "none";
}

// A stop signal is looked at this often while the tool runs.
constexpr auto GPU_QUERY_SLICE = std::chrono::milliseconds(100);

// Counts the lines "GPU ..." of `nvidia-smi -L`; none when the tool is missing,
// its output is not text, or it runs past the time-out or a stop signal comes
// (it is then killed).
std::optional<int> query_gpu_lines(const std::atomic<int>* stop_signal) {
  process::Child child =
      process::spawn({"nvidia-smi", "-L"}, {.in = process::Stream::Null,
                                             .out = process::Stream::Pipe,
                                             .err = process::Stream::Null});
  const auto deadline = std::chrono::steady_clock::now() + GPU_QUERY_TIMEOUT;
  process::LineReader reader(child.stdout_fd());
  int count = 0;
  bool readable = true;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool stopped = stop_signal != nullptr && stop_signal->load() != 0;
    if (left.count() <= 0 || stopped) {
      child.stop(std::chrono::milliseconds(0));
      return std::nullopt;
    }
    bool timed_out = false;
    std::optional<std::string> line = reader.read_line_for(std::min(left, std::chrono::milliseconds(GPU_QUERY_SLICE)), timed_out);
    if (timed_out) continue;
    if (!line) break;
    if (text::invalid_utf8_at(*line)) readable = false;
    if (text::trim(*line).starts_with("GPU ")) ++count;
  }
  child.wait();
  if (!readable) return std::nullopt;
  return count;
}

}  // namespace

int detect_gpu_count(const std::atomic<int>* stop_signal) {
  try {
    const std::optional<int> count = query_gpu_lines(stop_signal);
    return count && *count > 1 ? *count : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

void worker_loop(const std::filesystem::path& inbox, app::cli::farm_task::ServiceCache& cache,
                 double poll, SessionState* state, const std::optional<std::string>& default_config,
                 std::stop_token stop) {
  const std::string gpu = gpu_label(cache._gpu_index());
  const auto idle = nanoseconds(poll);
  double claim_delay = env::number(CLAIM_DELAY_ENV, 0.0);
  try {
    while (!stop.stop_requested()) {
      if (state != nullptr && state->draining.load()) {
        threads::sleep_for(stop, idle);
        continue;
      }
      if (state != nullptr) state->enter_claim();
      if (claim_delay > 0) {
        threads::sleep_for(stop, nanoseconds(claim_delay));
        claim_delay = 0;
      }
      std::optional<Json> req;
      try {
        req = claim_next(inbox);
      } catch (const std::exception& e) {
        logger()->debug("claim failed on gpu={}\n{}", gpu, error_text(e));
      }
      if (!req) {
        if (state != nullptr) state->leave_claim();
        threads::sleep_for(stop, idle);
        continue;
      }
      // Claimed as the session was told to end: not started, so not cancelled.
      if (stop.stop_requested()) {
        give_back(req->at("_claimed_path").get<std::string>());
        if (state != nullptr) state->leave_claim();
        break;
      }
      logger()->info("processing job {} on gpu={}", values::str(req->value("job_id", Json())), gpu);
      if (state != nullptr) state->mark_claimed();
      try {
        process(*req, cache, default_config, stop);
      } catch (const std::exception& e) {
        logger()->error("process crashed on gpu={} (worker survives)\n{}", gpu, error_text(e));
      } catch (...) {
        if (state != nullptr) state->mark_done();
        throw;
      }
      if (state != nullptr) state->mark_done();
    }
  } catch (...) {
    cache.teardown();
    throw;
  }
  // Asked to stop: the hosts hear their shutdown rather than lose their parent.
  cache.teardown();
}

}  // namespace twk::farm_host::detail
