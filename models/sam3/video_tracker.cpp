// The video tracker on the classical default. Each object is its own bucket.
// A prompt (pins through GrabCut, a phrase through the colour lexicon, or a
// mask) makes the object's conditioning entry on its frame; the colours of
// the object on its prompted frames are its memory, kept as they are: a
// model learnt again from tracked frames drifts onto whatever the mask took in.
//
// Propagation carries each object's mask from the frame before along DIS
// optical flow (worked out around the object only) and settles it by a graph
// cut in a band round the carried mask. The object's motion is fitted to the
// pixels where the picture measures the flow (texture, edges), not to a flat
// inside, whose flow is noise. The cut weighs three kinds of evidence:
//   - motion: a pixel that would join the mask but moves apart from the
//     object's pixels near it is something else (a passer-by, a look-alike
//     walking the other way). The test is put only to joining pixels: a
//     swinging leg moves apart from the body and is still the object. What
//     moves round the object but is not the backdrop (a neighbour who
//     shifts on his feet) is a second motion: a joining pixel nearer it
//     than the object's is not taken, however little the two differ, and a
//     carried one that moves with it is no longer held for having been
//     carried; a pixel just uncovered (its flow there and back does not
//     come home) carries the flow of what covered it and is not held to
//     that test. Only the part of the flow the picture measures counts:
//     inside a flat region the flow is made up, and says nothing of what
//     moves where.
//   - the backdrop (backdrop.hpp): where the object stands out from the
//     clip's still background, what does not is not the object (people
//     standing in its colours, a post it passes behind). An object that does
//     not stand out (it stays put) is cut without it. The backdrop leaves
//     out what its stills show of the object itself, so that an object
//     standing still for a while is not taken for its own background.
//   - colour: the memory's colours against those of the window round the
//     object on this frame, leaving out what the object held on its last
//     few frames (a part the cut dropped is not learnt as background).
// The cut is not held to any earlier shape, so a limb in a new pose is taken.
// Each mask is held against the object's look (identity.hpp): one that took
// in or slid onto somebody else is no sighting of it.
// When the cut collapses, when its motion surprises the object's velocity (a
// filter that expects objects to stop, start and sway) while the cut is not
// of the object's usual area where it was expected, or when it fails that
// look, the object is lost: nothing is published for it (the presence gate hears of
// the frame), its middle coasts on its velocity, and it is looked for again
// each frame among the pixels that move as it moved, in a window that widens
// while it stays lost. A frame inferred again on its own (the host does so
// for keyframes after a walk) is one such step from the nearer stored frame,
// so it agrees with the walk; a prompted frame keeps its prompt's mask. The
// work runs on a grid of at most classical::WORK_SIDE a side; masks go back
// to the video frame's size.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/detail/gcgraph.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "models/sam3/backdrop.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/identity.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {

// A colour's bin: 16 levels a channel.
constexpr int COLOUR_BINS = 16 * 16 * 16;

// Colours counted by bin over some pixels.
struct Colours {
  std::vector<float> counts = std::vector<float>(COLOUR_BINS, 0.0F);
  double total = 0;
};

struct ObjectMemory {
  Colours colours;  // over the prompted frames
  double area = 0;  // the object's pixels on the frame it was last prompted on
  identity::Look look;  // on the frame it was last prompted on
};

namespace {

namespace tensors = runtime::tensors;
namespace stdfs = std::filesystem;

// The low-resolution grid of pred_masks, a side at most.
constexpr int LOW_RES_SIDE = 256;
// Logits of sure foreground and background.
constexpr double LOGIT = 10.0;
// Below this many pixels of the working grid the object has collapsed.
constexpr double MIN_AREA = 16;
// Frames whose features stay prepared at once.
constexpr std::size_t FEATURES_KEPT = 4;
// The lowest score logit of a mask that is published.
constexpr double SURE_ENOUGH_LOGIT = 0.5;
// A cut under this share of the object's usual area has lost it; a find
// again must hold this share.
constexpr double LOST_SHARE = 0.15;
constexpr double FOUND_SHARE = 0.25;
// Clean sightings after which the object's velocity counts as known.
constexpr int LEARNT_STEPS = 3;
// The object's velocity is followed as a value with an uncertainty (a Kalman
// filter of one state): each frame it may change by about ACCEL_PX (px a
// frame on a 640 px grid) and ACCEL_SHARE of the speed, as a walker who
// stops, starts or sways does; a sighting's motion is measured to about
// MOTION_NOISE px, and an unknown velocity is taken as 0 give or take
// FIRST_SPEED px a frame. A motion more than GATE of its standard deviations
// from the expected one is a surprise: the mask has been carried off, and
// the velocity's uncertainty widens to take the motion in, so that a re-find
// of an object that did change its motion (a walker who starts) teaches it
// the change. No sighting teaches more than MOST_GAIN of its difference, nor
// more than the gate's edge would, so no one frame's cut sets the velocity.
constexpr double ACCEL_PX = 0.5;
constexpr double ACCEL_SHARE = 0.05;
constexpr double MOTION_NOISE = 0.3;
constexpr double FIRST_SPEED = 4.0;
constexpr double GATE = 3.0;
constexpr double MOST_GAIN = 0.5;
// A surprise of motion loses the object only when its cut is not also of
// its usual area and over this share (IoU) of where it was expected: an
// object that sways turns faster than any walker's velocity follows.
constexpr double IN_PLACE = 0.8;
// A direction of the picture whose squared gradient (grey levels a pixel,
// averaged over 5x5) is under this measures no motion: sensor noise and
// compression leave well under one inside a flat region, faint texture gives
// a few. A motion fitted over fewer than MEASURED_PIXELS pixels' worth of
// measure teaches nothing.
constexpr double MEASURED = 1.0;
constexpr double MEASURED_PIXELS = 16.0;
// A mask within these shares of the usual area is a clean sighting, which
// the usual area follows.
constexpr double USUAL_LOW = 0.7;
constexpr double USUAL_HIGH = 1.4;
// The share of a sure sighting's look the object's look takes in.
constexpr double LOOK_RATE = 0.1;
// A pixel differs from its backdrop when its largest channel difference is
// over this (0..255; sensor noise and compression stay well under it); the
// object stands out when this share of its core does.
constexpr float CHANGED = 20;
constexpr double STANDS_OUT = 0.5;
// The graph cut's weights: how far a unit of colour evidence, of backdrop
// evidence (per this many levels of difference past CHANGED) and of the
// carried mask count, and the smoothness between neighbours.
constexpr float COLOUR_WEIGHT = 1.0F;
constexpr float CHANGE_LEVELS = 4.0F;
constexpr float CARRIED_WEIGHT = 1.0F;
constexpr float SMOOTHNESS = 6.0F;
// Two motions this far apart (px a frame on a 640 px grid, well over the
// flow's own noise) tell apart two things that touch.
constexpr double SEPARATE_PX = 1.5;
// A carried pixel whose flow strays from the object's by more than this
// share of the object's speed over the background (and the slack of
// apart_px) is no part of it: a foot strays by the walker's speed at most.
// Unless its colour is this much likelier (a log ratio) on the object than
// on the rest of the window, or it moves with a piece that came mostly from
// deep inside the mask before: a head that turns or a hand that waves moves
// against the rest and is still the object.
constexpr double PASSING = 1.4;
constexpr float OWN_LOOK = 2.0F;
// The pixels the object held on this many frames before are none of the
// window's rest: a part of it the cut dropped is not learnt as background.
constexpr std::size_t HELD_FRAMES = 5;
// How many bands out from the carried mask a part that differs from the
// backdrop and moves with the object may be taken: a part coming out from
// behind something grows by the object's speed and the cover's together.
constexpr int WIDE_BANDS = 5;
// A pixel whose flow carries the frame before onto it with a mean grey
// difference over this (5x5) has no match there.
constexpr double UNMATCHED = 14;
// A pixel whose flow there and back misses home by more than this (squared
// px, and this share of the two flows' squared lengths) was just uncovered.
constexpr float ROUND_TRIP_PX2 = 0.5F;
constexpr float ROUND_TRIP_SHARE = 0.01F;

// On a busy machine the runtime's thread team costs far more than the tensor
// work of a request, so the calls that run tensor kernels run them on their
// own thread. Setting the count is itself costly (the runtime makes its
// thread pool again each time), so the walk, which runs a call each frame,
// runs no kernel at all: its grids go in and out of tensors by OpenCV copies.
class OneThread {
 public:
  OneThread() : previous_(at::get_num_threads()) { at::set_num_threads(1); }
  ~OneThread() { at::set_num_threads(previous_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int previous_;
};

struct Grids {
  cv::Size video;
  cv::Size work;
  cv::Size low;
};

cv::Size fitted(cv::Size size, int side) {
  const double scale = std::min(1.0, static_cast<double>(side) / std::max(size.width, size.height));
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

Grids grids_of(const InferenceState& state) {
  const cv::Size video(static_cast<int>(state.video_width), static_cast<int>(state.video_height));
  return {video, fitted(video, classical::WORK_SIDE), fitted(video, LOW_RES_SIDE)};
}

std::string device_of(const InferenceState& state) { return state.device.value_or("cpu"); }

cv::Mat read_frame(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw ValueError("cannot read the frame " + text::repr(path));
  return bgr;
}

// An 8-bit or float picture copied into a tensor of its own shape (rows,
// columns, channels but one) by OpenCV, so that no tensor kernel runs.
at::Tensor tensor_of(const cv::Mat& picture, std::vector<std::int64_t> shape) {
  at::Tensor out = at::empty(shape, picture.depth() == CV_8U ? at::kByte : at::kFloat);
  picture.copyTo(cv::Mat(picture.rows, picture.cols, picture.type(), out.data_ptr()));
  return out;
}

at::Tensor placed(const cv::Mat& picture, const std::string& device) {
  std::vector<std::int64_t> shape = {picture.rows, picture.cols};
  if (picture.channels() > 1) shape.push_back(picture.channels());
  return tensors::to_device(tensor_of(picture, shape), device);
}

cv::Mat mat_of(const at::Tensor& tensor) {
  const at::Tensor cpu = tensors::to_device(tensor, "cpu").contiguous();
  const int rows = static_cast<int>(cpu.size(0));
  const int cols = static_cast<int>(cpu.size(1));
  const int channels = cpu.dim() > 2 ? static_cast<int>(cpu.size(2)) : 1;
  const int type = cpu.scalar_type() == at::kByte ? CV_MAKETYPE(CV_8U, channels) : CV_MAKETYPE(CV_32F, channels);
  const at::Tensor values = cpu.scalar_type() == at::kByte ? cpu : cpu.to(at::kFloat).contiguous();
  return cv::Mat(rows, cols, type, values.data_ptr()).clone();
}

// The frame on the working grid. Its file and its picture at full size are
// read into buffers kept for the next frame: mapping and faulting in a 1080p
// frame's 6 MB afresh for each frame costs more than decoding it.
cv::Mat working_frame(const std::string& path, const Grids& grids) {
  thread_local std::vector<char> file;
  thread_local cv::Mat picture;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamsize size = in ? static_cast<std::streamsize>(in.tellg()) : 0;
  file.resize(static_cast<std::size_t>(std::max<std::streamsize>(size, 0)));
  in.seekg(0);
  if (size <= 0 || !in.read(file.data(), size)) throw ValueError("cannot read the frame " + text::repr(path));
  cv::imdecode(file, cv::IMREAD_COLOR, &picture);
  if (picture.empty()) throw ValueError("cannot read the frame " + text::repr(path));
  cv::Mat out = picture;
  if (out.size() != grids.video) cv::resize(out, out, grids.video, 0, 0, cv::INTER_AREA);
  if (grids.work != grids.video) cv::resize(out, out, grids.work, 0, 0, cv::INTER_AREA);
  return out.data == picture.data ? out.clone() : out;
}

// A frame's working pictures: 8-bit BGR and its grey.
struct WorkingFrame {
  cv::Mat bgr;
  cv::Mat grey;
};

WorkingFrame working_pictures(const std::string& path, const Grids& grids) {
  WorkingFrame out{.bgr = working_frame(path, grids)};
  cv::cvtColor(out.bgr, out.grey, cv::COLOR_BGR2GRAY);
  return out;
}

void release_picture(void* picture) { delete static_cast<cv::Mat*>(picture); }

// A picture held by a host tensor that owns it (8-bit, continuous), so that
// picture_of gives the picture itself back, shared, with no copy.
at::Tensor kept_on_host(const cv::Mat& picture) {
  std::vector<std::int64_t> shape = {picture.rows, picture.cols};
  if (picture.channels() > 1) shape.push_back(picture.channels());
  auto owner = std::make_unique<cv::Mat>(picture);
  c10::DataPtr pointer(owner->data, owner.get(), &release_picture, c10::Device(c10::kCPU));
  owner.release();
  c10::Storage storage(c10::Storage::use_byte_size_t(), picture.total() * picture.elemSize(), std::move(pointer),
                       nullptr, false);
  at::Tensor out = at::empty({0}, at::TensorOptions().dtype(at::kByte));
  out.set_(storage, 0, shape);
  return out;
}

// The picture a host tensor of kept_on_host holds, shared; any other
// tensor's values copied into a picture.
cv::Mat picture_of(const at::Tensor& tensor) {
  const c10::DataPtr& pointer = tensor.storage().data_ptr();
  if (pointer.get_deleter() == &release_picture) return *static_cast<const cv::Mat*>(pointer.get_context());
  return mat_of(tensor);
}

// The frame's features on the working grid, prepared once and kept while it
// is among the frames nearest to the one asked for: "bgr" and "grey" on the
// session's device, and the same pictures kept on the host ("bgr_on_host",
// "grey_on_host") for the walk, which reads each frame several times a step:
// a copy back from the device for each read cost a good part of the step.
// `pictures`, when given, gives the frame's pictures (read ahead elsewhere).
const nn::TensorMap& features(InferenceState& state, std::int64_t frame,
                              const std::function<WorkingFrame()>& pictures = {}) {
  if (frame < 0 || frame >= state.num_frames) {
    throw IndexError(fmt::format("frame {} is outside the session's {} frames", frame, state.num_frames));
  }
  auto found = state.feature_cache.find(frame);
  if (found == state.feature_cache.end()) {
    const WorkingFrame read = pictures ? pictures()
                                       : working_pictures(state.frame_paths[static_cast<std::size_t>(frame)],
                                                          grids_of(state));
    found = state.feature_cache
                .emplace(frame, nn::TensorMap{{"bgr", placed(read.bgr, device_of(state))},
                                              {"grey", placed(read.grey, device_of(state))},
                                              {"bgr_on_host", kept_on_host(read.bgr)},
                                              {"grey_on_host", kept_on_host(read.grey)}})
                .first;
  }
  while (state.feature_cache.size() > FEATURES_KEPT) {
    const auto farthest = std::max_element(
        state.feature_cache.begin(), state.feature_cache.end(),
        [&](const auto& a, const auto& b) { return std::llabs(a.first - frame) < std::llabs(b.first - frame); });
    state.feature_cache.erase(farthest);
  }
  return state.feature_cache.at(frame);
}

cv::Mat grey_of(InferenceState& state, std::int64_t frame) {
  return picture_of(features(state, frame).at("grey_on_host"));
}
cv::Mat bgr_of(InferenceState& state, std::int64_t frame) {
  return picture_of(features(state, frame).at("bgr_on_host"));
}

at::Tensor logits_of(const cv::Mat& soft) {
  cv::Mat logits;
  soft.convertTo(logits, CV_32F, 2.0 * LOGIT, -LOGIT);
  return tensor_of(logits, {1, 1, logits.rows, logits.cols});
}

// The entry of one object: its 0/255 mask on the working grid, its score logit
// and the grey frame it lies on.
std::shared_ptr<OutputEntry> make_entry(const InferenceState& state, const cv::Mat& mask, double logit,
                                        const cv::Mat& grey) {
  const Grids grids = grids_of(state);
  const std::string device = device_of(state);
  cv::Mat soft;
  mask.convertTo(soft, CV_32F, 1.0 / 255.0);
  cv::Mat low;
  cv::resize(soft, low, grids.low, 0, 0, cv::INTER_AREA);
  const cv::Rect box = cv::boundingRect(mask);
  const float bounds[4] = {static_cast<float>(box.x) / mask.cols, static_cast<float>(box.y) / mask.rows,
                           static_cast<float>(box.x + box.width) / mask.cols,
                           static_cast<float>(box.y + box.height) / mask.rows};
  const float scale[2] = {static_cast<float>(grids.work.width) / grids.video.width,
                          static_cast<float>(grids.work.height) / grids.video.height};
  auto entry = std::make_shared<OutputEntry>();
  (*entry)["pred_masks"] = tensors::to_device(logits_of(low), device);
  (*entry)["pred_masks_high_res"] = tensors::to_device(logits_of(soft), device);
  (*entry)["object_score_logits"] = tensors::to_device(at::full({1, 1}, logit, at::kFloat), device);
  (*entry)["maskmem_features"] = placed(mask / 255, device).unsqueeze(0);
  (*entry)["maskmem_pos_enc"] = tensors::to_device(at::from_blob(const_cast<float*>(bounds), {1, 4}, at::kFloat).clone(), device);
  (*entry)["image_features"] = placed(grey, device).unsqueeze(0);
  (*entry)["image_pos_enc"] = tensors::to_device(at::from_blob(const_cast<float*>(scale), {1, 2}, at::kFloat).clone(), device);
  return entry;
}

const at::Tensor* field(const OutputEntry& entry, const char* name) {
  const auto found = entry.find(name);
  return found == entry.end() || !found->second.defined() ? nullptr : &found->second;
}

// The entry's mask (0/255 on the working grid), from its memory, else decoded
// again from its logits.
cv::Mat entry_mask(const InferenceState& state, const OutputEntry& entry) {
  const Grids grids = grids_of(state);
  if (const at::Tensor* memory = field(entry, "maskmem_features")) return mat_of(memory->select(0, 0)) * 255;
  const at::Tensor* logits = field(entry, "pred_masks_high_res");
  if (logits == nullptr) logits = field(entry, "pred_masks");
  if (logits == nullptr) throw ValueError("an output entry holds neither its memory nor its mask logits");
  cv::Mat values = mat_of(logits->select(0, 0).select(0, 0));
  if (values.size() != grids.work) cv::resize(values, values, grids.work, 0, 0, cv::INTER_LINEAR);
  return values > 0;
}

double entry_logit(const OutputEntry& entry) {
  const at::Tensor* score = field(entry, "object_score_logits");
  return score == nullptr ? LOGIT : tensors::to_device(*score, "cpu").flatten()[0].item<double>();
}

double probability(const OutputEntry& entry) { return 1.0 / (1.0 + std::exp(-entry_logit(entry))); }

// Where each pixel of `now` came from in `before`.
cv::Mat flow_between(const cv::Mat& now, const cv::Mat& before) {
  thread_local cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  dis->calc(now, before, flow);
  return flow;
}

// Where each pixel's flow points, as a map for cv::remap.
cv::Mat flow_map(const cv::Mat& flow) {
  cv::Mat map(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    auto* m = map.ptr<cv::Point2f>(y);
    for (int x = 0; x < flow.cols; ++x) m[x] = {static_cast<float>(x) + f[x].x, static_cast<float>(y) + f[x].y};
  }
  return map;
}

// 0/255 where `flow` (from this frame to the one before) and `back` (from
// the frame before to this one) disagree: following the one and then the
// other does not come home. A pixel just uncovered (the trailing edge of
// something that passed over the object) has nothing of its own on the frame
// before: its flow is whatever the flow's smoothing gave it from what
// covered it there, and the way back from where it points leads to where
// that thing went, not home. Disagreement grows with the speeds, as the
// flow's error does.
cv::Mat disagreeing(const cv::Mat& flow, const cv::Mat& back) {
  const cv::Mat map = flow_map(flow);
  cv::Mat returned;
  cv::remap(back, returned, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat out(flow.size(), CV_8UC1);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    const auto* b = returned.ptr<cv::Point2f>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Point2f home = f[x] + b[x];
      o[x] = home.dot(home) > ROUND_TRIP_SHARE * (f[x].dot(f[x]) + b[x].dot(b[x])) + ROUND_TRIP_PX2 ? 255 : 0;
    }
  }
  return out;
}

// A 0/255 mask (or soft 0..1 float mask) of the frame before, carried along `flow`; soft values.
cv::Mat warped(const cv::Mat& mask, const cv::Mat& flow) {
  cv::Mat soft;
  mask.convertTo(soft, CV_32F, mask.depth() == CV_8U ? 1.0 / 255.0 : 1.0);
  const cv::Mat map = flow_map(flow);
  cv::Mat out;
  cv::remap(soft, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

cv::Mat disc_of(int radius) {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// `box` grown by `margin` on every side, within a frame of `size`.
cv::Rect grown_box(const cv::Rect& box, int margin, const cv::Size& size) {
  return cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
         cv::Rect({0, 0}, size);
}

// The band round the carried mask that the cut may move the edge in, and how
// far (px a frame) a joining pixel's flow may stray from the object's there.
int band_radius(const cv::Size& size) { return std::max(4, std::max(size.width, size.height) / 100); }
double apart_px(const cv::Size& size) { return std::max(2.5, std::max(size.width, size.height) / 180.0); }

// How far round the object the flow is worked out: the flow of a window
// little larger than the object is poor at its edges, where whatever comes
// in first shows.
int flow_margin(const cv::Size& size) { return std::max(32, std::max(size.width, size.height) / 10); }
// The flow needs a window of at least this many pixels a side.
constexpr int SMALLEST_WINDOW = 16;

int colour_bin(const cv::Vec3b& c) { return (c[0] >> 4) * 256 + (c[1] >> 4) * 16 + (c[2] >> 4); }

// Adds the colours of `bgr` where `where` (0/255) is set.
void add_colours(Colours& colours, const cv::Mat& bgr, const cv::Mat& where) {
  for (int y = 0; y < bgr.rows; ++y) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    const auto* m = where.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      if (m[x] == 0) continue;
      colours.counts[static_cast<std::size_t>(colour_bin(c[x]))] += 1.0F;
      colours.total += 1;
    }
  }
}

// How much likelier each pixel's colour is on the object than on the rest:
// the log ratio of the two shares, clamped.
cv::Mat colour_evidence(const ObjectMemory& memory, const cv::Mat& bgr, const Colours& rest) {
  // A colour seen on neither side counts as a quarter of a pixel on each.
  constexpr double PRIOR = 0.25;
  const Colours& object = memory.colours;
  const double object_total = object.total + PRIOR * COLOUR_BINS;
  const double rest_total = rest.total + PRIOR * COLOUR_BINS;
  cv::Mat out(bgr.size(), CV_32FC1);
  for (int y = 0; y < bgr.rows; ++y) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    auto* o = out.ptr<float>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      const auto bin = static_cast<std::size_t>(colour_bin(c[x]));
      const double ratio = ((object.counts[bin] + PRIOR) / object_total) / ((rest.counts[bin] + PRIOR) / rest_total);
      o[x] = static_cast<float>(std::clamp(std::log(ratio), -3.0, 3.0));
    }
  }
  return out;
}

// The flow of the object's pixels near each pixel: the carried mask's flow
// averaged over a window of `radius`, leaning on the object's motion as a
// whole where few of its pixels are near (a part of it coming out from
// behind something far from the rest of the mask moves as the whole does).
cv::Mat object_flow(const cv::Mat& flow, const cv::Mat& carried, int radius, cv::Point2d motion) {
  cv::Mat weight;
  carried.convertTo(weight, CV_32F, 1.0 / 255.0);
  std::vector<cv::Mat> parts;
  cv::split(flow, parts);
  const cv::Size box(2 * radius + 1, 2 * radius + 1);
  cv::Mat near;
  cv::boxFilter(weight, near, CV_32F, box, {-1, -1}, false);
  const std::array<double, 2> whole{motion.x, motion.y};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    cv::Mat weighted = parts[i].mul(weight);
    cv::boxFilter(weighted, parts[i], CV_32F, box, {-1, -1}, false);
    parts[i] = (parts[i] + whole[i]) / (near + 1.0F);
  }
  cv::Mat out;
  cv::merge(parts, out);
  return out;
}

// How many working-grid pixels a px on a 640 px grid is.
double grid_scale(const cv::Size& size) { return std::max(size.width, size.height) / 640.0; }

// How well the flow is measured at each pixel of a grey picture: the
// structure tensor of its gradients (grey levels a pixel) over 5x5, as (xx,
// xy, yy). Inside a flat region it is about zero in every direction, along a
// straight edge in all but the edge's normal: the flow there is only what
// the flow's own smoothing makes up (the aperture problem).
cv::Mat structure_of(const cv::Mat& grey) {
  cv::Mat gx, gy;
  cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 1.0 / 8);
  cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 1.0 / 8);
  std::vector<cv::Mat> parts = {gx.mul(gx), gx.mul(gy), gy.mul(gy)};
  for (cv::Mat& part : parts) cv::blur(part, part, cv::Size(5, 5));
  cv::Mat out;
  cv::merge(parts, out);
  return out;
}

double smallest_eigen(double xx, double xy, double yy) {
  return (xx + yy) / 2 - std::sqrt((xx - yy) * (xx - yy) / 4 + xy * xy);
}

// The part of a flow difference (dx, dy) in the directions the structure
// (xx, xy, yy) measures: all of it where the picture is textured, its part
// across the edge on an edge, none inside a flat region.
double measured_length(double dx, double dy, const cv::Vec3f& t) {
  const double small = smallest_eigen(t[0], t[1], t[2]);
  if (small >= MEASURED) return std::hypot(dx, dy);
  const double large = t[0] + t[2] - small;
  if (large < MEASURED) return 0;
  // The eigenvector of the large eigenvalue: the edge's normal.
  cv::Point2d normal = std::abs(t[1]) > 1e-9 ? cv::Point2d(t[1], large - t[0])
                       : t[0] >= t[2]         ? cv::Point2d(1, 0)
                                              : cv::Point2d(0, 1);
  normal /= cv::norm(normal);
  return std::abs(dx * normal.x + dy * normal.y);
}

// 0/255 where the flow strays from `reference` (a flow field, or one motion
// for all) by more than the slack, which grows with the reference's speed.
// Only what the picture measures of the flow counts (`structure`, when
// given): a made-up flow is no evidence that a pixel moves apart.
cv::Mat apart_from(const cv::Mat& flow, const cv::Mat& reference, double slack, double per_speed = 0.25,
                   const cv::Mat& structure = cv::Mat()) {
  cv::Mat out(flow.size(), CV_8UC1);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    const auto* r = reference.ptr<cv::Point2f>(y);
    const auto* t = structure.empty() ? nullptr : structure.ptr<cv::Vec3f>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const double speed = std::hypot(r[x].x, r[x].y);
      const double dx = f[x].x - r[x].x, dy = f[x].y - r[x].y;
      const double length = t == nullptr ? std::hypot(dx, dy) : measured_length(dx, dy, t[x]);
      o[x] = length > slack + per_speed * speed ? 255 : 0;
    }
  }
  return out;
}

// 0/255 where the flow lies nearer `other` (one motion) than `reference` (a
// flow field) while the two lie more than `least_apart` apart: a pixel that
// moves as something else beside the object does is that thing, however
// small the difference of their speeds. Where the two move alike (a planted
// foot beside a man standing still) nothing is said, nor where the picture
// does not measure the flow in every direction: along an edge or in a flat
// region the flow of two things that touch is one smoothed guess.
cv::Mat nearer_other(const cv::Mat& flow, const cv::Mat& reference, cv::Point2d other, double least_apart,
                     const cv::Mat& structure) {
  cv::Mat out(flow.size(), CV_8UC1);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    const auto* r = reference.ptr<cv::Point2f>(y);
    const auto* t = structure.ptr<cv::Vec3f>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const bool measured = smallest_eigen(t[x][0], t[x][1], t[x][2]) >= MEASURED;
      const double apart = std::hypot(r[x].x - other.x, r[x].y - other.y);
      const double to_object = std::hypot(f[x].x - r[x].x, f[x].y - r[x].y);
      const double to_other = std::hypot(f[x].x - other.x, f[x].y - other.y);
      o[x] = measured && apart > least_apart && to_other < to_object ? 255 : 0;
    }
  }
  return out;
}

// A motion fitted to the flow over some pixels, and how many pixels' worth of
// full measure (in its least measured direction) it stands on.
struct Fit {
  cv::Point2d motion;
  double measured = 0;
};

// The motion of the pixels of `where` (0/255) as one shift: each pixel's flow
// counted along the directions its structure measures, over a few rounds
// that count less the pixels far from the last round's answer (something
// else moving over the object). It starts from the median flow of the
// pixels measured in every direction, or from `start` when too few are.
Fit fitted_motion(const cv::Mat& flow, const cv::Mat& structure, const cv::Mat& where, cv::Point2d start) {
  struct Sample {
    cv::Vec3f t;
    cv::Point2f f;
  };
  std::vector<Sample> samples;
  std::vector<float> xs, ys;
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    const auto* t = structure.ptr<cv::Vec3f>(y);
    const auto* m = where.ptr<std::uint8_t>(y);
    for (int x = 0; x < flow.cols; ++x) {
      if (m[x] == 0 || t[x][0] + t[x][2] < MEASURED) continue;
      samples.push_back({t[x], f[x]});
      if (smallest_eigen(t[x][0], t[x][1], t[x][2]) >= MEASURED) {
        xs.push_back(f[x].x);
        ys.push_back(f[x].y);
      }
    }
  }
  Fit out{start, 0};
  if (xs.size() >= MEASURED_PIXELS) {
    const auto middle = static_cast<long>(xs.size() / 2);
    std::nth_element(xs.begin(), xs.begin() + middle, xs.end());
    std::nth_element(ys.begin(), ys.begin() + middle, ys.end());
    out.motion = {xs[static_cast<std::size_t>(middle)], ys[static_cast<std::size_t>(middle)]};
  }
  for (int round = 0; round < 4 && !samples.empty(); ++round) {
    const double slack = 1.0 + 0.25 * cv::norm(out.motion);
    // One pixel's worth of full measure holds the answer to the last round's
    // in a direction nothing measures.
    double a = MEASURED, b = 0, c = MEASURED;
    double u = MEASURED * out.motion.x, v = MEASURED * out.motion.y;
    for (const Sample& s : samples) {
      const double d = std::hypot(s.f.x - out.motion.x, s.f.y - out.motion.y) / slack;
      const double w = 1.0 / (1.0 + d * d);
      a += w * s.t[0], b += w * s.t[1], c += w * s.t[2];
      u += w * (s.t[0] * s.f.x + s.t[1] * s.f.y);
      v += w * (s.t[1] * s.f.x + s.t[2] * s.f.y);
    }
    const double det = a * c - b * b;
    out.motion = {(c * u - b * v) / det, (a * v - b * u) / det};
    out.measured = (smallest_eigen(a, b, c) - MEASURED) / MEASURED;
  }
  return out;
}

// What a step knows of the window round the object on the frame it reaches:
// the frame's colours there, the flow back to the frame before, the mask
// carried along it (0/255) and the difference from the backdrop (empty when
// there is none; -1 where it is unknown).
struct Evidence {
  cv::Size frame;  // the working grid's size, which the band and the slack of motion scale with
  cv::Rect window;
  Colours rest;  // the colours of the flow's window away from the object: the rest of the scene there
  double step = 1;  // the mean squared colour step between neighbours over the flow's window
  cv::Mat bgr;
  cv::Mat flow;       // the window's dense flow, from this frame to the one before
  cv::Mat structure;  // how well the flow is measured (structure_of)
  cv::Point2d motion;  // the object's motion, as flow (from this frame to the one before)
  cv::Mat carried;
  cv::Mat change;
  cv::Point2d camera;  // the flow the camera's own motion gives at the window's middle
  cv::Mat unmatched;   // 0/255 where the flow finds nothing like the pixel on the frame before
  cv::Mat from_inside;  // 0/255 where the flow comes from deep inside the mask before, and matches there
  // What telling the pixels just uncovered takes, worked out only where two
  // motions meet: the flow back costs as much as the flow.
  struct Uncovering {
    cv::Mat now, before, flow;  // over the flow's whole window: the two frames' grey and the flow
    cv::Rect focus;             // the part of that window the evidence was narrowed to
  } uncovering;
};

// 0/255 over the evidence's window where the flow back from where the flow
// points does not lead home (disagreeing).
cv::Mat uncovered_in(const Evidence& e) {
  const Evidence::Uncovering& u = e.uncovering;
  return disagreeing(u.flow, flow_between(u.before, u.now))(u.focus).clone();
}

// The share of the mask's pixels that differ from their backdrop, among those whose backdrop is known.
double standing_out(const cv::Mat& change, const cv::Mat& mask) {
  if (change.empty()) return 0;
  const double known = cv::countNonZero((change >= 0) & mask);
  return known < 0.8 * cv::countNonZero(mask) ? 0 : cv::countNonZero((change >= CHANGED) & mask) / known;
}

// The mean squared colour step between neighbours, for the cut's smoothness.
double mean_step(const cv::Mat& bgr) {
  double sum = 0;
  long count = 0;
  for (int y = 0; y + 1 < bgr.rows; ++y) {
    const auto* a = bgr.ptr<cv::Vec3b>(y);
    const auto* b = bgr.ptr<cv::Vec3b>(y + 1);
    for (int x = 0; x + 1 < bgr.cols; ++x) {
      sum += cv::norm(cv::Vec3d(a[x]) - cv::Vec3d(a[x + 1]), cv::NORM_L2SQR) +
             cv::norm(cv::Vec3d(a[x]) - cv::Vec3d(b[x]), cv::NORM_L2SQR);
      count += 2;
    }
  }
  return count == 0 ? 1.0 : std::max(sum / count, 1.0);
}

// The minimum cut of the window's pixels: `evidence` per pixel (positive for
// the object), 0/255 `sure_object` and `sure_rest`, neighbours (8 of them)
// held together where their colours are alike, against the mean squared
// colour step between neighbours round the object (`step`). 0/255 out.
cv::Mat min_cut(const cv::Mat& bgr, double step, const cv::Mat& evidence, const cv::Mat& sure_object,
                const cv::Mat& sure_rest) {
  const int cols = bgr.cols;
  const int count = bgr.rows * cols;
  cv::detail::GCGraph<float> graph(count, 4 * count);
  const double beta = 1.0 / (2.0 * step);
  constexpr float SURE = 1e6F;
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int v = graph.addVtx();
      float e = evidence.at<float>(y, x);
      if (sure_object.at<std::uint8_t>(y, x) != 0) e = SURE;
      if (sure_rest.at<std::uint8_t>(y, x) != 0) e = -SURE;
      graph.addTermWeights(v, std::max(e, 0.0F), std::max(-e, 0.0F));
      const cv::Vec3d c(bgr.at<cv::Vec3b>(y, x));
      const auto link = [&](int dy, int dx, double length) {
        const cv::Vec3d d = c - cv::Vec3d(bgr.at<cv::Vec3b>(y + dy, x + dx));
        const auto w = static_cast<float>(SMOOTHNESS * std::exp(-beta * d.dot(d)) / length);
        graph.addEdges(v, (y + dy) * cols + x + dx, w, w);
      };
      if (x > 0) link(0, -1, 1);
      if (y > 0) link(-1, 0, 1);
      if (y > 0 && x > 0) link(-1, -1, std::sqrt(2.0));
      if (y > 0 && x + 1 < cols) link(-1, 1, std::sqrt(2.0));
    }
  }
  graph.maxFlow();
  cv::Mat out(bgr.size(), CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) o[x] = graph.inSourceSegment(y * cols + x) ? 255 : 0;
  }
  return out;
}

// The pieces of `mask` (0/255) that hold a pixel of `seeds` (0/255).
cv::Mat pieces_holding(const cv::Mat& mask, const cv::Mat& seeds) {
  cv::Mat labels;
  const int count = cv::connectedComponents(mask, labels, 8, CV_32S);
  std::vector<bool> kept(static_cast<std::size_t>(count), false);
  for (int y = 0; y < mask.rows; ++y) {
    const auto* l = labels.ptr<int>(y);
    const auto* s = seeds.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) {
      if (s[x] != 0 && l[x] > 0) kept[static_cast<std::size_t>(l[x])] = true;
    }
  }
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    const auto* l = labels.ptr<int>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) o[x] = kept[static_cast<std::size_t>(l[x])] ? 255 : 0;
  }
  return out;
}

// The pieces of `moving` (0/255) most of whose pixels are set in `inside`.
cv::Mat pieces_mostly_in(const cv::Mat& moving, const cv::Mat& inside) {
  cv::Mat labels;
  const int count = cv::connectedComponents(moving, labels, 8, CV_32S);
  std::vector<int> all(static_cast<std::size_t>(count), 0), in(static_cast<std::size_t>(count), 0);
  for (int y = 0; y < moving.rows; ++y) {
    const auto* l = labels.ptr<int>(y);
    const auto* i = inside.ptr<std::uint8_t>(y);
    for (int x = 0; x < moving.cols; ++x) {
      ++all[static_cast<std::size_t>(l[x])];
      if (i[x] != 0) ++in[static_cast<std::size_t>(l[x])];
    }
  }
  cv::Mat out = cv::Mat::zeros(moving.size(), CV_8UC1);
  for (int y = 0; y < moving.rows; ++y) {
    const auto* l = labels.ptr<int>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < moving.cols; ++x) {
      const auto k = static_cast<std::size_t>(l[x]);
      o[x] = k > 0 && 2 * in[k] > all[k] ? 255 : 0;
    }
  }
  return out;
}

// The object's mask over the evidence's window (0/255, the window's size).
// The cut may take what lies within the band round the carried mask, but
// not a joining pixel that moves apart from the object's pixels near it;
// where the object stands out from its backdrop, backdrop counts against
// it. The carried mask's core, where it moves with the object (and stands
// out, when the object does), is the object whatever the rest says.
cv::Mat settled(const ObjectMemory& memory, const Evidence& e) {
  const cv::Size window = e.bgr.size();
  const int band = band_radius(e.frame);
  const double apart_slack = apart_px(e.frame);
  cv::Mat reach, core;
  cv::dilate(e.carried, reach, disc_of(band));
  cv::erode(e.carried, core, disc_of(std::max(1, band / 2)));
  if (cv::countNonZero(core) == 0) core = e.carried.clone();
  const cv::Point2d motion = fitted_motion(e.flow, e.structure, core, e.motion).motion;
  const cv::Mat near_flow = object_flow(e.flow, e.carried, 2 * band, motion);
  cv::Mat apart = apart_from(e.flow, near_flow, apart_slack, 0.25, e.structure);
  // What lies round the cut's reach and is not the still backdrop moves as
  // its own: a joining pixel nearer that motion than the object's is not
  // the object's. Within the reach lie the object's own edges the carried
  // mask missed, which would teach that motion the object's.
  cv::Mat around;
  cv::dilate(e.carried, around, disc_of(2 * band));
  around &= ~reach;
  if (!e.change.empty()) around &= (e.change >= CHANGED);
  const Fit other = fitted_motion(e.flow, e.structure, around, e.camera);
  const bool two_motions = other.measured >= MEASURED_PIXELS;
  const double separate_px = SEPARATE_PX * grid_scale(e.frame);
  const cv::Mat look = colour_evidence(memory, e.bgr, e.rest);
  // A pixel just uncovered by something passing carries that thing's flow,
  // not its own: it says nothing of whom it belongs to.
  cv::Mat uncovered;
  if (two_motions) {
    uncovered = uncovered_in(e);
    apart |= nearer_other(e.flow, near_flow, other.motion, separate_px, e.structure) & (look < OWN_LOOK) & ~uncovered;
  }
  // A carried pixel that moves far apart from the object as a whole (further
  // than a foot, which swings at twice the walker's speed over the ground or
  // stands on it) is something passing over it.
  const double passing_px = std::max(apart_slack, PASSING * cv::norm(motion - e.camera));
  // A piece moving so that comes mostly from deep inside the mask before
  // (a head that turns, a hand that waves) is a part of the object moving
  // against the rest; something passing over it comes mostly from outside.
  const cv::Mat whole_motion(window, CV_32FC2, cv::Scalar(motion.x, motion.y));
  const cv::Mat own_part = pieces_mostly_in(apart_from(e.flow, whole_motion, passing_px, 0), e.from_inside);
  const cv::Mat passing = apart_from(e.flow, whole_motion, passing_px, 0, e.structure) & e.carried &
                          (look < OWN_LOOK) & ~own_part;
  const bool stands_out = standing_out(e.change, core) >= STANDS_OUT;
  cv::Mat evidence = COLOUR_WEIGHT * look;
  cv::Mat carried_f;
  e.carried.convertTo(carried_f, CV_32F, 2.0 * CARRIED_WEIGHT / 255.0, -CARRIED_WEIGHT);
  // A carried pixel that moves as that other thing rather than as the
  // object as a whole, in colours not clearly the object's own, is no longer
  // held by having been carried: a neighbour's leg the mask took in at a
  // touch lags behind the walker, and the cut lets it go.
  if (two_motions) {
    const cv::Mat whole(window, CV_32FC2, cv::Scalar(motion.x, motion.y));
    carried_f.setTo(-CARRIED_WEIGHT,
                    nearer_other(e.flow, whole, other.motion, separate_px, e.structure) & e.carried & (look < OWN_LOOK) &
                        ~uncovered);
  }
  evidence += carried_f;
  cv::Mat sure_object = core & ~apart;
  if (stands_out) {
    cv::Mat change_evidence = (e.change - CHANGED) / CHANGE_LEVELS;
    change_evidence = cv::max(cv::min(change_evidence, 3.0), -6.0);
    change_evidence.setTo(0, e.change < 0);
    evidence += change_evidence;
    sure_object = sure_object & (e.change >= CHANGED);
    // What differs from the backdrop and moves with the object as a whole
    // may be taken further out than the band.
    cv::Mat wide;
    cv::dilate(e.carried, wide, disc_of(WIDE_BANDS * band));
    const cv::Mat with_it = ~apart_from(e.flow, cv::Mat(window, CV_32FC2, cv::Scalar(motion.x, motion.y)), apart_slack);
    reach = reach | (wide & (e.change >= CHANGED) & with_it);
  }
  const cv::Mat sure_rest = ~reach | (((apart & ~e.carried) | passing) & ~e.unmatched);
  return pieces_holding(min_cut(e.bgr, e.step, evidence, sure_object, sure_rest), core);
}

cv::Point2d middle_of(const cv::Mat& mask) {
  const cv::Moments m = cv::moments(mask, true);
  return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d();
}

// An object's walk: its last mask seen and where, its velocity (px a frame
// along the walk, in the frame), its usual area, whether it stood out from
// its backdrop when last seen, and for how many frames it has been lost.
struct Course {
  cv::Mat last;
  std::deque<cv::Mat> recent;  // the masks of the last HELD_FRAMES frames, newest last (empty where lost)
  cv::Point2d middle;
  cv::Point2d velocity;
  double spread = -1;  // the velocity's variance (px a frame, squared); below 0 while nothing is known of it
  double area = 0;
  bool stood_out = false;
  int lost = 0;
  int clean = 0;  // clean sightings the velocity has been learnt on
  identity::Look prompted;  // the object's look on its prompt
  identity::Look look;      // learnt from there on
  double likeness = 1;  // how alike the last mask was to the look
};

Course course_from(const cv::Mat& mask) {
  return {.last = mask.clone(),
          .recent = {mask.clone()},
          .middle = middle_of(mask),
          .area = static_cast<double>(cv::countNonZero(mask))};
}

// What the object held on its last frames (0/255 on the working grid).
cv::Mat held_of(const Course& course) {
  cv::Mat held = cv::Mat::zeros(course.last.size(), CV_8UC1);
  for (const cv::Mat& mask : course.recent) held |= mask;
  return held;
}

void remember(Course& course, const cv::Mat& mask) {
  course.recent.push_back(mask.clone());
  while (course.recent.size() > HELD_FRAMES) course.recent.pop_front();
}

// The frames a step reads: the one it reaches and the one before it in the walk.
struct Frames {
  std::int64_t now = 0;
  std::int64_t before = 0;
  cv::Mat bgr;
  cv::Mat grey;
  cv::Mat grey_before;
  const Backdrop* backdrop = nullptr;
  std::function<cv::Mat(int frame)> own;  // the object's masks known on other frames, which its stills leave out
};

// The flow the camera's own motion gives at the middle of `window`.
cv::Point2d camera_at(const Frames& frames, cv::Rect window) {
  if (frames.backdrop == nullptr) return {};
  const cv::Point2d middle(window.x + window.width / 2.0, window.y + window.height / 2.0);
  const cv::Matx23d back = frames.backdrop->carried(static_cast<int>(frames.now), static_cast<int>(frames.before));
  return cv::Point2d(back * cv::Vec3d(middle.x, middle.y, 1)) - middle;
}

// The evidence over `window`, narrowed (when a mask is carried) to the part
// the cut can reach: the flow wants a wide window, the rest only the band.
// `expected` is the object's expected motion (px a frame, forward): where
// its mask before would lie moved by it, the object's motion is fitted to
// the pixels that measure the flow (a flat object's edges, not its inside).
Evidence evidence_in(const Frames& frames, cv::Rect window, const cv::Mat& mask_before, const cv::Mat& held,
                     cv::Point2d expected) {
  Evidence e{.frame = frames.grey.size(), .window = window, .step = mean_step(frames.bgr(window))};
  const cv::Mat now_grey = frames.grey(window).clone(), before_grey = frames.grey_before(window).clone();
  e.flow = flow_between(now_grey, before_grey);
  e.uncovering = {now_grey, before_grey, e.flow, cv::Rect(cv::Point(), window.size())};
  e.structure = structure_of(frames.grey(window));
  if (mask_before.empty()) {
    add_colours(e.rest, frames.bgr(window), ~held(window));
    e.motion = -expected;
  } else {
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, expected.x, 0, 1, expected.y);
    cv::Mat predicted;
    cv::warpAffine(mask_before(window), predicted, shift, window.size(), cv::INTER_NEAREST);
    e.motion = fitted_motion(e.flow, e.structure, predicted, -expected).motion;
    e.carried = warped(mask_before(window), e.flow) > 0.5;
    const int band = band_radius(frames.grey.size());
    cv::Mat deep;
    cv::erode(mask_before(window), deep, disc_of(std::max(1, band / 2)));
    e.from_inside = warped(deep, e.flow) > 0.5;
    cv::Mat around;
    cv::dilate(e.carried, around, disc_of(2 * band));
    add_colours(e.rest, frames.bgr(window), ~(around | held(window)));
    const cv::Rect focus = grown_box(cv::boundingRect(e.carried), WIDE_BANDS * band + 2, window.size());
    e.flow = e.flow(focus).clone();
    e.structure = e.structure(focus).clone();
    e.carried = e.carried(focus).clone();
    e.from_inside = e.from_inside(focus).clone();
    e.uncovering.focus = focus;
    e.window = focus + window.tl();
  }
  window = e.window;
  e.bgr = frames.bgr(window);
  // What comes out from behind something has no match on the frame before:
  // its flow is a guess from its neighbours and says nothing of its motion.
  cv::Mat matched = warped(frames.grey_before(window), e.flow);
  cv::Mat now;
  frames.grey(window).convertTo(now, CV_32F);
  cv::Mat residual;
  cv::absdiff(now, matched * 255.0, residual);
  cv::blur(residual, residual, cv::Size(5, 5));
  e.unmatched = residual > UNMATCHED;
  if (!e.from_inside.empty()) e.from_inside &= ~e.unmatched;
  if (frames.backdrop != nullptr) {
    // Where the object is taken to be now, for the stills that may show it
    // standing there: the carried mask's core (its rim may have been carried
    // onto the ground).
    cv::Mat core;
    if (!e.carried.empty()) cv::erode(e.carried, core, disc_of(std::max(1, band_radius(frames.grey.size()) / 2)));
    e.change = frames.backdrop->change(static_cast<int>(frames.now), frames.bgr, window, {frames.own, core});
  }
  e.camera = camera_at(frames, window);
  return e;
}

// The mask on the whole working grid from one over a window.
cv::Mat placed_in(const cv::Mat& part, cv::Rect window, cv::Size size) {
  cv::Mat out = cv::Mat::zeros(size, CV_8UC1);
  part.copyTo(out(window));
  return out;
}

// One step of a seen object: its mask carried from the frame before and
// settled. The mask's motion (px a frame, forward) comes back in `motion`.
cv::Mat carried_step(const ObjectMemory& memory, const Course& course, const Frames& frames, Fit& motion,
                     bool& stood_out) {
  const cv::Size size = frames.grey.size();
  const cv::Rect box = cv::boundingRect(course.last);
  const cv::Point shift(cvRound(course.velocity.x), cvRound(course.velocity.y));
  const int margin = flow_margin(size) + static_cast<int>(std::ceil(cv::norm(course.velocity)));
  const cv::Rect window = grown_box(box | (box + shift), margin, size);
  if (std::min(window.width, window.height) < SMALLEST_WINDOW) return cv::Mat::zeros(size, CV_8UC1);
  Evidence e = evidence_in(frames, window, course.last, held_of(course), course.velocity);
  if (cv::countNonZero(e.carried) < MIN_AREA) return cv::Mat::zeros(size, CV_8UC1);
  cv::Mat core;
  cv::erode(e.carried, core, disc_of(std::max(1, band_radius(size) / 2)));
  stood_out = standing_out(e.change, core) >= STANDS_OUT;
  const cv::Mat mask = settled(memory, e);
  // The motion of what the cut took, not of what was carried: a cut that
  // took something else moves as that does.
  motion = fitted_motion(e.flow, e.structure, cv::countNonZero(mask) > 0 ? mask : e.carried, e.motion);
  motion.motion = -motion.motion;
  return placed_in(mask, e.window, size);
}

// A lost object looked for again: near where its velocity takes it, among
// pixels that moved as it moved (or just came out from behind something and
// have no motion to go by), look like it rather than the rest of the
// window, and (when it stood out from its backdrop) differ from the backdrop.
// The largest such piece of enough area is settled like a carried mask.
cv::Mat found_again(const ObjectMemory& memory, const Course& course, const Frames& frames) {
  const cv::Size size = frames.grey.size();
  const int band = band_radius(size);
  const cv::Rect last = cv::boundingRect(course.last);
  const cv::Point2d guess = course.middle + course.velocity * (course.lost + 1);
  const cv::Point2d offset = guess - middle_of(course.last);
  const int reach = 2 * band + std::min(course.lost, 8) * (band + static_cast<int>(cv::norm(course.velocity) / 2));
  const cv::Rect window = grown_box(last + cv::Point(cvRound(offset.x), cvRound(offset.y)), reach, size);
  if (std::min(window.width, window.height) < SMALLEST_WINDOW) return cv::Mat::zeros(size, CV_8UC1);
  Evidence e = evidence_in(frames, window, cv::Mat(), held_of(course), course.velocity);
  const cv::Mat backward(window.size(), CV_32FC2, cv::Scalar(-course.velocity.x, -course.velocity.y));
  cv::Mat candidates = (~apart_from(e.flow, backward, apart_px(size)) | e.unmatched) &
                       (colour_evidence(memory, e.bgr, e.rest) > 0);
  if (course.stood_out && !e.change.empty()) candidates = candidates & (e.change >= CHANGED);
  cv::morphologyEx(candidates, candidates, cv::MORPH_OPEN, disc_of(1));
  cv::morphologyEx(candidates, candidates, cv::MORPH_CLOSE, disc_of(band));
  cv::Mat labels, stats, centres;
  const int count = cv::connectedComponentsWithStats(candidates, labels, stats, centres, 8, CV_32S);
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (stats.at<int>(i, cv::CC_STAT_AREA) < FOUND_SHARE * course.area) continue;
    if (best == 0 || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = i;
  }
  if (best == 0) return cv::Mat::zeros(size, CV_8UC1);
  e.carried = labels == best;
  e.from_inside = cv::Mat::zeros(e.carried.size(), CV_8UC1);
  return placed_in(settled(memory, e), e.window, size);
}

// Whether a mask lies where the course expected the object: over its last
// mask moved on by its velocity.
bool in_place(const Course& course, const cv::Mat& mask) {
  const cv::Point2d moved = course.velocity * (course.lost + 1);
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, moved.x, 0, 1, moved.y);
  cv::Mat expected;
  cv::warpAffine(course.last, expected, shift, course.last.size(), cv::INTER_NEAREST);
  return classical::iou(expected, mask) >= IN_PLACE;
}

// The object's mask on the frame a step reaches (0/255; none when it is
// lost there), the course moved on: a seen object is carried, a lost one
// coasts and is looked for again. A mask is lost when its cut collapses, or
// when its motion surprises the velocity and its area or place does too: the
// mask has been carried off by whatever covered it, and a find that moved by
// surprise is something else.
// A clean, well-measured sighting teaches the velocity, a re-found one by
// how far it moved while lost.
cv::Mat walked_on(const ObjectMemory& memory, Course& course, const Frames& frames) {
  const double scale = grid_scale(frames.grey.size());
  const double drift = ACCEL_PX * scale + ACCEL_SHARE * cv::norm(course.velocity);
  const double expected = course.spread < 0 ? std::pow(FIRST_SPEED * scale, 2) : course.spread + drift * drift;
  const double noise = std::pow(MOTION_NOISE * scale, 2);
  cv::Mat mask;
  Fit motion{course.velocity, 0};
  bool stood_out = course.stood_out;
  if (course.lost == 0) {
    mask = carried_step(memory, course, frames, motion, stood_out);
  } else {
    mask = found_again(memory, course, frames);
  }
  const double area = cv::countNonZero(mask);
  const bool usual = area >= USUAL_LOW * course.area && area <= USUAL_HIGH * course.area;
  const bool found = area >= std::max(MIN_AREA, (course.lost == 0 ? LOST_SHARE : FOUND_SHARE) * course.area);
  if (found && course.lost > 0) motion = {(middle_of(mask) - course.middle) / (course.lost + 1), MEASURED_PIXELS};
  const double gate = GATE * std::sqrt(expected + noise);
  const double innovation = cv::norm(motion.motion - course.velocity);
  // The velocity's variance widened to take a surprising motion in.
  const double taken_in = std::max(expected, std::pow(innovation / GATE, 2) - noise);
  const bool measured = motion.measured >= MEASURED_PIXELS;
  const bool surprise =
      course.clean >= LEARNT_STEPS && measured && innovation > gate && !(usual && in_place(course, mask));
  // Is it still the object? A mask that does not look like it is no
  // sighting of it, whatever its motion.
  const identity::Look seen = identity::look_of(frames.bgr, mask);
  const double like = identity::likeness(course.prompted, course.look, seen);
  const bool alike = like >= (course.lost == 0 ? identity::SAME : identity::SAME_AGAIN);
  if (!found || surprise || !alike) {
    // A seen object's surprise widens what the velocity may be, so that a
    // re-find of an object that did change its motion teaches it the change;
    // a find that would have moved the object more than that is something else.
    course.spread = surprise && course.lost == 0 ? taken_in : expected;
    ++course.lost;
    remember(course, cv::Mat::zeros(frames.grey.size(), CV_8UC1));
    return cv::Mat::zeros(frames.grey.size(), CV_8UC1);
  }
  course.spread = expected;
  if (measured && usual) {
    const double gain = std::min(MOST_GAIN, expected / (expected + noise));
    const double held = innovation > gate ? gate / innovation : 1.0;
    course.velocity += gain * held * (motion.motion - course.velocity);
    course.spread = innovation > gate ? taken_in : (1 - gain) * expected;
  }
  // The usual area is learnt on clean sightings only: a part of the object
  // coming out from behind something, or going in, shrinks it.
  if (usual) {
    course.area = 0.9 * course.area + 0.1 * area;
    ++course.clean;
  }
  // The look is learnt again from sightings sure on every count only: of the
  // usual size, moving as the object moves and alike enough to be found again.
  if (usual && measured && innovation <= gate && like >= identity::SAME_AGAIN) {
    identity::learn(course.look, seen, LOOK_RATE);
  }
  course.likeness = like;
  course.stood_out = stood_out;
  course.last = mask;
  remember(course, mask);
  course.middle = middle_of(mask);
  course.lost = 0;
  return mask;
}

// The score logit of a seen mask: how much of the object shows, as its
// area over the usual one, and how alike it looks to the object, the lesser;
// a published mask is always likelier than not.
double seen_logit(const Course& course, const cv::Mat& mask) {
  const double shown = cv::countNonZero(mask) / std::max(course.area, 1.0);
  const double by_area = (std::min(shown, 1.0 / shown) - LOST_SHARE) / (1.0 - LOST_SHARE);
  const double by_look = (course.likeness - identity::SAME) / (1.0 - identity::SAME);
  return std::max(SURE_ENOUGH_LOGIT, LOGIT * std::min(by_area, by_look));
}

std::shared_ptr<TrackingState> bucket_of(InferenceState& state, std::int64_t obj_id, bool create) {
  for (const auto& bucket : state.sam2_inference_states) {
    if (!bucket->obj_ids.empty() && bucket->obj_ids.front() == obj_id) return bucket;
  }
  if (!create) return nullptr;
  auto bucket = std::make_shared<TrackingState>();
  bucket->obj_ids = {obj_id};
  bucket->session = state.weak_from_this();
  state.sam2_inference_states.push_back(bucket);
  return bucket;
}

std::int64_t next_obj_id(const InferenceState& state) {
  std::int64_t next = 0;
  for (const auto& bucket : state.sam2_inference_states) {
    for (const std::int64_t id : bucket->obj_ids) next = std::max(next, id + 1);
  }
  return next;
}

const std::shared_ptr<OutputEntry>* stored(const OutputDict& dict, std::int64_t frame) {
  if (const auto c = dict.cond_frame_outputs.find(frame); c != dict.cond_frame_outputs.end()) return &c->second;
  if (const auto n = dict.non_cond_frame_outputs.find(frame); n != dict.non_cond_frame_outputs.end()) {
    return &n->second;
  }
  return nullptr;
}

// The object's memory: its colours on every frame it is prompted on, and
// its area on `latest`. None when no prompt holds it.
std::shared_ptr<ObjectMemory> memory_of(InferenceState& state, const TrackingState& bucket, std::int64_t latest) {
  auto memory = std::make_shared<ObjectMemory>();
  for (const auto& [at, entry] : bucket.output_dict->cond_frame_outputs) {
    const cv::Mat mask = entry_mask(state, *entry);
    if (cv::countNonZero(mask) < MIN_AREA) continue;
    add_colours(memory->colours, bgr_of(state, at), mask);
    if (at == latest) {
      memory->area = cv::countNonZero(mask);
      memory->look = identity::look_of(bgr_of(state, at), mask);
    }
  }
  return memory->colours.total > 0 ? memory : nullptr;
}

// The object's masks (0/255 on the working grid) stored in `dict` on the
// frames a walk to `frame` has settled: those before it, or after it when
// the walk comes from `later` frames; empty elsewhere and where the object
// was lost. Each mask read is kept in `kept`.
std::function<cv::Mat(int)> walked_masks(const InferenceState& state, const OutputDict& dict, std::int64_t frame,
                                         bool later, std::map<int, cv::Mat>& kept) {
  return [&state, &dict, frame, later, &kept](int at) {
    if (later ? at <= frame : at >= frame) return cv::Mat();
    if (const auto found = kept.find(at); found != kept.end()) return found->second;
    const auto* entry = stored(dict, at);
    const cv::Mat mask = entry != nullptr && entry_logit(**entry) > -LOGIT ? entry_mask(state, **entry) : cv::Mat();
    return kept.emplace(at, mask).first->second;
  };
}

// The session's backdrop, made when a walk first needs it.
const Backdrop& backdrop_of(InferenceState& state) {
  if (!state.backdrop) {
    const Grids grids = grids_of(state);
    const auto read = [paths = state.frame_paths, grids](int frame) {
      return working_frame(paths.at(static_cast<std::size_t>(frame)), grids);
    };
    state.backdrop = std::make_shared<Backdrop>(static_cast<int>(state.num_frames), read);
  }
  return *state.backdrop;
}

// Makes a 0/255 working-grid mask the object's conditioning on the frame.
void condition(InferenceState& state, std::int64_t frame, std::int64_t obj_id, const cv::Mat& mask) {
  features(state, frame);
  const std::shared_ptr<TrackingState> bucket = bucket_of(state, obj_id, true);
  const double area = cv::countNonZero(mask);
  const double logit = area >= MIN_AREA ? LOGIT : -LOGIT;
  bucket->output_dict->cond_frame_outputs[frame] = make_entry(state, mask, logit, grey_of(state, frame));
  bucket->output_dict->non_cond_frame_outputs.erase(frame);
  if (auto memory = memory_of(state, *bucket, frame)) bucket->memory = std::move(memory);
}

// The masks of the given objects' entries on the video frame's grid, from
// `known` (the entries' masks on the working grid, in their order) when given.
FrameOutputs outputs_of(const InferenceState& state,
                        const std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>>& entries,
                        const std::vector<cv::Mat>& known = {}) {
  const Grids grids = grids_of(state);
  FrameOutputs out;
  const auto count = static_cast<std::int64_t>(entries.size());
  at::Tensor masks = at::empty({count, grids.video.height, grids.video.width}, at::kBool);
  std::vector<double> probs;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& [obj_id, entry] = entries[static_cast<std::size_t>(i)];
    cv::Mat mask = known.empty() ? entry_mask(state, *entry) : known[static_cast<std::size_t>(i)];
    if (mask.size() != grids.video) cv::resize(mask, mask, grids.video, 0, 0, cv::INTER_LINEAR);
    // Booleans are bytes of 0 or 1.
    cv::Mat plane(grids.video, CV_8UC1, masks[i].data_ptr());
    cv::threshold(mask, plane, 127, 1, cv::THRESH_BINARY);
    probs.push_back(probability(*entry));
    out.out_obj_ids.push_back(obj_id);
  }
  const std::string device = device_of(state);
  out.out_binary_masks = tensors::to_device(masks, device);
  out.out_probs = tensors::to_device(at::tensor(probs, at::kFloat), device);
  return out;
}

std::shared_ptr<InferenceState> session_of(Sam3VideoPredictor& predictor, const Json& request) {
  const Json* id = json::find(request, "session_id");
  if (id == nullptr) throw KeyError("session_id");
  const std::string key = id->is_string() ? id->get<std::string>() : json::dumps(*id);
  const auto found = predictor._all_inference_states.find(key);
  if (found == predictor._all_inference_states.end() || !found->second.state) {
    throw RuntimeError("Cannot find session " + key + "; it was not started or is closed");
  }
  return found->second.state;
}

std::string new_session_id() {
  static std::mt19937_64 draw{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", draw(), draw());
}

std::vector<std::string> frames_in(const std::string& folder) {
  if (!stdfs::is_directory(folder)) throw FileNotFoundError("no frame folder " + text::repr(folder));
  std::vector<std::string> paths;
  for (const auto& item : stdfs::directory_iterator(folder)) {
    const std::string ext = text::lower(item.path().extension().string());
    if (item.is_regular_file() && (ext == ".png" || ext == ".bmp" || ext == ".jpg")) {
      paths.push_back(item.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The object cut from pins in pixels of the working grid:
// around the plus pins, only the pieces that hold one.
cv::Mat pinned(const cv::Mat& bgr, const std::vector<std::pair<std::array<double, 2>, int>>& pins) {
  std::vector<Pin> plus, minus;
  for (const auto& [pin, label] : pins) (label == 1 ? plus : minus).push_back(pin);
  cv::Mat labels(bgr.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  labels(classical::pins_reach(plus, minus, bgr.size())).setTo(cv::GC_PR_BGD);
  const std::vector<cv::Mat> regions = classical::mark_pins(labels, bgr, plus, minus);
  const cv::Mat found = classical::pin_cut_rounds(bgr, labels, regions, classical::PIN_CUT_ROUNDS).back();
  return plus.empty() ? found : classical::pieces_at(found, plus);
}

TrackerAnswer add_prompt(Sam3VideoPredictor& predictor, const Json& request) {
  InferenceState& state = *session_of(predictor, request);
  const Json* frame_value = json::find(request, "frame_index");
  if (frame_value == nullptr) throw KeyError("frame_index");
  const std::int64_t frame = values::to_int(*frame_value);
  const Grids grids = grids_of(state);
  const Json* given_id = json::find(request, "obj_id");
  const bool has_id = given_id != nullptr && !given_id->is_null();
  std::int64_t obj_id = has_id ? values::to_int(*given_id) : next_obj_id(state);
  const Json* text = json::find(request, "text");
  const Json* points = json::find(request, "points");
  const bool has_points = points != nullptr && points->is_array() && !points->empty();
  if (has_points) {
    const Json* labels = json::find(request, "point_labels");
    std::vector<std::pair<std::array<double, 2>, int>> pins;
    for (std::size_t i = 0; i < points->size(); ++i) {
      const Json& point = (*points)[i];
      if (!point.is_array() || point.size() != 2) throw ValueError("a pin holds two values, not " + json::dumps(point));
      const int label = labels != nullptr && labels->is_array() && i < labels->size()
                            ? static_cast<int>(values::to_int((*labels)[i])) : 1;
      const double x = values::to_float(point[0]), y = values::to_float(point[1]);
      if (x < 0 || x > 1 || y < 0 || y > 1) {
        throw ValueError(fmt::format("pin {} {} lies outside the frame: a prompt's pins are fractions of the frame, "
                                     "0 to 1", i + 1, json::dumps(point)));
      }
      pins.push_back({{x * grids.work.width, y * grids.work.height}, label});
    }
    const std::shared_ptr<TrackingState> bucket = bucket_of(state, obj_id, true);
    auto& held = bucket->pins[frame];
    if (json::get_bool(request, "clear_old_points", true)) held.clear();
    held.insert(held.end(), pins.begin(), pins.end());
    condition(state, frame, obj_id, pinned(bgr_of(state, frame), held));
  } else if (text != nullptr && text->is_string()) {
    const std::string phrase = text->get<std::string>();
    cv::Mat rgb;
    cv::cvtColor(read_frame(state.frame_paths.at(static_cast<std::size_t>(frame))), rgb, cv::COLOR_BGR2RGB);
    if (rgb.size() != grids.video) cv::resize(rgb, rgb, grids.video, 0, 0, cv::INTER_AREA);
    const std::vector<classical::Detection> found = classical::ground_phrase(rgb, phrase);
    state.text_prompt = phrase;
    state.input_batch->find_text_batch = {phrase};
    const auto largest = std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return cv::countNonZero(a.mask) < cv::countNonZero(b.mask);
    });
    if (largest == found.end()) {
      TrackerAnswer answer;
      answer.data = {{"frame_index", frame}, {"obj_id", has_id ? Json(obj_id) : Json(nullptr)}};
      answer.outputs = outputs_of(state, {});
      return answer;
    }
    cv::Mat mask = largest->mask * 255;
    if (mask.size() != grids.work) {
      cv::resize(mask, mask, grids.work, 0, 0, cv::INTER_AREA);
      mask = mask > 127;
    }
    condition(state, frame, obj_id, mask);
  } else {
    throw ValueError("add_prompt needs a text or points");
  }
  std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>> entries;
  for (const auto& bucket : state.sam2_inference_states) {
    if (const auto* entry = stored(*bucket->output_dict, frame)) entries.emplace_back(bucket->obj_ids.front(), *entry);
  }
  TrackerAnswer answer;
  answer.data = {{"frame_index", frame}, {"obj_id", obj_id}};
  answer.outputs = outputs_of(state, entries);
  return answer;
}

// The walk of one direction, frame by frame.
class ClassicalStream : public PropagationStream {
 public:
  ClassicalStream(std::shared_ptr<InferenceState> state, std::int64_t start, bool reverse,
                  std::function<bool(const TrackingState&, std::int64_t, std::int64_t, double)> presence_gate,
                  double output_prob_thresh)
      : state_(std::move(state)), frame_(start), start_(start), reverse_(reverse),
        presence_gate_(std::move(presence_gate)), output_prob_thresh_(output_prob_thresh) {}

  std::optional<StreamRecord> next() override {
    InferenceState& state = *state_;
    if (closed_ || frame_ < 0 || frame_ >= state.num_frames) return std::nullopt;
    const std::int64_t frame = frame_;
    if (const auto hook = state.hooks.find(std::string(FRAME_GUARD_ENTRY));
        hook != state.hooks.end() && hook->second && (*hook->second)(frame, reverse_)) {
      closed_ = true;
      return std::nullopt;
    }
    const std::int64_t before = reverse_ ? frame + 1 : frame - 1;
    read_ahead(frame);
    std::vector<std::pair<std::int64_t, std::shared_ptr<OutputEntry>>> entries;
    std::vector<cv::Mat> masks;  // the entries' masks, each read from its entry once
    for (const auto& bucket : state.sam2_inference_states) {
      OutputDict& dict = *bucket->output_dict;
      const std::int64_t obj_id = bucket->obj_ids.front();
      std::shared_ptr<OutputEntry> entry;
      cv::Mat mask;
      if (const auto cond = dict.cond_frame_outputs.find(frame); cond != dict.cond_frame_outputs.end()) {
        entry = cond->second;
        courses_.erase(obj_id);
      } else if (const auto* again = frame == start_ ? stored(dict, frame) : nullptr) {
        entry = *again;
      } else if (Course* course = course_of(*bucket, before)) {
        entry = stepped(*bucket, *course, before, frame, mask);
        dict.non_cond_frame_outputs[frame] = entry;
      }
      if (!entry || entry_logit(*entry) <= -LOGIT) {
        dict.non_cond_frame_outputs.erase(frame);
        lost(*bucket, frame);
        continue;
      }
      state.cached_frame_outputs[frame][obj_id] = entry;
      walked_.insert(obj_id);
      if (probability(*entry) < output_prob_thresh_) {
        lost(*bucket, frame);
        continue;
      }
      if (mask.empty()) mask = entry_mask(state, *entry);
      if (presence_gate_ && !presence_gate_(*bucket, 0, frame, video_pixels(state, mask))) continue;
      entries.emplace_back(obj_id, entry);
      masks.push_back(mask);
    }
    frame_ += reverse_ ? -1 : 1;
    return StreamRecord{frame, outputs_of(state, entries, masks)};
  }

  void close() override { closed_ = true; }

 private:
  // An object the walk has reached but has no mask for on `frame`: lost,
  // gone, or below the threshold. The presence gate hears of it as an
  // object of no pixels, so that the frame is reported lost.
  void lost(const TrackingState& bucket, std::int64_t frame) {
    if (presence_gate_ && walked_.count(bucket.obj_ids.front()) != 0) presence_gate_(bucket, 0, frame, 0.0);
  }

  // The object's walk, begun from its entry on the frame before when the
  // walk starts there; none when it has no mask there to begin from.
  Course* course_of(const TrackingState& bucket, std::int64_t before) {
    const std::int64_t obj_id = bucket.obj_ids.front();
    if (auto found = courses_.find(obj_id); found != courses_.end()) return &found->second;
    const auto* from = stored(*bucket.output_dict, before);
    if (from == nullptr || entry_logit(**from) <= -LOGIT || !bucket.memory) return nullptr;
    const cv::Mat mask = entry_mask(*state_, **from);
    if (cv::countNonZero(mask) < MIN_AREA) return nullptr;
    Course& course = courses_.emplace(obj_id, course_from(mask)).first->second;
    course.prompted = course.look = bucket.memory->look;
    return &course;
  }

  // The next frames of the walk, read and converted on the readers' threads
  // while `frame` is stepped, several at once where the walk has the cores,
  // each with the backdrop's stills it will take; `frame`'s own read stays
  // pending until a step needs it. A frame kept among the backdrop's stills
  // is taken from there, not decoded again.
  void read_ahead(std::int64_t frame) {
    const std::int64_t step = reverse_ ? -1 : 1;
    std::erase_if(ahead_, [&](const auto& pending) {
      const std::int64_t distance = (pending.first - frame) * step;
      return distance < 0 || distance > depth_;
    });
    const Grids grids = grids_of(*state_);
    for (std::int64_t distance = 1; distance <= depth_; ++distance) {
      const std::int64_t after = frame + distance * step;
      if (after < 0 || after >= state_->num_frames) break;
      if (ahead_.contains(after) || state_->feature_cache.contains(after)) continue;
      ahead_.emplace(after, reader_.submit([path = state_->frame_paths[static_cast<std::size_t>(after)], grids,
                                            backdrop = state_->backdrop, after] {
        if (!backdrop) return working_pictures(path, grids);
        backdrop->prepare(static_cast<int>(after));
        WorkingFrame out{.bgr = backdrop->kept(static_cast<int>(after)).clone()};
        if (out.bgr.empty()) return working_pictures(path, grids);
        cv::cvtColor(out.bgr, out.grey, cv::COLOR_BGR2GRAY);
        return out;
      }));
    }
  }

  // The step's entry; its mask (0/255 on the working grid) comes back in `mask`.
  std::shared_ptr<OutputEntry> stepped(const TrackingState& bucket, Course& course, std::int64_t before,
                                       std::int64_t frame, cv::Mat& mask) {
    InferenceState& state = *state_;
    // The masks kept for the backdrop's stills: those out of its reach go.
    std::map<int, cv::Mat>& kept = masks_kept_[bucket.obj_ids.front()];
    std::erase_if(kept, [&](const auto& held) { return std::abs(held.first - frame) > Backdrop::REACH; });
    if (const auto pending = ahead_.find(frame); pending != ahead_.end()) {
      features(state, frame, [&] { return pending->second.get(); });
      ahead_.erase(pending);
    }
    const Frames frames{.now = frame,
                        .before = before,
                        .bgr = bgr_of(state, frame),
                        .grey = grey_of(state, frame),
                        .grey_before = grey_of(state, before),
                        .backdrop = &backdrop_of(state),
                        .own = walked_masks(state, *bucket.output_dict, frame, reverse_, kept)};
    mask = walked_on(*bucket.memory, course, frames);
    return make_entry(state, mask, course.lost > 0 ? -LOGIT : seen_logit(course, mask), frames.grey);
  }

  // The pixels an entry's mask (0/255 on the working grid) covers on the video frame.
  static double video_pixels(const InferenceState& state, const cv::Mat& mask) {
    const Grids grids = grids_of(state);
    const double per_work_pixel = static_cast<double>(grids.video.area()) / std::max(grids.work.area(), 1);
    return cv::countNonZero(mask) * per_work_pixel;
  }

  std::shared_ptr<InferenceState> state_;
  std::int64_t frame_;
  std::int64_t start_;
  bool reverse_;
  std::function<bool(const TrackingState&, std::int64_t, std::int64_t, double)> presence_gate_;
  double output_prob_thresh_;
  bool closed_ = false;
  std::map<std::int64_t, Course> courses_;
  std::set<std::int64_t> walked_;  // the objects the walk has reached
  // One reader on one core; on more, as many as the backdrop lets a walk read ahead, leaving the walk its core.
  std::int64_t depth_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(threads::usable_cpus()) - 1, 1,
                                                 Backdrop::READ_AHEAD_MOST);
  threads::ThreadPool reader_{static_cast<std::size_t>(depth_), "sam3-read-ahead"};
  std::map<std::int64_t, std::future<WorkingFrame>> ahead_;  // frames being read ahead
  std::map<std::int64_t, std::map<int, cv::Mat>> masks_kept_;  // each object's masks read for its backdrop
};

}  // namespace

std::int64_t TrackerModel::_get_obj_num(const TrackingState& state) const {
  return static_cast<std::int64_t>(state.obj_ids.size());
}

std::int64_t TrackerModel::_obj_idx_to_id(const TrackingState& state, std::int64_t obj_idx) const {
  if (obj_idx < 0 || obj_idx >= static_cast<std::int64_t>(state.obj_ids.size())) {
    throw IndexError(fmt::format("object index {} is outside the bucket's {} objects", obj_idx,
                                 state.obj_ids.size()));
  }
  return state.obj_ids[static_cast<std::size_t>(obj_idx)];
}

std::pair<at::Tensor, at::Tensor> TrackerModel::_get_orig_video_res_output(const TrackingState& state,
                                                                           const at::Tensor& masks) const {
  const OneThread one_thread;
  const std::shared_ptr<InferenceState> session = state.session.lock();
  if (!session) throw RuntimeError("the bucket's session is closed");
  const at::Tensor values = masks.dim() == 3 ? masks.unsqueeze(1) : masks;
  const at::Tensor video = at::upsample_bilinear2d(values.to(at::kFloat), {session->video_height, session->video_width},
                                                   /*align_corners=*/false, c10::nullopt, c10::nullopt);
  return {masks, video};
}

std::pair<OutputEntry, at::Tensor> TrackerModel::_run_single_frame_inference(TrackingState& inference_state,
                                                                             const SingleFrameArgs& args) {
  const OneThread one_thread;
  const std::shared_ptr<InferenceState> session = inference_state.session.lock();
  if (!session) throw RuntimeError("the bucket's session is closed");
  InferenceState& state = *session;
  const OutputDict& dict = args.output_dict ? *args.output_dict : *inference_state.output_dict;
  const std::int64_t frame = args.frame_idx;
  // A prompted frame keeps its prompt's own mask: the user's pins or mask
  // say what the object is there, and a step from a neighbour, blind to
  // them, would take back in what a minus pin keeps out.
  if (const auto cond = dict.cond_frame_outputs.find(frame); cond != dict.cond_frame_outputs.end()) {
    const std::shared_ptr<OutputEntry> entry =
        make_entry(state, entry_mask(state, *cond->second), entry_logit(*cond->second), grey_of(state, frame));
    return {*entry, entry->at("pred_masks")};
  }
  // The nearest stored frame on each side with a mask to step from.
  std::optional<std::int64_t> left, right;
  for (const FrameEntries* entries : {&dict.cond_frame_outputs, &dict.non_cond_frame_outputs}) {
    for (const auto& [at, entry] : *entries) {
      if (entry_logit(*entry) <= -LOGIT) continue;
      if (at < frame && (!left || at > *left)) left = at;
      if (at > frame && (!right || at < *right)) right = at;
    }
  }
  if (!left && !right) throw RuntimeError(fmt::format("no stored frame to infer frame {} from", frame));
  // The frame as the walk reaches it from the nearer side: one step from
  // that side's mask, its window moved as the object moves between the two
  // sides. When both are as near, the side of the nearest prompted frame,
  // which the walks set out from (the earlier side when none is nearer).
  std::int64_t prompted = frame;
  for (const auto& [at, entry] : dict.cond_frame_outputs) {
    if (prompted == frame || std::llabs(at - frame) < std::llabs(prompted - frame)) prompted = at;
  }
  const bool from_left = !right || (left && (frame - *left < *right - frame ||
                                             (frame - *left == *right - frame && prompted <= frame)));
  const std::int64_t near = from_left ? *left : *right;
  const cv::Mat from = entry_mask(state, **stored(dict, near));
  Course course = course_from(from);
  if (inference_state.memory) course.prompted = course.look = inference_state.memory->look;
  if (left && right) {
    const auto middle = [&](std::int64_t at) { return middle_of(entry_mask(state, **stored(dict, at))); };
    course.velocity = (middle(*right) - middle(*left)) * (static_cast<double>(frame - near) / (*right - *left));
  }
  cv::Mat mask;
  double logit = -LOGIT;
  const cv::Mat grey = grey_of(state, frame);
  if (cv::countNonZero(from) >= MIN_AREA && inference_state.memory) {
    std::map<int, cv::Mat> kept;
    const Frames frames{.now = frame, .before = near, .bgr = bgr_of(state, frame), .grey = grey,
                        .grey_before = grey_of(state, near), .backdrop = &backdrop_of(state),
                        .own = walked_masks(state, dict, frame, !from_left, kept)};
    mask = walked_on(*inference_state.memory, course, frames);
    if (course.lost == 0) logit = seen_logit(course, mask);
  } else {
    mask = cv::Mat::zeros(grey.size(), CV_8UC1);
  }
  const std::shared_ptr<OutputEntry> entry = make_entry(state, mask, logit, grey);
  return {*entry, entry->at("pred_masks")};
}

void Sam3VideoModel::add_sam2_new_mask(InferenceState& state, std::int64_t frame_idx, std::int64_t obj_id,
                                       const at::Tensor& mask) {
  const OneThread one_thread;
  if (frame_idx < 0 || frame_idx >= state.num_frames) {
    throw IndexError(fmt::format("frame {} is outside the session's {} frames", frame_idx, state.num_frames));
  }
  at::Tensor plane = mask;
  while (plane.dim() > 2) plane = plane.select(0, 0);
  cv::Mat grid = classical::as_mat(plane) * 255;
  const Grids grids = grids_of(state);
  if (grid.size() != grids.work) {
    cv::resize(grid, grid, grids.work, 0, 0, cv::INTER_AREA);
    grid = grid > 127;
  }
  condition(state, frame_idx, obj_id, grid);
}

void Sam3VideoModel::_prepare_backbone_feats(InferenceState& state, std::int64_t frame_idx, bool /*reverse*/) {
  features(state, frame_idx);
}

std::string Sam3VideoModel::device() const { return tracker ? tracker->device : "cpu"; }

TrackerAnswer Sam3VideoPredictor::handle_request(const Json& request) {
  const OneThread one_thread;
  const std::string type = json::get_str(request, "type", "");
  if (type == "start_session") {
    const std::string folder = json::get_str(request, "resource_path", "");
    auto state = std::make_shared<InferenceState>();
    state->frame_paths = frames_in(folder);
    state->num_frames = static_cast<std::int64_t>(state->frame_paths.size());
    state->device = model ? model->device() : "cpu";
    if (!state->frame_paths.empty()) {
      const cv::Mat first = read_frame(state->frame_paths.front());
      state->video_width = first.cols;
      state->video_height = first.rows;
    }
    const std::string id = new_session_id();
    _all_inference_states[id] = SessionEntry{state};
    TrackerAnswer answer;
    answer.data = {{"session_id", id}};
    return answer;
  }
  if (type == "add_prompt") return add_prompt(*this, request);
  if (type == "reset_session") {
    InferenceState& state = *session_of(*this, request);
    state.sam2_inference_states.clear();
    state.output_dict = std::make_shared<OutputDict>();
    state.cached_frame_outputs.clear();
    state.text_prompt.reset();
    state.input_batch = std::make_shared<InputBatch>();
    return {};
  }
  if (type == "close_session") {
    session_of(*this, request);
    _all_inference_states.erase(json::get_str(request, "session_id", ""));
    return {};
  }
  if (type == "remove_object") {
    InferenceState& state = *session_of(*this, request);
    const Json* obj_id = json::find(request, "obj_id");
    if (obj_id == nullptr) throw KeyError("obj_id");
    const std::int64_t id = values::to_int(*obj_id);
    std::erase_if(state.sam2_inference_states, [&](const auto& bucket) { return bucket->obj_ids.front() == id; });
    for (auto& [frame, objects] : state.cached_frame_outputs) objects.erase(id);
    return {};
  }
  throw ValueError("unknown tracker request type " + text::repr(type));
}

std::unique_ptr<PropagationStream> Sam3VideoPredictor::handle_stream_request(const Json& request) {
  const std::string type = json::get_str(request, "type", "");
  if (type != "propagate_in_video") throw ValueError("unknown tracker stream type " + text::repr(type));
  std::shared_ptr<InferenceState> state = session_of(*this, request);
  const bool reverse = json::get_str(request, "propagation_direction", "forward") == "backward";
  std::optional<std::int64_t> first, last;
  for (const auto& bucket : state->sam2_inference_states) {
    for (const auto& [frame, entry] : bucket->output_dict->cond_frame_outputs) {
      first = std::min(first.value_or(frame), frame);
      last = std::max(last.value_or(frame), frame);
    }
  }
  if (!first) throw RuntimeError("no prompts: add a prompt on a frame before propagating");
  const Json* anchor = json::find(request, "start_frame_index");
  const std::int64_t start = anchor != nullptr && !anchor->is_null() ? values::to_int(*anchor)
                             : reverse                                ? *last
                                                                      : *first;
  const double thresh = model ? json::get_float(model->settings, "output_prob_thresh", 0.5) : 0.5;
  return std::make_unique<ClassicalStream>(std::move(state), start, reverse,
                                           model ? model->presence_gate : nullptr, thresh);
}

}  // namespace twk::models::sam3
