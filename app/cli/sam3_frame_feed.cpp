#include "app/cli/sam3_frame_feed.hpp"

#include <mutex>

namespace twk::app::cli::sam3_frame_feed {
namespace {

struct Feeds {
  std::int64_t installs = 0;
  std::int64_t open = 0;
  std::int64_t kept_frames = 0;
  std::int64_t kept_bytes = 0;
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

void close_all() {
  std::lock_guard guard(feeds_mutex);
  feeds().open = 0;
}

Json release() {
  std::lock_guard guard(feeds_mutex);
  Feeds& state = feeds();
  if (state.kept_frames == 0 && state.kept_bytes == 0) return nullptr;
  Json report = {{"frames", state.kept_frames}, {"bytes", state.kept_bytes}};
  state.kept_frames = 0;
  state.kept_bytes = 0;
  return report;
}

}  // namespace twk::app::cli::sam3_frame_feed
