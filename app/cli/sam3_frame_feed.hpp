#pragma once
// Stands for the application's cli.sam3_frame_feed module: the feed that hands
// the video model its frames and keeps recently decoded ones for reuse.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace twk::models::sam3 {
struct InferenceState;
}

namespace twk::app::cli::sam3_frame_feed {

// One session's frames as the tracker has them prepared.
class Feed {
 public:
  explicit Feed(models::sam3::InferenceState& state, bool kept) : state_(state), kept_(kept) {}
  long long frames() const;
  // How many frames are decoded and prepared now.
  long long prepared() const;
  // Whether the session asked to keep its frames' features.
  bool kept() const noexcept { return kept_; }
  // Lets go of the session's prepared frames.
  void close();
  // The next walk starts at `anchor` (none: at the tracker's own first
  // prompted frame) and runs backward when `reverse`. The classical tracker
  // reads its frames in walk order itself, so the feed only notes it.
  void aim(std::optional<long long> anchor, bool reverse);
  // Where the last aim pointed: (anchor, reverse); none before any.
  static std::optional<std::pair<std::optional<long long>, bool>> aimed();

 private:
  models::sam3::InferenceState& state_;
  bool kept_;
};

// Installs the feed for the video model just built; what it reports is
// written into the host's diagnostics.
Json install();

// Notes frames the open feeds keep for reuse (their count and bytes).
void keep(std::int64_t frames, std::int64_t bytes);

// Whether a feed serves session frames to the tracker. The classical tracker
// reads its session's frames from their files itself, so none does here.
bool installed();

// The frame set `key` names (none: a cropped session's staged frames) is the
// one read next, keeping its features when `features`; the frames kept for
// another set are let go: their report, or false when nothing was kept.
Json keep_for(const std::optional<std::string>& key, bool features, bool margin);

// The feed of a session's state; none for no state.
std::shared_ptr<Feed> feed_of(models::sam3::InferenceState* state);

// Closes every open feed; the frames they keep stay until release.
void close_all();

// Lets go of the kept frames: {"frames": N, "bytes": B}, or null when none were kept.
Json release();

}  // namespace twk::app::cli::sam3_frame_feed
