// The frame reader: a pull stream of a run's frames, decoded and given their
// masks on the "matting-read" thread ahead of the engine, through a bounded queue.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/frame_sequence.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/threads.hpp"

namespace twk::matte_host {
namespace {

constexpr auto HAND_OVER_WAIT = std::chrono::milliseconds(200);

struct Message {
  enum class Kind { Frame, Failed, Done } kind;
  std::optional<FrameItem> item;
  std::exception_ptr failure;
};

class HandOver {
 public:
  explicit HandOver(std::size_t capacity) : capacity_(capacity) {}

  bool put_for(Message& message, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!room_.wait_for(lock, wait, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(message));
    ready_.notify_one();
    return true;
  }

  Message get() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    Message message = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return message;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<Message> items_;
};

// What the reader thread shares with its source; the thread keeps it alive
// when it outlives the source's clean-up.
struct ReaderState {
  ReaderState(ReaderArgs a, long long batch_size)
      : args(std::move(a)), batch(batch_size), handover(static_cast<std::size_t>(batch_size)) {}
  const ReaderArgs args;
  const long long batch;
  HandOver handover;
  threads::Event stop;
  threads::Event finished;
};

// Accepted, or refused once the consumer has stopped the reader; a full queue
// never holds the reader more than one wait past the stop.
bool hand_over(ReaderState& state, Message message) {
  while (!state.stop.is_set()) {
    if (state.handover.put_for(message, HAND_OVER_WAIT)) return true;
  }
  return false;
}

cv::Mat mask_for(const ReaderState& state, long long index, const cv::Mat& frame) {
  const auto& names = *state.args.mask_names;
  if (index >= static_cast<long long>(names.size())) {
    throw EngineError(fmt::format("no mask name for frame {}", index));
  }
  const std::optional<std::string>& entry = names[static_cast<std::size_t>(index)];
  cv::Mat mask = entry ? _read_mask(*state.args.masks_dir / *entry)
                       : cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
  return _prepare_mask(std::move(mask), state.args.mask);
}

void produce(const std::shared_ptr<ReaderState>& state) {
  const ReaderArgs& args = state->args;
  const bool with_masks = args.masks_dir && args.mask_names;
  const long long count = static_cast<long long>(args.names.size());
  try {
    for (long long start = 0; start < count; start += state->batch) {
      if (state->stop.is_set()) break;
      const auto first = args.names.begin() + start;
      const std::vector<std::string> chunk(first, first + std::min(state->batch, count - start));
      auto frames = app::frame_sequence::load_sequence_frames(args.frames_dir, chunk,
                                                              {.as_float32 = args.as_float32});
      bool refused = false;
      for (std::size_t k = 0; k < frames.size() && !refused; ++k) {
        const long long index = start + static_cast<long long>(k);
        FrameItem item{.index = index, .name = std::move(frames[k].first),
                       .frame = std::move(frames[k].second), .mask = std::nullopt};
        if (with_masks) item.mask = mask_for(*state, index, item.frame);
        if (state->stop.is_set()) break;
        refused = !hand_over(*state, {.kind = Message::Kind::Frame, .item = std::move(item),
                                      .failure = nullptr});
      }
      if (refused) break;
    }
  } catch (...) {
    hand_over(*state, {.kind = Message::Kind::Failed, .item = std::nullopt,
                       .failure = std::current_exception()});
  }
  hand_over(*state, {.kind = Message::Kind::Done, .item = std::nullopt, .failure = nullptr});
}

class ReaderSource : public FrameSource {
 public:
  ReaderSource(ReaderArgs args, std::function<void(const std::string&)> debug)
      : args_(std::move(args)), debug_(std::move(debug)) {}
  ~ReaderSource() override { close(); }

  std::optional<FrameItem> next() override {
    if (ended_) return std::nullopt;
    if (!state_) start();
    Message message = state_->handover.get();
    if (message.kind == Message::Kind::Frame) return std::move(message.item);
    close();
    if (message.kind == Message::Kind::Failed) std::rethrow_exception(message.failure);
    return std::nullopt;
  }

  void close() override {
    if (ended_ || !state_) {
      ended_ = true;
      return;
    }
    ended_ = true;
    state_->stop.set();
    state_->handover.clear();
    const auto timeout = std::chrono::duration<double>(app::frame_sequence::READER_JOIN_TIMEOUT);
    if (!state_->finished.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))) {
      debug_(fmt::format("matting-read did not stop within {:.0f}s of the engine letting go; it "
                         "is still decoding for a finished request",
                         app::frame_sequence::READER_JOIN_TIMEOUT));
    }
  }

 private:
  void start() {
    state_ = std::make_shared<ReaderState>(std::move(args_), reader_batch(_PREFETCH()));
    std::thread([state = state_] {
      threads::set_thread_name("matting-read");
      produce(state);
      state->finished.set();
    }).detach();
  }

  ReaderArgs args_;
  std::function<void(const std::string&)> debug_;
  std::shared_ptr<ReaderState> state_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<FrameSource> MattingServer::_read_frames(ReaderArgs args) {
  return std::make_unique<ReaderSource>(std::move(args),
                                        [this](const std::string& line) { _debug(line); });
}

}  // namespace twk::matte_host
