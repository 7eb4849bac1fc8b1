/*
 * Holds one process-wide record of installs, kept frames, the current key and the last aim,
 * guarded by a single mutex. Feed objects are thin views of a session's state, but the aim they
 * set lands in the shared record. Kept totals grow through keep and are reported and zeroed by
 * release, which keep_for calls when the key changes.
 */
#include "app/cli/sam3_frame_feed.hpp"

#include <mutex>

#include "models/sam3/sam3.hpp"

namespace twk::app::cli::sam3_frame_feed {
namespace {

struct Feeds {
  std::int64_t installs = 0;
  std::int64_t open = 0;
  std::int64_t kept_frames = 0;
  std::int64_t kept_bytes = 0;
  std::optional<std::string> key;
  bool features = false;
  std::optional<std::pair<std::optional<long long>, bool>> aim;
};

std::mutex feeds_mutex;
Feeds& feeds() {
  static Feeds held;
  return held;
}

}  // namespace

Json install() {
  std::lock_guard guard(feeds_mutex);
  Feeds& state = feeds();
  ++state.installs;
  ++state.open;
  return {{"installed", true}, {"open_feeds", state.open}};
}

void keep(std::int64_t frames, std::int64_t bytes) {
  std::lock_guard guard(feeds_mutex);
  feeds().kept_frames += frames;
  feeds().kept_bytes += bytes;
}

long long Feed::frames() const { return state_.num_frames; }
long long Feed::prepared() const { return static_cast<long long>(state_.feature_cache.size()); }
void Feed::close() { state_.feature_cache.clear(); }

void Feed::aim(std::optional<long long> anchor, bool reverse) {
  std::lock_guard guard(feeds_mutex);
  feeds().aim = std::make_pair(anchor, reverse);
}

std::optional<std::pair<std::optional<long long>, bool>> Feed::aimed() {
  std::lock_guard guard(feeds_mutex);
  return feeds().aim;
}

bool installed() { return false; }

Json keep_for(const std::optional<std::string>& key, bool features, bool /*margin*/) {
  bool other = false;
  {
    // The lock ends with this block because release takes the same mutex, which is not recursive;
    // holding it across that call would deadlock.
    std::lock_guard guard(feeds_mutex);
    Feeds& state = feeds();
    // Two absent keys compare equal, so a first call without a key is no change.
    other = state.key != key;
    state.key = key;
    state.features = features;
  }
  if (!other) return false;
  Json released = release();
  return released.is_null() ? Json(false) : released;
}

std::shared_ptr<Feed> feed_of(models::sam3::InferenceState* state) {
  if (state == nullptr) return nullptr;
  std::lock_guard guard(feeds_mutex);
  // The feed refers to the state without owning it, so the state must outlive it; the features
  // flag is fixed at this moment.
  return std::make_shared<Feed>(*state, feeds().features);
}

void close_all() {
  std::lock_guard guard(feeds_mutex);
  feeds().open = 0;
}

Json release() {
  std::lock_guard guard(feeds_mutex);
  Feeds& state = feeds();
  // A null report means nothing was kept; keep_for turns it into false.
  if (state.kept_frames == 0 && state.kept_bytes == 0) return nullptr;
  Json report = {{"frames", state.kept_frames}, {"bytes", state.kept_bytes}};
  state.kept_frames = 0;
  state.kept_bytes = 0;
  return report;
}

}  // namespace twk::app::cli::sam3_frame_feed
