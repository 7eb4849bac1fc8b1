#pragma once
// Stands for the window feed module of the application's Edge Light engine
// package: the frames of a span pulled ahead of the network window by window,
// and the run's progress made from what the network decodes and what gets
// published.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace twk::app::edge_light::window_feed {

// One prepared frame as the network takes it.
struct FeedFrame {
  cv::Mat frame;
  cv::Mat mask;
};

// Gives the span's next frame, in order; throws when it cannot.
using Pull = std::function<FeedFrame()>;

// A window of the span: positions [start, end), `end` possibly past it.
struct Span {
  long long start = 0;
  long long end = 0;
};

struct FeedOptions {
  std::function<void()> on_prepared;  // after each frame pulled
  bool frames_cut = false;            // every frame was cut to its window
  bool frames_at_canvas = false;      // and placed on the model-input canvas
  // Once the last window has gone to the network.
  std::function<void()> on_last_window;
};

// Pulls the span's frames through `pull` on its own thread ("edge-light-feed"),
// at most `total` times and in order, keeping one window ahead of the window
// the network works on. Once the last window has been taken it pulls nothing
// more, calls on_last_window and holds only that window's frames. A failure of
// `pull` ends the pulling; take() throws it when it needs a frame that did not
// come. The destructor stops the pulling and waits for the pull in progress.
class PrefetchFeed {
 public:
  PrefetchFeed(long long total, Pull pull, FeedOptions options = {});
  ~PrefetchFeed();
  PrefetchFeed(const PrefetchFeed&) = delete;
  PrefetchFeed& operator=(const PrefetchFeed&) = delete;

  // The span's windows, in order; given once, it starts the pulling.
  void start(std::vector<Span> windows);
  // The frames of window `index` inside the span, waiting for them. Windows
  // are taken in order, each once.
  std::vector<FeedFrame> take(std::size_t index);

  long long total() const { return total_; }
  long long window_count() const;
  bool frames_cut() const { return options_.frames_cut; }
  bool frames_at_canvas() const { return options_.frames_at_canvas; }
  // Frames pulled so far (for tests of the bound).
  long long pulled() const;

 private:
  void work();
  long long want_until() const;  // mutex_

  const long long total_;
  Pull pull_;
  FeedOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Span> windows_;              // mutex_
  std::map<long long, FeedFrame> frames_;  // mutex_
  long long pulled_ = 0;                   // mutex_
  std::size_t taken_ = 0;                  // mutex_: windows handed to the network
  bool stop_ = false;                      // mutex_
  std::exception_ptr failure_;             // mutex_
  std::thread thread_;
};

// The run's progress: each frame published counts once toward on_frame(done,
// name), on the publishing threads (so a failure of on_frame, the cancel check
// among them, fails the publishing); each decode share of the current window
// goes to on_window_fraction.
class WorkProgress {
 public:
  using OnFrame = std::function<void(long long done, const std::string& name)>;
  WorkProgress(long long total, OnFrame on_frame, std::function<void(double)> on_window_fraction);

  // The feed's callback: one frame prepared.
  void prepared();
  // The network's decode share of the current window, 0 to 1.
  void on_status(double fraction);
  void window_started(long long index, long long count);
  // One frame published; any thread.
  void published(const std::string& name);
  // The run is over: the last window counts as decoded whole.
  void finished();

  long long frames_prepared() const;
  long long frames_done() const;

 private:
  const long long total_;
  OnFrame on_frame_;
  std::function<void(double)> on_window_fraction_;
  mutable std::mutex mutex_;
  long long prepared_ = 0;  // mutex_
  long long done_ = 0;      // mutex_
  long long window_ = -1;   // mutex_
};

}  // namespace twk::app::edge_light::window_feed
