// The frame reader: a pull stream of a run's frames, decoded and given their
// masks a chunk at a time (the chunk's frames side by side) and prepared on the
// "matting-read" thread (or its "matting-prep" pool) ahead of the engine,
// through a bounded queue.

#include <exception>
#include <future>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "app/cpu_budget.hpp"
#include "app/image/frame_sequence.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/threads.hpp"

namespace twk::matte_host {
namespace {

constexpr auto HAND_OVER_WAIT = std::chrono::milliseconds(200);

struct Message {
  enum class Kind { Frame, Failed, Done } kind;
  std::optional<FrameItem> item;
  std::optional<std::future<std::any>> pending;  // the item's pooled preparation
  std::exception_ptr failure;
};

// What the reader thread shares with its source; the thread keeps it alive
// when it outlives the source's clean-up.
struct ReaderState {
  ReaderState(ReaderArgs a, long long batch_size)
      : args(std::move(a)), batch(batch_size), handover(static_cast<std::size_t>(batch_size)) {}
  const ReaderArgs args;
  const long long batch;
  threads::BlockingQueue<Message> handover;
  // Threads named "matting-prep-<n>", short enough for Linux to keep whole. Its
  // shutdown drops the preparations not yet started, whose results nobody will
  // ask for, and waits for the ones running.
  std::unique_ptr<threads::ThreadPool> pool;
};

// Accepted, or refused once the consumer has stopped the reader; a full queue
// never holds the reader more than one wait past the stop.
bool hand_over(ReaderState& state, std::stop_token stop, Message message) {
  while (!stop.stop_requested()) {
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
  cv::Mat mask = entry ? detail::read_mask(*state.args.masks_dir / *entry)
                       : cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
  return detail::prepare_mask(std::move(mask), state.args.mask);
}

// The frame message of one item: prepared here, handed to the pool, or as it is.
Message frame_message(ReaderState& state, FrameItem item) {
  Message message{.kind = Message::Kind::Frame, .item = std::nullopt, .pending = std::nullopt,
                  .failure = nullptr};
  const Prepare& prepare = state.args.prepare;
  if (state.pool) {
    message.pending = state.pool->submit(
        [prepare, index = item.index, name = item.name, frame = item.frame, mask = item.mask] {
          return prepare(index, name, frame, mask);
        });
  } else if (prepare) {
    item.prepared = prepare(item.index, item.name, item.frame, item.mask);
  }
  message.item = std::move(item);
  return message;
}

// A frame of a chunk decoded and given its mask, or why it could not be.
struct Decoded {
  std::optional<FrameItem> item;
  std::exception_ptr failure;
};

// The chunk's frames, from frame `start` on, decoded and given their masks
// side by side on the image library's threads (as many as the host's budget
// lets it use). Each frame's failure stays with its frame, so the frames
// before a frame that cannot be read still go out, in order, before its
// failure does.
std::vector<Decoded> decode_chunk(const ReaderState& state, long long start, const std::vector<std::string>& chunk) {
  const ReaderArgs& args = state.args;
  const bool with_masks = args.masks_dir && args.mask_names;
  std::vector<Decoded> decoded(chunk.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(chunk.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const auto at = static_cast<std::size_t>(k);
      try {
        auto frames = app::frame_sequence::load_sequence_frames(args.frames_dir, {chunk[at]}, args.load);
        FrameItem item{.index = start + k, .name = std::move(frames.front().first),
                       .frame = std::move(frames.front().second), .mask = std::nullopt,
                       .prepared = std::nullopt};
        if (with_masks) item.mask = mask_for(state, item.index, item.frame);
        decoded[at].item = std::move(item);
      } catch (...) {
        decoded[at].failure = std::current_exception();
      }
    }
  });
  return decoded;
}

void produce(const std::shared_ptr<ReaderState>& state, std::stop_token stop) {
  const ReaderArgs& args = state->args;
  const long long count = static_cast<long long>(args.names.size());
  try {
    for (long long start = 0; start < count; start += state->batch) {
      if (stop.stop_requested()) break;
      const auto first = args.names.begin() + start;
      const std::vector<std::string> chunk(first, first + std::min(state->batch, count - start));
      std::vector<Decoded> decoded = decode_chunk(*state, start, chunk);
      bool refused = false;
      for (std::size_t k = 0; k < decoded.size() && !refused; ++k) {
        if (decoded[k].failure) std::rethrow_exception(decoded[k].failure);
        if (stop.stop_requested()) break;
        refused = !hand_over(*state, stop, frame_message(*state, std::move(*decoded[k].item)));
      }
      if (refused) break;
    }
  } catch (...) {
    hand_over(*state, stop, {.kind = Message::Kind::Failed, .item = std::nullopt, .pending = std::nullopt,
                       .failure = std::current_exception()});
  }
  hand_over(*state, stop, {.kind = Message::Kind::Done, .item = std::nullopt, .pending = std::nullopt,
                     .failure = nullptr});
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
    if (message.kind == Message::Kind::Frame) {
      if (message.pending) {
        try {
          message.item->prepared = message.pending->get();
        } catch (...) {
          close();
          throw;
        }
      }
      return std::move(message.item);
    }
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
    reader_.request_stop();
    state_->handover.clear();
    const auto timeout = std::chrono::duration<double>(app::frame_sequence::READER_JOIN_TIMEOUT);
    // A decode that does not return must not hold the engine or the next
    // request: the thread keeps the state it shares alive and ends on its own
    // once the decode returns and it sees the stop.
    const bool stopped = reader_.join_for(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    if (state_->pool) state_->pool->shutdown(/*drop_pending=*/true);
    if (!stopped) {
      debug_(fmt::format("matting-read did not stop within {:.0f}s of the engine letting go; it "
                         "is still decoding for a finished request",
                         app::frame_sequence::READER_JOIN_TIMEOUT));
    }
  }

 private:
  void start() {
    const bool pooled = args_.prepare && args_.prepare_workers > 1;
    if (pooled && !args_.prepare_kind) {
      ended_ = true;
      throw EngineError("a preparation pool needs the cpu_budget kind its width came from");
    }
    state_ = std::make_shared<ReaderState>(std::move(args_), reader_batch(detail::PREFETCH()));
    if (pooled) {
      // No more threads than frames to prepare.
      const auto frames = static_cast<long long>(state_->args.names.size());
      const long long width = std::clamp(frames, 1LL, state_->args.prepare_workers);
      state_->pool = std::make_unique<threads::ThreadPool>(
          static_cast<std::size_t>(width), "matting-prep",
          app::cpu_budget::pool_initializer(*state_->args.prepare_kind));
    }
    reader_ = threads::OutlivingThread("matting-read",
                                       [state = state_](std::stop_token stop) { produce(state, stop); });
  }

  ReaderArgs args_;
  std::function<void(const std::string&)> debug_;
  std::shared_ptr<ReaderState> state_;
  threads::OutlivingThread reader_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<FrameSource> MattingServer::_read_frames(ReaderArgs args) {
  return std::make_unique<ReaderSource>(std::move(args),
                                        [this](const std::string& line) { _debug(line); });
}

}  // namespace twk::matte_host
